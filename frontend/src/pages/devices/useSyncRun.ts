// Starts a sync run and follows its "sync-progress" events (through the
// page's job hook: subscribed before run_sync_plan is sent, events before
// its answer held until the run's id is known, then only the run's own).
//
// The run belongs to the whole page, not to the Devices page (the frame's
// SyncStateProvider holds it): it goes on while the user is elsewhere, and
// the Devices page shows its progress, or its result, when it is opened
// again. A run that a worker still carries out but that this page did not
// start (the page was reloaded meanwhile) is taken up by its job id and
// followed from its next event on. One run at a time: "Start Sync" is
// disabled while a run goes on.
//
// A run sends one or two events per action. Each is counted as it comes,
// but the view is drawn at most once per animation frame; the run's last
// event is drawn at once.
import { useCallback, useMemo } from 'react';
import { bridge } from '../../bridge/bridge';
import type { SyncPlan, SyncProgressEvent } from '../../bridge/types';
import { useJobRun, type JobKind, type Subscribe } from '../../jobs/useJobRun';
import { endsSyncRun, isFailedAction, runEnd, type RunEnd } from './syncLabels';

/** What the progress view shows of a run. */
interface SyncShown {
  lastEvent: SyncProgressEvent | null;
  end: RunEnd | null;
  /** Single actions reported "failed" during the run. */
  failedActions: number;
  /** The error of a run that failed as a whole. */
  failure: string | null;
}

export interface SyncRunState extends SyncShown {
  jobId: number | null;
}

const NOTHING_SHOWN: SyncShown = Object.freeze({ lastEvent: null, end: null, failedActions: 0, failure: null });

export const IDLE_RUN: SyncRunState = Object.freeze({ jobId: null, ...NOTHING_SHOWN });

export const onSyncProgress: Subscribe<SyncProgressEvent> = (handler) => bridge.onSyncProgress(handler);

const SYNC_JOB: JobKind<SyncProgressEvent, SyncShown> = {
  subscribe: onSyncProgress,
  jobOf: (event) => (typeof event.job_id === 'number' ? event.job_id : null),
  ends: endsSyncRun,
  initial: NOTHING_SHOWN,
  fold: (shown, event) => {
    const end = runEnd(event);
    return {
      lastEvent: event,
      end,
      failedActions: shown.failedActions + (isFailedAction(event) ? 1 : 0),
      failure: end === 'failed' && event.error ? event.error : shown.failure,
    };
  },
  cancel: (jobId) => bridge.cancelSyncJob(jobId),
  drawPerFrame: true,
};

export interface SyncRun {
  state: SyncRunState;
  /** Answers false when the run could not be started (subscription or command failed). */
  start(plan: SyncPlan): Promise<boolean>;
  /** Follows a run that a worker carries out already (started before a reload). */
  adopt(jobId: number): Promise<void>;
  /** Asks the back end to stop; does nothing until the job id is known. */
  cancel(): void;
  /** Forgets the finished run. */
  reset(): void;
}

export function useSyncRun(setSyncing: (syncing: boolean) => void): SyncRun {
  const job = useJobRun(SYNC_JOB, { onEnd: () => setSyncing(false) });
  const { start: startJob, attach, busy, cancel, reset } = job;

  const start = useCallback(
    async (plan: SyncPlan): Promise<boolean> => {
      setSyncing(true);
      const started = await startJob(
        () => bridge.runSyncPlan(plan),
        (answer) => answer.id,
      );
      // A start that fails leaves no run behind, so nothing else would clear
      // the flag: it is cleared here even when the page is gone by now. (A
      // run that started goes on; the frame's flag follows its end.)
      if (!started.ok) setSyncing(false);
      return started.ok;
    },
    [setSyncing, startJob],
  );

  const adopt = useCallback(
    async (jobId: number) => {
      if (busy()) return; // one run at a time
      setSyncing(true);
      // Not followed when the subscription fails: the frame's flag still clears when the run ends.
      await attach(jobId);
    },
    [attach, busy, setSyncing],
  );

  const state = useMemo<SyncRunState>(() => ({ jobId: job.state.jobId, ...job.state.shown }), [job.state]);
  return { state, start, adopt, cancel, reset };
}
