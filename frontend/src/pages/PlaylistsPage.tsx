// The playlists page: the playlist cards with creation and deletion, the
// playlist view with its tracks, and the picker that adds library tracks.
// "/playlists?open=<id>" opens that playlist once, after the first load.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useSearchParams } from 'react-router-dom';
import { ChevronLeft, ListMusic, Play, Plus, Trash2 } from 'lucide-react';
import { bridge } from '../bridge/bridge';
import type { Playlist, Track } from '../bridge/types';
import { CreatePlaylistModal } from '../shell/CreatePlaylistModal';
import { LIBRARY_KEYS, listShown, useBridgeFetch, useBridgeQuery, useOnChange, usePlaylists } from '../data/queries';
import { TrackList } from '../tracks/TrackList';
import { AddTracksPicker } from './playlists/AddTracksPicker';
import { parseOpenParam, playlistLine } from './playlists/labels';
import { Truncated } from '../text/Name';
import { Banner } from '../ui/Banner';
import './cards.css';
import './playlists/playlists.css';

export const DELETE_QUESTION = 'Delete this playlist?';

/** A command's error as the page shows it: the text as received. */
function errorText(error: unknown): string {
  return typeof error === 'string' ? error : String(error);
}

function ErrorBanner({ text }: { text: string | null }) {
  if (text === null) return null;
  return <Banner tone="error">{text}</Banner>;
}

const NO_TRACKS: Track[] = [];
const PLAYLIST_CHANGES = ['playlists'] as const;

