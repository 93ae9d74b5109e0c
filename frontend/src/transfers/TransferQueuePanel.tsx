// The floating transfer-queue panel, shown by the frame on every page just
// above the player bar; the frame owns its open state. It follows
// "transfer-progress" for its whole life and, once at start, loads the jobs
// still marked active. A job whose row reads active but that no worker runs
// (its process was killed) shows as ended, never as sending. It shows
// nothing while it has no entry.
import { useCallback, useEffect, useRef, useState } from 'react';
import { CheckCircle2, ChevronDown, ChevronUp, Loader2, RefreshCw, Square, Upload, X, XCircle } from 'lucide-react';
import { bridge } from '../bridge/bridge';
import type { TransferProgress } from '../bridge/types';
import { liveJobIds, useJobEvents, type Subscribe } from '../jobs/useJobRun';
import { useAlive } from '../pages/useAlive';
import {
  EMPTY_QUEUE,
  applyProgress,
  entryFromDetail,
  entryHeadline,
  failedCount,
  isActiveStatus,
  itemStatusText,
  jobsToLoad,
  loadedStatus,
  summarize,
  toggleText,
  withEntry,
  withRereadJob,
  withoutEntry,
  type QueueEntry,
  type QueueItem,
  type QueueMap,
} from './queue';
import { ProgressBar } from '../ui/ProgressBar';
import './TransferQueuePanel.css';

export interface TransferQueuePanelProps {
  isOpen: boolean;
  onToggle: () => void;
}

function ItemIcon({ status }: { status: string }) {
  if (status === 'completed') return <CheckCircle2 size={16} className="transfer-icon ok" aria-hidden="true" />;
  if (status === 'failed') return <XCircle size={16} className="transfer-icon failed" aria-hidden="true" />;
  if (status === 'in_progress') return <Loader2 size={16} className="transfer-icon spin" aria-hidden="true" />;
  return <Upload size={16} className="transfer-icon" aria-hidden="true" />;
}

function ItemRow({ item }: { item: QueueItem }) {
  return (
    <li className="transfer-item">
      <ItemIcon status={item.status} />
      <div className="transfer-item-text">
        <span className="transfer-item-title truncate" dir="auto" title={item.track_title}>
          {item.track_title}
        </span>
        <span className={item.status === 'failed' ? 'transfer-item-status failed' : 'transfer-item-status'}>
          {itemStatusText(item)}
        </span>
      </div>
    </li>
  );
}

interface EntryActions {
  busy: boolean;
  onCancel: (jobId: number) => void;
  onRetry: (jobId: number) => void;
  onClear: (jobId: number) => void;
}

function EntryBlock({ entry, busy, onCancel, onRetry, onClear }: { entry: QueueEntry } & EntryActions) {
  const active = isActiveStatus(entry.status);
  const failed = failedCount(entry);
  return (
    <li className="transfer-entry" aria-label={`Transfer ${entry.job_id}`}>
      <div className="transfer-entry-header">
        <span className="transfer-entry-headline">{entryHeadline(entry)}</span>
        <span className="transfer-entry-actions">
          {active && (
            <button
              type="button"
              className="btn-link"
              title="Cancel"
              disabled={busy}
              onClick={() => onCancel(entry.job_id)}
            >
              <Square size={12} aria-hidden="true" /> Cancel
            </button>
          )}
          {!active && failed > 0 && (
            <button
              type="button"
              className="btn-link"
              title="Retry failed"
              disabled={busy}
              onClick={() => onRetry(entry.job_id)}
            >
              <RefreshCw size={12} aria-hidden="true" /> Retry failed
            </button>
          )}
          {!active && (
            <button type="button" className="btn-link" title="Clear" onClick={() => onClear(entry.job_id)}>
              <X size={12} aria-hidden="true" /> Clear
            </button>
          )}
        </span>
      </div>
      <ul className="transfer-items">
        {entry.items.map((item) => (
          <ItemRow key={item.item_id} item={item} />
        ))}
      </ul>
    </li>
  );
}

const onTransferProgress: Subscribe<TransferProgress> = (handler) => bridge.onTransferProgress(handler);

