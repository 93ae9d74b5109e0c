// What the sync flow shows of a plan and of a run, and the request it sends.
import type { SyncPlan, SyncPlanInput, SyncProgressEvent } from '../../bridge/types';

export interface SyncChoice {
  deviceId: number;
  playlistIds: readonly number[];
  albumIds: readonly number[];
  deleteExtras: boolean;
  transcodeIfNeeded: boolean;
  includeAlbumArt: boolean;
}

/** The plan request: keys in the order device_id, playlist_ids, album_ids, options; empty selections left out. */
export function syncPlanInput(choice: SyncChoice): SyncPlanInput {
  const input: Partial<SyncPlanInput> = { device_id: choice.deviceId };
  if (choice.playlistIds.length > 0) input.playlist_ids = [...choice.playlistIds];
  if (choice.albumIds.length > 0) input.album_ids = [...choice.albumIds];
  input.options = {
    delete_extras: choice.deleteExtras,
    transcode_if_needed: choice.transcodeIfNeeded,
    include_album_art: choice.includeAlbumArt,
  };
  return input as SyncPlanInput;
}

/** The action word with its first underscore, and only that one, as a blank. */
export function actionLabel(action: string): string {
  return action.replace('_', ' ');
}

/** The last two parts of a device path: album folder and file, or "Playlists" and file. */
export function shortDestination(dst: string): string {
  return dst.split('/').slice(-2).join('/');
}

export function fileName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

/** "3 tracks currently on device"; none for an empty player. */
export function onDeviceLine(trackCount: number): string | null {
  if (!(trackCount > 0)) return null;
  return `${trackCount} track${trackCount === 1 ? '' : 's'} currently on device`;
}

export interface SummaryCard {
  key: string;
  value: number;
  label: string;
  action: string;
}

/** The summary's count cards, only those above zero, in the fixed order. */
export function summaryCards(plan: SyncPlan): SummaryCard[] {
  const cards: SummaryCard[] = [
    { key: 'copy', value: plan.total_copy, label: 'Copy', action: 'COPY' },
    { key: 'transcode', value: plan.total_transcode, label: 'Transcode', action: 'TRANSCODE_COPY' },
    { key: 'skip', value: plan.total_skip, label: 'Skip', action: 'SKIP' },
    { key: 'delete', value: plan.total_delete, label: 'Delete', action: 'DELETE' },
    { key: 'playlist', value: plan.total_playlist, label: 'Playlists', action: 'CREATE_PLAYLIST_M3U' },
    { key: 'art', value: plan.total_art, label: 'Art', action: 'COPY_ART' },
  ];
  return cards.filter((card) => card.value > 0);
}

const ACTION_COLORS: Readonly<Record<string, string>> = {
  COPY: 'var(--accent)',
  TRANSCODE_COPY: 'var(--warning)',
  SKIP: 'var(--text-muted)',
  DELETE: 'var(--mark-danger)',
  CREATE_PLAYLIST_M3U: 'var(--mark-playlist)',
  COPY_ART: 'var(--mark-art)',
};

export function actionColor(action: string): string {
  return Object.hasOwn(ACTION_COLORS, action) ? ACTION_COLORS[action] : 'var(--text-secondary)';
}

/** A plan can start when some action does more than skip. */
export function planHasWork(plan: SyncPlan): boolean {
  return plan.actions.some((action) => action.action !== 'SKIP');
}

/** Share of the run's actions already finished, 0 before the first event. */
export function progressPercent(event: SyncProgressEvent | null): number {
  if (!event) return 0;
  return Math.round((event.action_index / Math.max(event.total_actions, 1)) * 100);
}

export type RunEnd = 'completed' | 'cancelled' | 'failed';

/** True for the event that ends a run: done, cancelled, or failed as a whole. */
export function endsSyncRun(event: SyncProgressEvent): boolean {
  return (
    (event.status === 'completed' && event.current_action === 'DONE') ||
    event.status === 'cancelled' ||
    (event.status === 'failed' && event.current_action === 'ERROR')
  );
}

/** How a run ended, from its last event. */
export function runEnd(event: SyncProgressEvent): RunEnd | null {
  if (!endsSyncRun(event)) return null;
  if (event.status === 'cancelled') return 'cancelled';
  return event.status === 'failed' ? 'failed' : 'completed';
}

/** A single action that failed; the run goes on after it. */
export function isFailedAction(event: SyncProgressEvent): boolean {
  return event.status === 'failed' && event.current_action !== 'ERROR';
}

/** The line under the heading once a run ended. */
export function endHeadline(end: RunEnd, failedActions: number): string {
  if (end === 'cancelled') return 'Sync cancelled';
  if (end === 'failed') return 'Sync failed';
  if (failedActions === 0) return 'Sync complete';
  return `Sync complete, ${failedActions} action${failedActions === 1 ? '' : 's'} failed`;
}

/** The status line's left part once a run ended. */
export function endStatus(end: RunEnd): string {
  if (end === 'cancelled') return 'Cancelled';
  if (end === 'failed') return 'Failed';
  return 'Done';
}