export function PlaylistsPage() {
  const [params, setParams] = useSearchParams();
  const playlistsQuery = usePlaylists();
  const playlists = listShown(playlistsQuery);
  const fetchData = useBridgeFetch();

  // The playlist chosen last; its detail shows once its tracks are known
  // (at once when they were loaded before), and the list until then.
  const [open, setOpen] = useState<Playlist | null>(null);
  const [view, setView] = useState<'list' | 'detail'>('list');
  const [error, setError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [picking, setPicking] = useState(false);
  const [addingId, setAddingId] = useState<number | null>(null);
  const adding = useRef<number | null>(null);

  const openId = open?.id ?? -1;
  const tracksQuery = useBridgeQuery(LIBRARY_KEYS.playlistTracks(openId), () => bridge.getPlaylistTracks(openId), {
    enabled: open !== null,
  });
  // A failed first load opens the playlist empty; a failed refresh keeps the shown tracks.
  const tracks = tracksQuery.data ?? NO_TRACKS;
  const tracksKnown = tracksQuery.data !== undefined || tracksQuery.isError;

  // Each opening asks for the tracks afresh, also of the playlist opened last.
  const openPlaylist = useCallback(
    (playlist: Playlist) => {
      setOpen(playlist);
      setView('detail');
      fetchData(LIBRARY_KEYS.playlistTracks(playlist.id), () => bridge.getPlaylistTracks(playlist.id)).catch(
        () => undefined,
      );
    },
    [fetchData],
  );

  const toList = useCallback(() => {
    setPicking(false);
    setView('list');
  }, []);

  // The `open` parameter, once, after the page's first load of the list.
  // (setParams changes with every address, so it is read through a ref: a
  // later `open` opens nothing.)
  const paramsRef = useRef(params);
  paramsRef.current = params;
  const setParamsRef = useRef(setParams);
  setParamsRef.current = setParams;
  const openParamRead = useRef(false);
  const firstLoadDone = playlistsQuery.isFetchedAfterMount && !playlistsQuery.isFetching;
  useEffect(() => {
    if (!firstLoadDone || openParamRead.current) return;
    openParamRead.current = true;
    if (playlists.length === 0) return;
    const id = parseOpenParam(paramsRef.current.get('open'));
    const match = id === null ? undefined : playlists.find((playlist) => playlist.id === id);
    if (!match) return; // no match: the parameter stays
    openPlaylist(match);
    setParamsRef.current(
      (current) => {
        const next = new URLSearchParams(current);
        next.delete('open');
        return next;
      },
      { replace: true },
    );
  }, [firstLoadDone, playlists, openPlaylist]);

  // A playlist created, renamed or deleted anywhere (the sidebar's Create
  // Playlist, say): the list shows it by itself, and an open playlist gives way to it.
  useOnChange(PLAYLIST_CHANGES, toList);

  const create = async (name: string) => {
    setError(null);
    try {
      await bridge.createPlaylist(name);
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const remove = async (playlist: Playlist) => {
    if (!window.confirm(DELETE_QUESTION)) return;
    try {
      await bridge.deletePlaylist(playlist.id);
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    setOpen((shown) => (shown?.id === playlist.id ? null : shown));
  };

  const add = async (track: Track) => {
    if (!open || adding.current !== null) return; // one add at a time
    const playlistId = open.id;
    adding.current = track.id;
    setAddingId(track.id);
    try {
      await bridge.addTrackToPlaylist(playlistId, track.id);
      // The add marked the tracks stale; the mark stays until they are back.
      await fetchData(LIBRARY_KEYS.playlistTracks(playlistId), () => bridge.getPlaylistTracks(playlistId)).catch(
        () => undefined,
      );
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      adding.current = null;
      setAddingId(null);
    }
  };

  const backToList = () => {
    toList();
    void playlistsQuery.refetch();
  };

  const closeCreate = useCallback(() => setCreating(false), []);
  const closePicker = useCallback(() => setPicking(false), []);
  const presentIds = useMemo(() => new Set(tracks.map((track) => track.id)), [tracks]);

  if (view === 'detail' && open && tracksKnown) {
    return (
      <div className="page playlists-page">
        <div className="detail-view">
          <button type="button" className="back-link" onClick={backToList}>
            <ChevronLeft size={16} aria-hidden="true" /> Back to Playlists
          </button>
          <header className="detail-header">
            <div className="picture playlist-art detail-art" aria-hidden="true">
              <ListMusic size={64} strokeWidth={1.5} />
            </div>
            <div className="detail-info">
              <span className="detail-type">Playlist</span>
              <h1 className="detail-title" dir="auto">
                {open.name}
              </h1>
              <p className="detail-line">{playlistLine(tracks)}</p>
              <div className="detail-actions">
                <button type="button" className="btn btn-primary btn-small" onClick={() => setPicking(true)}>
                  <Plus size={16} aria-hidden="true" /> Add Tracks
                </button>
              </div>
            </div>
          </header>
          <ErrorBanner text={error} />
          {tracks.length === 0 ? (
            <div className="empty-state compact">
              <ListMusic size={40} strokeWidth={1.5} aria-hidden="true" />
              <h2>This playlist is empty</h2>
              <p>Click "Add Tracks" above to add music to this playlist.</p>
            </div>
          ) : (
            <TrackList tracks={tracks} showAlbum label={open.name} />
          )}
        </div>
        {picking && (
          <AddTracksPicker
            presentIds={presentIds}
            addingId={addingId}
            onAdd={(track) => void add(track)}
            onClose={closePicker}
          />
        )}
      </div>
    );
  }

  return (
    <div className="page playlists-page">
      <header className="page-header">
        <h1 className="page-title">Playlists</h1>
        <p className="page-subtitle">Your curated collections</p>
      </header>
      <ErrorBanner text={error} />
      <div className="card-grid" role="list" aria-label="Playlists">
        <div role="listitem" className="media-card-slot">
          <button type="button" className="media-card create-card" onClick={() => setCreating(true)}>
            <div className="media-card-art">
              <div className="picture create-card-art">
                <Plus size={40} strokeWidth={1.5} aria-hidden="true" />
              </div>
            </div>
            <span className="media-card-title">Create Playlist</span>
            <span className="media-card-subtitle">Add a new collection</span>
          </button>
        </div>
        {playlists.map((playlist) => (
          <div role="listitem" className="media-card playlist-card" key={playlist.id}>
            <button
              type="button"
              className="media-card-cover-button"
              aria-label={playlist.name}
              title={playlist.name}
              onClick={() => openPlaylist(playlist)}
            />
            <div className="media-card-art">
              <div className="picture playlist-art" aria-hidden="true">
                <ListMusic size={40} strokeWidth={1.5} />
              </div>
              <span className="play-badge" aria-hidden="true">
                <Play size={18} fill="currentColor" />
              </span>
            </div>
            <Truncated className="media-card-title" text={playlist.name} aria-hidden />
            <span className="media-card-subtitle media-card-footer">
              <span>Playlist</span>
              <button
                type="button"
                className="icon-button card-delete"
                title="Delete playlist"
                aria-label={`Delete playlist ${playlist.name}`}
                onClick={() => void remove(playlist)}
              >
                <Trash2 size={15} aria-hidden="true" />
              </button>
            </span>
          </div>
        ))}
      </div>
      {playlists.length === 0 && (
        <div className="empty-state compact">
          <h2>No playlists yet</h2>
          <p>Create a playlist to start organizing your music.</p>
        </div>
      )}
      <CreatePlaylistModal open={creating} onClose={closeCreate} onCreate={(name) => void create(name)} />
    </div>
  );
}