export function TransferQueuePanel({ isOpen, onToggle }: TransferQueuePanelProps) {
  const alive = useAlive();
  const [queue, setQueue] = useState<QueueMap>(EMPTY_QUEUE);
  const [busyJobs, setBusyJobs] = useState<ReadonlySet<number>>(new Set());
  const loaded = useRef(false);
  // Jobs whose row reads active but that no worker runs: clearing one also
  // marks its row cancelled, so it does not come back at the next start.
  const stale = useRef(new Set<number>());

  // Every transfer job's events, for the panel's whole life: an entry is made
  // by a job's first event, even one that comes before create_transfer_job
  // has answered.
  useJobEvents(onTransferProgress, (event) => setQueue((map) => applyProgress(map, event)));

  // The start-up load, once: the active jobs' details one after the other; a failed detail skips its job.
  useEffect(() => {
    if (loaded.current) return;
    loaded.current = true;
    void (async () => {
      // Asked first: a job started after this answer is not listed as stale.
      const running = await liveJobIds('transfer');
      const live = running ? new Set(running) : null;
      let jobs;
      try {
        jobs = await bridge.listTransferJobs();
      } catch {
        return;
      }
      for (const job of jobsToLoad(Array.isArray(jobs) ? jobs : [])) {
        try {
          const detail = await bridge.getTransferJobDetail(job.id);
          if (!alive()) return;
          const status = loadedStatus(job.status, job.id, live);
          if (status !== job.status) stale.current.add(job.id);
          setQueue((map) => withEntry(map, entryFromDetail(job.id, status, detail)));
        } catch {
          // skip this job
        }
      }
    })();
  }, [alive]);

  const withBusy = useCallback(
    async (jobId: number, action: () => Promise<void>) => {
      setBusyJobs((set) => new Set(set).add(jobId));
      try {
        await action();
      } catch {
        // failures of cancel and retry show nothing
      } finally {
        if (alive())
          setBusyJobs((set) => {
            const next = new Set(set);
            next.delete(jobId);
            return next;
          });
      }
    },
    [alive],
  );

  const cancel = useCallback(
    (jobId: number) =>
      void withBusy(jobId, async () => {
        await bridge.cancelTransferJob(jobId);
        // A live job's own "cancelled" event follows; a job no worker follows any more ends only by reading it back.
        const detail = await bridge.getTransferJobDetail(jobId);
        if (alive() && detail?.job) setQueue((map) => withRereadJob(map, detail));
      }),
    [alive, withBusy],
  );

  const retry = useCallback(
    (jobId: number) =>
      void withBusy(jobId, async () => {
        await bridge.retryTransferJob(jobId);
        if (alive()) setQueue((map) => withoutEntry(map, jobId));
      }),
    [alive, withBusy],
  );

  const forgetStale = useCallback((jobIds: Iterable<number>) => {
    for (const jobId of jobIds) {
      if (!stale.current.delete(jobId)) continue;
      bridge.cancelTransferJob(jobId).catch(() => undefined);
    }
  }, []);
  const clear = useCallback(
    (jobId: number) => {
      forgetStale([jobId]);
      setQueue((map) => withoutEntry(map, jobId));
    },
    [forgetStale],
  );
  const clearAll = useCallback(() => {
    forgetStale([...stale.current]);
    setQueue(EMPTY_QUEUE);
  }, [forgetStale]);

  if (queue.size === 0) return null;
  const summary = summarize(queue);

  return (
    <div className="transfer-panel-wrap" role="region" aria-label="Transfers">
      {isOpen && (
        <section className="transfer-panel" aria-labelledby="transfer-queue-title">
          <div className="transfer-panel-header">
            <h2 id="transfer-queue-title">Transfer Queue</h2>
            {!summary.active && (
              <button type="button" className="icon-button" title="Clear all" aria-label="Clear all" onClick={clearAll}>
                <X size={16} aria-hidden="true" />
              </button>
            )}
          </div>
          {summary.active && <ProgressBar label="Transfer progress" value={summary.percent} />}
          <ul className="transfer-entries">
            {summary.entries.map((entry) => (
              <EntryBlock
                key={entry.job_id}
                entry={entry}
                busy={busyJobs.has(entry.job_id)}
                onCancel={cancel}
                onRetry={retry}
                onClear={clear}
              />
            ))}
          </ul>
        </section>
      )}
      <button
        type="button"
        className={summary.active ? 'transfer-toggle active' : 'transfer-toggle'}
        aria-expanded={isOpen}
        onClick={onToggle}
      >
        <Upload size={16} aria-hidden="true" />
        <span>{toggleText(summary)}</span>
        {summary.active && <Loader2 size={16} className="spin" aria-hidden="true" />}
        {isOpen ? <ChevronDown size={16} aria-hidden="true" /> : <ChevronUp size={16} aria-hidden="true" />}
      </button>
    </div>
  );
}
