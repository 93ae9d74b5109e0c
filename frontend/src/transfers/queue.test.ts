import { describe, expect, it } from 'vitest';
import type { TransferJobDetail, TransferJobItem, TransferProgress } from '../bridge/types';
import {
  EMPTY_QUEUE,
  applyProgress,
  entryFromDetail,
  entryHeadline,
  itemStatusText,
  jobsToLoad,
  summarize,
  titleFromPath,
  toggleText,
  withEntry,
  withRereadJob,
  withoutEntry,
  type QueueMap,
} from './queue';

function progress(over: Partial<TransferProgress>): TransferProgress {
  return {
    job_id: 1,
    item_id: 10,
    track_id: 100,
    track_title: 'Song',
    phase: 'copying',
    bytes_done: 0,
    bytes_total: 1000,
    status: 'in_progress',
    error: null,
    items_done: 0,
    items_total: 1,
    ...over,
  };
}

function row(id: number, status: string, over: Partial<TransferJobItem> = {}): TransferJobItem {
  return {
    id,
    job_id: 1,
    track_id: id * 10,
    src_path: `/Music/A/${id}.flac`,
    dst_path: `/dev/Music/A/${id}.flac`,
    status,
    bytes_total: 1000,
    bytes_done: status === 'completed' ? 1000 : 0,
    error: status === 'failed' ? 'No such file' : null,
    ...over,
  };
}

function detail(jobId: number, status: string, items: TransferJobItem[]): TransferJobDetail {
  return {
    job: { id: jobId, device_id: 1, status, created_at: '', updated_at: '' },
    items: items.map((item) => ({ ...item, job_id: jobId })),
  };
}

const run = (events: TransferProgress[], start: QueueMap = EMPTY_QUEUE) => events.reduce(applyProgress, start);

describe('titles of loaded items', () => {
  it.each([
    ['/Music/A/01 - Song.flac', '01 - Song'],
    ['/x/.flac', 'Track 7'],
    ['/x/noext', 'noext'],
    ['/x/a.b.c', 'a.b'],
    ['/x/', 'Track 7'],
    ['plain.mp3', 'plain'],
  ])('%s → %s', (path, title) => {
    expect(titleFromPath(path, 7)).toBe(title);
  });
});

