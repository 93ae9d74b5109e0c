// The page's data layer: what the views show of the back end, cached by key.
//
//   const albums = useBridgeQuery(LIBRARY_KEYS.albums, () => bridge.getAlbumList());
//   albums.data ?? []          // the cached answer at once, if there is one
//
// A view opened again shows what it showed last at once and asks the back
// end afresh behind it. Every key begins with the topic it shows
// (bridge/changes.ts): a command that changes a topic, or an event that ends
// a job, marks every view of that topic stale, and those on screen ask again.
// A failed load keeps what was shown (nothing, the first time); nothing is
// retried. The cache is TanStack Query's.
import { useCallback, useContext, useEffect, useState, type ReactNode } from 'react';
import {
  QueryClient,
  QueryClientContext,
  QueryClientProvider,
  keepPreviousData,
  useQuery,
  type QueryKey,
  type UseQueryResult,
} from '@tanstack/react-query';
import { bridge } from '../bridge/bridge';
import type { DeviceProfile, Playlist } from '../bridge/types';
import { onChanges, type Topic } from '../bridge/changes';

export const LIBRARY_KEYS = {
  stats: ['library', 'stats'],
  recent: (limit: number) => ['library', 'recent', limit],
  albums: ['library', 'albums'],
  artists: ['library', 'artists'],
  albumTracks: (album: string, albumArtist: string) => ['library', 'album-tracks', album, albumArtist],
  artistTracks: (artist: string) => ['library', 'artist-tracks', artist],
  albumsMissingArt: ['art', 'albums-missing-art'],
  artistsMissingImage: ['art', 'artists-missing-image'],
  search: (text: string) => ['library', 'search', text],
  playlists: ['playlists', 'list'],
  playlistTracks: (playlistId: number) => ['playlist-tracks', playlistId],
  folders: ['folders', 'list'],
  deviceProfiles: ['devices', 'profiles'],
  // What is plugged in changes without a command: it loads when the Devices
  // page opens and on its "Scan", never because something else changed.
  detectedVolumes: ['volumes', 'detected'],
  dapPresets: ['presets', 'catalogue'],
} as const;

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        // The back end is in this process, not on the network: a machine
        // without a network still has its library.
        networkMode: 'always',
        retry: false,
        refetchOnWindowFocus: false,
        refetchOnReconnect: false,
        staleTime: 0,
        gcTime: 30 * 60 * 1000,
      },
    },
  });
}

// Marks every query of a changed topic stale; those on screen load again.
function followChanges(client: QueryClient): () => void {
  return onChanges((topics: readonly Topic[]) => {
    for (const topic of topics) void client.invalidateQueries({ queryKey: [topic] });
  });
}

/** The page's cache for everything inside it. */
export function DataProvider({ children, client }: { children: ReactNode; client?: QueryClient }) {
  const [own] = useState(() => client ?? createQueryClient());
  useEffect(() => followChanges(own), [own]);
  return <QueryClientProvider client={own}>{children}</QueryClientProvider>;
}

// A view drawn outside the provider (a page on its own in a test) keeps a
// cache of its own.
function useClient(): QueryClient {
  const shared = useContext(QueryClientContext);
  const [own] = useState(() => (shared ? null : createQueryClient()));
  useEffect(() => (own ? followChanges(own) : undefined), [own]);
  return (shared ?? own) as QueryClient;
}

export interface BridgeQueryOptions {
  /** False: nothing is asked (the view shows what the cache holds). */
  enabled?: boolean;
  /** While a new key loads, the last key's answer stays shown. */
  keepPrevious?: boolean;
}

/** One answer of the back end under `key`, loaded when a view of it opens. */
export function useBridgeQuery<T>(
  key: QueryKey,
  load: () => Promise<T>,
  options: BridgeQueryOptions = {},
): UseQueryResult<T> {
  const client = useClient();
  return useQuery(
    {
      queryKey: key,
      queryFn: load,
      enabled: options.enabled ?? true,
      placeholderData: options.keepPrevious ? keepPreviousData : undefined,
    },
    client,
  );
}

/**
 * A list as the views that show no stale list see it: the answer, or
 * nothing while none has come or when the last load failed.
 */
export function listShown<T>(query: UseQueryResult<T[]>): T[] {
  return query.isError ? [] : (query.data ?? []);
}

/** The library's playlists: every view that lists them shares this one entry. */
export function usePlaylists(): UseQueryResult<Playlist[]> {
  return useBridgeQuery(LIBRARY_KEYS.playlists, () => bridge.getPlaylists());
}

/** The saved devices; `enabled` false asks for none (outside the desktop shell, say). */
export function useDeviceProfiles(enabled = true): UseQueryResult<DeviceProfile[]> {
  return useBridgeQuery(LIBRARY_KEYS.deviceProfiles, () => bridge.listDeviceProfiles(), { enabled });
}

/**
 * Loads `key` now unless a load of it is already on its way (then answers
 * that one), and keeps the answer for every view of it.
 */
export function useBridgeFetch(): <T>(key: QueryKey, load: () => Promise<T>) => Promise<T> {
  const client = useClient();
  return useCallback(
    <T,>(key: QueryKey, load: () => Promise<T>) => client.fetchQuery({ queryKey: key, queryFn: load }),
    [client],
  );
}

/** What the cache holds under `key`, without loading anything. */
export function usePeekData(): <T>(key: QueryKey) => T | undefined {
  const client = useClient();
  return useCallback(<T,>(key: QueryKey) => client.getQueryData<T>(key), [client]);
}

/** Marks the views of `topics` stale, so that those on screen load again. */
export function useInvalidate(): (...topics: Topic[]) => void {
  const client = useClient();
  return (...topics) => {
    for (const topic of topics) void client.invalidateQueries({ queryKey: [topic] });
  };
}

/** Calls `reload` whenever one of `topics` changes, while the view lives. */
export function useOnChange(topics: readonly Topic[], reload: () => void): void {
  const key = topics.join(' ');
  useEffect(
    () =>
      onChanges((changed) => {
        if (changed.some((topic) => key.split(' ').includes(topic))) reload();
      }),
    [key, reload],
  );
}
