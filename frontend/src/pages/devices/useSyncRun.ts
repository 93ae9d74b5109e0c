// Starts a sync run and follows its "sync-progress" events.
//
// The subscription is in place before run_sync_plan is invoked, and the
// run's first events can arrive before the command answers (the worker
// starts before the answer is written). Events that come while the job id
// is unknown are kept and, once it is known, those of that job are applied;
// from then on every event counts, without comparing job ids (one run at a
// time: "Start Sync" is disabled while a run goes on).
//
// The run belongs to the whole page, not to the Devices page (the frame's
// SyncStateProvider holds it): it goes on while the user is elsewhere, and
// the Devices page shows its progress, or its result, when it is opened
// again. A run that a worker still carries out but that this page did not
// start (the page was reloaded meanwhile) is taken up by its job id and
// followed from its next event on.
//
// A run sends one or two events per action. Each is counted as it comes,
// but the view is drawn at most once per animation frame; the run's last
// event is drawn at once.
import { useCallback, useEffect, useRef, useState } from 'react';
import { bridge, type Unsubscribe } from '../../bridge/bridge';
import type { SyncPlan, SyncProgressEvent } from '../../bridge/types';
import { isFailedAction, runEnd, type RunEnd } from './syncLabels';

export interface SyncRunState {
  jobId: number | null;
  lastEvent: SyncProgressEvent | null;
  end: RunEnd | null;
  /** Single actions reported "failed" during the run. */
  failedActions: number;
  /** The error of a run that failed as a whole. */
  failure: string | null;
}

export const IDLE_RUN: SyncRunState = Object.freeze({
  jobId: null,
  lastEvent: null,
  end: null,
  failedActions: 0,
  failure: null,
});

/** One start's bookkeeping, outside React state so that no event is lost between renders. */
interface Tracker {
  jobId: number | null;
  early: SyncProgressEvent[];
  lastEvent: SyncProgressEvent | null;
  end: RunEnd | null;
  failedActions: number;
  failure: string | null;
  unsubscribe: Unsubscribe | null;
  frame: number | null;
  /** The page was left or the run replaced: nothing more is drawn. */
  closed: boolean;
}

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

function newTracker(): Tracker {
  return {
    jobId: null,
    early: [],
    lastEvent: null,
    end: null,
    failedActions: 0,
    failure: null,
    unsubscribe: null,
    frame: null,
    closed: false,
  };
}

export function useSyncRun(setSyncing: (syncing: boolean) => void): SyncRun {
  const [state, setState] = useState<SyncRunState>(IDLE_RUN);
  const current = useRef<Tracker | null>(null);

  const draw = useCallback((tracker: Tracker) => {
    if (tracker.frame !== null) cancelAnimationFrame(tracker.frame);
    tracker.frame = null;
    if (tracker.closed) return;
    setState({
      jobId: tracker.jobId,
      lastEvent: tracker.lastEvent,
      end: tracker.end,
      failedActions: tracker.failedActions,
      failure: tracker.failure,
    });
  }, []);

  const drawSoon = useCallback(
    (tracker: Tracker) => {
      if (tracker.frame !== null) return;
      tracker.frame = requestAnimationFrame(() => {
        tracker.frame = null;
        draw(tracker);
      });
    },
    [draw],
  );

  const close = useCallback((tracker: Tracker) => {
    tracker.closed = true;
    tracker.unsubscribe?.();
    tracker.unsubscribe = null;
    tracker.early = [];
    if (tracker.frame !== null) cancelAnimationFrame(tracker.frame);
    tracker.frame = null;
  }, []);

  const apply = useCallback(
    (tracker: Tracker, event: SyncProgressEvent) => {
      if (tracker.closed || tracker.end !== null) return;
      tracker.lastEvent = event;
      if (isFailedAction(event)) tracker.failedActions += 1;
      const end = runEnd(event);
      if (end === null) {
        drawSoon(tracker);
        return;
      }
      tracker.end = end;
      tracker.unsubscribe?.();
      tracker.unsubscribe = null;
      setSyncing(false);
      if (end === 'failed' && event.error) tracker.failure = event.error;
      draw(tracker);
    },
    [draw, drawSoon, setSyncing],
  );

  const start = useCallback(
    async (plan: SyncPlan): Promise<boolean> => {
      setSyncing(true);
      if (current.current) close(current.current);
      const tracker = newTracker();
      current.current = tracker;
      setState(IDLE_RUN);

      // A start that fails leaves no run behind, so nothing else would clear
      // the flag: it is cleared here even when the page is gone by now.
      const failed = () => {
        tracker.unsubscribe?.();
        tracker.unsubscribe = null;
        tracker.early = [];
        setSyncing(false);
        return false;
      };

      let unsubscribe: Unsubscribe | null;
      try {
        unsubscribe = await bridge.onSyncProgress((event) => {
          if (tracker.closed) return;
          if (tracker.jobId === null) tracker.early.push(event);
          else apply(tracker, event);
        });
      } catch {
        return failed();
      }
      tracker.unsubscribe = unsubscribe;
      if (tracker.closed) {
        // Left before the run was started: do not start one nobody follows.
        return failed();
      }

      let jobId: number;
      try {
        jobId = (await bridge.runSyncPlan(plan)).id;
      } catch {
        return failed();
      }
      tracker.jobId = jobId;
      if (tracker.closed) return true; // the run goes on; the frame's flag follows its end
      for (const event of tracker.early.splice(0)) {
        if (event.job_id === jobId) apply(tracker, event);
      }
      if (tracker.end === null) draw(tracker);
      return true;
    },
    [apply, close, draw, setSyncing],
  );

  const adopt = useCallback(
    async (jobId: number) => {
      if (current.current && current.current.end === null) return; // one run at a time
      if (current.current) close(current.current);
      const tracker = newTracker();
      tracker.jobId = jobId;
      current.current = tracker;
      setSyncing(true);
      setState({ ...IDLE_RUN, jobId });
      try {
        const unsubscribe = await bridge.onSyncProgress((event) => {
          if (event.job_id === jobId) apply(tracker, event);
        });
        if (tracker.closed) unsubscribe?.();
        else tracker.unsubscribe = unsubscribe;
      } catch {
        // Not followed: the frame's flag still clears when the run ends.
      }
    },
    [apply, close, setSyncing],
  );

  const cancel = useCallback(() => {
    const tracker = current.current;
    if (!tracker || tracker.jobId === null || tracker.end !== null) return;
    bridge.cancelSyncJob(tracker.jobId).catch(() => undefined);
  }, []);

  const reset = useCallback(() => {
    if (current.current) close(current.current);
    current.current = null;
    setState(IDLE_RUN);
  }, [close]);

  useEffect(
    () => () => {
      if (current.current) close(current.current);
    },
    [close],
  );

  return { state, start, adopt, cancel, reset };
}
