// What the page learns of changes in the back end: a command that changes
// something has answered, or an event has ended a job. The data layer
// (data/queries.ts) listens and refreshes every view that shows what changed.
import type { CommandName } from './commands';

/** What a view shows, as the changes are told. */
export type Topic = 'library' | 'playlists' | 'playlist-tracks' | 'folders' | 'art' | 'devices' | 'transfers';

/**
 * The topics each changing command changes; commands not named change
 * nothing that a view must follow. (The art-fix job and its review are
 * followed by the page that runs them, which loads its lists at their end.)
 */
export const COMMAND_CHANGES: Partial<Record<CommandName, readonly Topic[]>> = {
  add_music_folder: ['folders'],
  remove_music_folder: ['folders'],
  scan_library: ['library', 'playlist-tracks', 'art'],
  create_playlist: ['playlists'],
  delete_playlist: ['playlists'],
  rename_playlist: ['playlists'],
  add_track_to_playlist: ['playlist-tracks'],
  remove_track_from_playlist: ['playlist-tracks'],
  rescan_album_art: ['library', 'art'],
  set_album_art_manual: ['library', 'art'],
  remove_album_art: ['library', 'art'],
  rescan_all_missing_art: ['library', 'art'],
  set_artist_image_manual: ['library', 'art'],
  remove_artist_image: ['library', 'art'],
  save_device_profile: ['devices'],
  delete_device_profile: ['devices'],
  apply_dap_preset_to_device: ['devices'],
  delete_device_track: ['devices'],
  create_transfer_job: ['transfers'],
  retry_transfer_job: ['transfers'],
  cancel_transfer_job: ['transfers'],
};

/**
 * The topics an event changes: only the event that ends a sync run or a
 * transfer job changes anything. (The art-fix job's end is followed by the
 * page that started it, which loads its lists again.)
 */
export function eventChanges(event: string, payload: unknown): readonly Topic[] {
  const field = (name: string) =>
    payload !== null && typeof payload === 'object' ? (payload as Record<string, unknown>)[name] : undefined;
  switch (event) {
    case 'sync-progress':
      return field('status') === 'in_progress' ? [] : ['devices'];
    case 'transfer-progress':
      return field('phase') === 'all_done' ? ['devices', 'transfers'] : [];
    default:
      return [];
  }
}

type Listener = (topics: readonly Topic[]) => void;
const listeners = new Set<Listener>();
// An event reaches every handler of its name with the same payload: it is told once.
const toldPayloads = new WeakSet<object>();

/** Calls `listener` with the topics of every change from now on; answers the way to stop. */
export function onChanges(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function tell(topics: readonly Topic[]): void {
  if (topics.length === 0) return;
  for (const listener of [...listeners]) listener(topics);
}

export function announceCommandDone(cmd: CommandName): void {
  tell(COMMAND_CHANGES[cmd] ?? []);
}

export function announceEvent(event: string, payload: unknown): void {
  if (payload !== null && typeof payload === 'object') {
    if (toldPayloads.has(payload)) return;
    toldPayloads.add(payload);
  }
  tell(eventChanges(event, payload));
}