describe('the queue, event by event and load by load', () => {
  it('an unseen job gets a running entry with the payload total', () => {
    const map = run([progress({ job_id: 4, items_total: 3 })]);
    expect(map.get(4)).toMatchObject({ status: 'running', items_done: 0, items_total: 3 });
    expect(map.get(4)!.items).toHaveLength(1);
  });

  it('an item event replaces the item of the same id and appends a new one', () => {
    const map = run([
      progress({ item_id: 10, status: 'in_progress', phase: 'copying', items_total: 2 }),
      progress({ item_id: 10, status: 'completed', phase: 'done', bytes_done: 1000, items_done: 1, items_total: 2 }),
      progress({ item_id: 11, track_title: 'Next', phase: 'transcoding', items_done: 1, items_total: 2 }),
    ]);
    const entry = map.get(1)!;
    expect(entry.items.map((item) => [item.item_id, item.status, item.phase])).toEqual([
      [10, 'completed', 'done'],
      [11, 'in_progress', 'transcoding'],
    ]);
    expect(entry.items_done).toBe(1);
    expect(itemStatusText(entry.items[1])).toBe('Transcoding...');
  });

  it('"all_done" completes the entry with both counts from the payload, and nothing else', () => {
    const before = run([
      progress({ item_id: 10, status: 'failed', phase: 'error', error: 'gone', items_done: 1, items_total: 2 }),
    ]);
    const after = applyProgress(
      before,
      progress({ item_id: 0, phase: 'all_done', status: 'completed', items_done: 1, items_total: 2 }),
    );
    expect(after.get(1)).toEqual({ ...before.get(1)!, status: 'completed', items_done: 2, items_total: 2 });
  });

  it('"cancelled" changes only the status', () => {
    const before = run([progress({ items_done: 0, items_total: 3 })]);
    const after = applyProgress(
      before,
      progress({ item_id: 11, phase: 'cancelled', status: 'cancelled', items_done: 1 }),
    );
    expect(after.get(1)).toEqual({ ...before.get(1)!, status: 'cancelled' });
  });

  it('every change answers a new map and leaves the old one as it was', () => {
    const before = run([progress({})]);
    const after = applyProgress(before, progress({ status: 'completed', phase: 'done', items_done: 1 }));
    expect(after).not.toBe(before);
    expect(before.get(1)!.items[0].status).toBe('in_progress');
  });

  it('two jobs, one finished 3/3 and one at 1/5: the toggle reads "Sending 4/8", the finished one "3 sent"', () => {
    let map = withEntry(
      EMPTY_QUEUE,
      entryFromDetail(
        1,
        'completed',
        detail(1, 'completed', [row(1, 'completed'), row(2, 'completed'), row(3, 'completed')]),
      ),
    );
    map = run(
      [progress({ job_id: 2, item_id: 20, status: 'completed', phase: 'done', items_done: 1, items_total: 5 })],
      map,
    );
    const summary = summarize(map);
    expect(summary.entries.map((entry) => entry.job_id)).toEqual([2, 1]);
    expect(toggleText(summary)).toBe('Sending 4/8');
    expect(summary.percent).toBe(50);
    expect(entryHeadline(map.get(1)!)).toBe('3 sent');
    expect(entryHeadline(map.get(2)!)).toBe('Sending 1/5');
  });

  it('a finished job counts as sent only its completed items, whatever items_done says', () => {
    const map = run([
      progress({ item_id: 1, status: 'completed', phase: 'done', items_done: 1, items_total: 3 }),
      progress({ item_id: 2, status: 'failed', phase: 'error', error: 'No such file', items_done: 2, items_total: 3 }),
      progress({ item_id: 3, status: 'completed', phase: 'done', items_done: 3, items_total: 3 }),
      progress({ item_id: 0, phase: 'all_done', status: 'completed', items_done: 3, items_total: 3 }),
    ]);
    expect(entryHeadline(map.get(1)!)).toBe('2 sent, 1 failed');
    expect(toggleText(summarize(map))).toBe('Transfer complete');
    expect(itemStatusText(map.get(1)!.items[1])).toBe('No such file');
  });

  it('a loaded job: titles from paths, phases from statuses, done = completed items', () => {
    const entry = entryFromDetail(
      1,
      'running',
      detail(1, 'running', [
        row(1, 'completed', { src_path: '/Music/A/01 - Song.flac' }),
        row(2, 'failed', { error: null }),
        row(3, 'pending', { src_path: '/x/.flac', track_id: 42 }),
      ]),
    );
    expect(entry.items.map((item) => [item.track_title, item.phase])).toEqual([
      ['01 - Song', 'done'],
      ['2', 'error'],
      ['Track 42', 'pending'],
    ]);
    expect([entry.items_done, entry.items_total]).toEqual([1, 3]);
    expect(entry.items.map(itemStatusText)).toEqual(['Sent', 'Failed', 'Waiting']);
    expect(entryHeadline(entry)).toBe('Sending 1/3, 1 failed');
  });

  it('a late load replaces an entry made by early events; the next event updates it again', () => {
    let map = run([progress({ item_id: 2, status: 'in_progress', items_done: 0, items_total: 2 })]);
    map = withEntry(map, entryFromDetail(1, 'running', detail(1, 'running', [row(1, 'completed'), row(2, 'pending')])));
    expect(map.get(1)!.items.map((item) => item.status)).toEqual(['completed', 'pending']);
    map = applyProgress(
      map,
      progress({ item_id: 2, status: 'completed', phase: 'done', items_done: 2, items_total: 2 }),
    );
    expect(map.get(1)!.items.map((item) => item.status)).toEqual(['completed', 'completed']);
  });

  it('only running and pending jobs are loaded, in the order listed', () => {
    const jobs = ['completed', 'running', 'failed', 'pending', 'cancelled'].map((status, i) => ({
      id: i + 1,
      device_id: 1,
      status,
      created_at: '',
      updated_at: '',
    }));
    expect(jobsToLoad(jobs).map((job) => job.id)).toEqual([2, 4]);
  });

  it('a stale "running" job: cancelled and read back, it stops being active and can be cleared', () => {
    let map = withEntry(EMPTY_QUEUE, entryFromDetail(9, 'running', detail(9, 'running', [row(1, 'pending')])));
    expect(entryHeadline(map.get(9)!)).toBe('Sending 0/1');
    expect(summarize(map).active).toBe(true);
    map = withRereadJob(map, detail(9, 'cancelled', [row(1, 'pending')]));
    expect(map.get(9)!.status).toBe('cancelled');
    expect(summarize(map).active).toBe(false);
    expect(entryHeadline(map.get(9)!)).toBe('0 sent');
    map = withoutEntry(map, 9);
    expect(map.size).toBe(0);
  });

  it('a read-back keeps the titles that events gave, and ignores a job cleared meanwhile', () => {
    const map = run([progress({ job_id: 3, item_id: 1, track_title: 'Real Title', items_total: 1 })]);
    const reread = withRereadJob(map, detail(3, 'cancelled', [row(1, 'pending', { src_path: '/x/file-name.flac' })]));
    expect(reread.get(3)!.items[0].track_title).toBe('Real Title');
    expect(withRereadJob(EMPTY_QUEUE, detail(3, 'cancelled', []))).toBe(EMPTY_QUEUE);
  });

  it('a retried job leaves, its new job appears with its first event', () => {
    let map = run([progress({ job_id: 5, status: 'failed', phase: 'error', items_done: 1, items_total: 1 })]);
    map = withoutEntry(map, 5);
    map = applyProgress(map, progress({ job_id: 6, items_total: 1 }));
    expect([...map.keys()]).toEqual([6]);
  });

  it('several finished entries read "Transfers complete"; no total gives 0 percent', () => {
    const map = run([
      progress({ job_id: 1, phase: 'all_done', status: 'completed', items_total: 0 }),
      progress({ job_id: 2, phase: 'all_done', status: 'completed', items_total: 0 }),
    ]);
    const summary = summarize(map);
    expect(toggleText(summary)).toBe('Transfers complete');
    expect(summary.percent).toBe(0);
  });
});
