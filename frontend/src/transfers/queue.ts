// The transfer queue's state: one entry per job, built from loaded job
// details and "transfer-progress" events. Every change answers a new map, so
// the panel always draws from one consistent state.
import type { TransferJob, TransferJobDetail, TransferJobItem, TransferProgress } from '../bridge/types';

export interface QueueItem {
  job_id: number;
  item_id: number;
  track_id: number;
  track_title: string;
  status: string;
  phase: string;
  bytes_done: number;
  bytes_total: number;
  error: string | null;
}

export interface QueueEntry {
  job_id: number;
  status: string;
  items: QueueItem[];
  items_done: number;
  items_total: number;
}

export type QueueMap = ReadonlyMap<number, QueueEntry>;

export const EMPTY_QUEUE: QueueMap = new Map();

export function isActiveStatus(status: string): boolean {
  return status === 'running' || status === 'pending';
}

/** The file name of `srcPath` without its final extension, or "Track " + id when that leaves nothing. */
export function titleFromPath(srcPath: string, trackId: number): string {
  const name = srcPath.slice(srcPath.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  const stem = dot >= 0 ? name.slice(0, dot) : name;
  return stem !== '' ? stem : `Track ${trackId}`;
}

function phaseOfStatus(status: string): string {
  if (status === 'completed') return 'done';
  if (status === 'failed') return 'error';
  return 'pending';
}

function itemFromRow(row: TransferJobItem): QueueItem {
  return {
    job_id: row.job_id,
    item_id: row.id,
    track_id: row.track_id,
    track_title: titleFromPath(row.src_path, row.track_id),
    status: row.status,
    phase: phaseOfStatus(row.status),
    bytes_done: row.bytes_done,
    bytes_total: row.bytes_total,
    error: row.error,
  };
}

/** An entry made from a stored job and its items; `status` is the job's status word. */
export function entryFromDetail(jobId: number, status: string, detail: Pick<TransferJobDetail, 'items'>): QueueEntry {
  const items = (detail.items ?? []).map(itemFromRow);
  return {
    job_id: jobId,
    status,
    items,
    items_done: items.filter((item) => item.status === 'completed').length,
    items_total: items.length,
  };
}

/** A loaded entry replaces whatever the map holds for its job (also an entry made by early events). */
export function withEntry(map: QueueMap, entry: QueueEntry): QueueMap {
  const next = new Map(map);
  next.set(entry.job_id, entry);
  return next;
}

/**
 * A job re-read after "Cancel": its stored status and items replace the
 * entry's, keeping the titles that events already gave. This ends the entry
 * of a job that no worker follows any more (left "running" by an earlier run
 * of the application), which would otherwise spin for ever.
 */
export function withRereadJob(map: QueueMap, detail: TransferJobDetail): QueueMap {
  const jobId = detail.job.id;
  const shown = map.get(jobId);
  if (!shown) return map; // cleared meanwhile
  const entry = entryFromDetail(jobId, detail.job.status, detail);
  const titles = new Map(shown.items.map((item) => [item.item_id, item.track_title]));
  entry.items = entry.items.map((item) => {
    const title = titles.get(item.item_id);
    return title ? { ...item, track_title: title } : item;
  });
  return withEntry(map, entry);
}

/** Applies one "transfer-progress" payload. */
export function applyProgress(map: QueueMap, event: TransferProgress): QueueMap {
  const entry: QueueEntry = map.get(event.job_id) ?? {
    job_id: event.job_id,
    status: 'running',
    items: [],
    items_done: 0,
    items_total: event.items_total,
  };
  let updated: QueueEntry;
  if (event.phase === 'all_done') {
    updated = { ...entry, status: 'completed', items_done: event.items_total, items_total: event.items_total };
  } else if (event.status === 'cancelled') {
    updated = { ...entry, status: 'cancelled' };
  } else {
    const item: QueueItem = {
      job_id: event.job_id,
      item_id: event.item_id,
      track_id: event.track_id,
      track_title: event.track_title,
      status: event.status,
      phase: event.phase,
      bytes_done: event.bytes_done,
      bytes_total: event.bytes_total,
      error: event.error,
    };
    const at = entry.items.findIndex((shown) => shown.item_id === event.item_id);
    const items = at >= 0 ? entry.items.map((shown, i) => (i === at ? item : shown)) : [...entry.items, item];
    updated = { ...entry, items, items_done: event.items_done, items_total: event.items_total };
  }
  return withEntry(map, updated);
}

export function withoutEntry(map: QueueMap, jobId: number): QueueMap {
  if (!map.has(jobId)) return map;
  const next = new Map(map);
  next.delete(jobId);
  return next;
}

/** The jobs the start-up load follows: the active ones, in the order listed. */
export function jobsToLoad(jobs: readonly TransferJob[]): TransferJob[] {
  return jobs.filter((job) => isActiveStatus(job.status));
}

// ---- What the panel shows ----

export function failedCount(entry: QueueEntry): number {
  return entry.items.filter((item) => item.status === 'failed').length;
}

/** Items actually sent: those completed. (A finished job's items_done counts its failed items too.) */
export function sentCount(entry: QueueEntry): number {
  return entry.items.filter((item) => item.status === 'completed').length;
}

/** "Sending 1/5" while active, else "3 sent"; ", 1 failed" when any failed. */
export function entryHeadline(entry: QueueEntry): string {
  const head = isActiveStatus(entry.status)
    ? `Sending ${entry.items_done}/${entry.items_total}`
    : `${sentCount(entry)} sent`;
  const failed = failedCount(entry);
  return failed > 0 ? `${head}, ${failed} failed` : head;
}

export function itemStatusText(item: QueueItem): string {
  if (item.status === 'in_progress') return item.phase === 'transcoding' ? 'Transcoding...' : 'Copying...';
  if (item.status === 'failed') return item.error || 'Failed';
  if (item.status === 'completed') return 'Sent';
  return 'Waiting';
}

export interface QueueSummary {
  /** Newest job first. */
  entries: QueueEntry[];
  active: boolean;
  done: number;
  total: number;
  percent: number;
}

export function summarize(map: QueueMap): QueueSummary {
  const entries = [...map.values()].sort((a, b) => b.job_id - a.job_id);
  let done = 0;
  let total = 0;
  for (const entry of entries) {
    done += entry.items_done;
    total += entry.items_total;
  }
  return {
    entries,
    active: entries.some((entry) => isActiveStatus(entry.status)),
    done,
    total,
    percent: total > 0 ? Math.round((done / total) * 100) : 0,
  };
}

/** The toggle's text: "Sending 4/8" while active, else "Transfer complete" / "Transfers complete". */
export function toggleText(summary: QueueSummary): string {
  if (summary.active) return `Sending ${summary.done}/${summary.total}`;
  return summary.entries.length > 1 ? 'Transfers complete' : 'Transfer complete';
}

/**
 * The status a loaded job is shown with: a row that reads active while no
 * worker runs it (left so by a process that was killed) will never move
 * again, so it shows as ended. `live` null: the back end could not say.
 */
export function loadedStatus(status: string, jobId: number, live: ReadonlySet<number> | null): string {
  return isActiveStatus(status) && live !== null && !live.has(jobId) ? 'cancelled' : status;
}
