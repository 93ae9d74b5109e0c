// How the page follows the back end's jobs (a sync, a transfer, an art fix).
//
// A job reports through events ("sync-progress", "transfer-progress",
// "art-fix-progress"); the command that starts it answers the job's id. The
// worker starts before that answer is written, so the subscription is in
// place before the command is sent, and a job's first events, even its last
// one, can come before its id:
// - an event that names its job waits until the id is known; then only the
//   events of that job count;
// - an event that does not name its job counts at once (it can only be this
//   job's), but the job's end is reported only once the id is known.
// A job taken up by its id (the page was left or reloaded meanwhile) is
// followed from its next event on.
//
// Each start or take-up gets a follower, kept outside React state so that no
// event is lost between renders. Starting again, taking up another job,
// `reset` and unmounting close the follower: its subscription ends and
// whatever it still receives, or whatever its command still answers, is
// dropped. The job goes on in the back end. After the job's last event
// nothing more counts and the subscription ends.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { bridge, type Unsubscribe } from '../bridge/bridge';
import type { LiveJobs } from '../bridge/types';

/** A bridge subscription: resolves to the unsubscribe function once the shell confirmed, null outside it. */
export type Subscribe<E> = (handler: (event: E) => void) => Promise<Unsubscribe | null>;

/** One kind of job, as the page follows it. Meant as a module constant. */
export interface JobKind<E, S> {
  subscribe: Subscribe<E>;
  /** The event as the view takes it, or null for one that cannot be read (dropped). */
  read?: (event: E) => E | null;
  /** The job an event belongs to; null when the event does not say. */
  jobOf: (event: E) => number | null;
  /** True for a job's last event: done, cancelled, or failed as a whole. */
  ends: (event: E) => boolean;
  /** What the view shows before any event. */
  initial: S;
  /** One event of the job into what the view shows. */
  fold: (shown: S, event: E) => S;
  /** Asks the back end to stop a job; the job's own last event follows. */
  cancel?: (jobId: number) => Promise<unknown>;
  /** Draw at most once per animation frame (a job that reports every file); the last event draws at once. */
  drawPerFrame?: boolean;
}

export interface JobHandlers<E> {
  /** Every event that counts for the job, once it is folded into the view. */
  onEvent?: (event: E) => void;
  /** The job's last event, once the job's id is known too; at most once per job followed. */
  onEnd?: (event: E, jobId: number) => void;
}

export interface JobRunState<S> {
  /** Null until the start's answer names the job. */
  jobId: number | null;
  shown: S;
  /** The job's last event came, or the job ended by other news. */
  ended: boolean;
}

/**
 * How a start went. `left`: the run was replaced, reset or unmounted
 * meanwhile, so the caller shows nothing of it.
 */
export type JobStart<A> = { ok: true; answer: A; left: boolean } | { ok: false; error: unknown; left: boolean };

export interface JobRun<S> {
  state: JobRunState<S>;
  /**
   * Subscribes, then sends the job's command through `begin` (only while the
   * run is still followed); `idOf` reads the job's id from the answer. A
   * failed start leaves nothing subscribed.
   */
  start<A>(begin: () => Promise<A>, idOf: (answer: A) => number): Promise<JobStart<A>>;
  /** Follows a job that runs already. Answers false when it was left before its subscription settled. */
  attach(jobId: number): Promise<boolean>;
  /** Asks the back end to stop the job; nothing before its id is known or after it ended. */
  cancel(): void;
  /** Changes what the view shows, by other news of the job (a status read). */
  update(change: (shown: S) => S): void;
  /** The job ended by other news: its events count no more. */
  markEnded(): void;
  /** A check that stays true while the job followed now is still followed: for the answers of other calls about it. */
  following(): () => boolean;
  /** True from a start or take-up until the job ended or was forgotten. */
  busy(): boolean;
  /** Forgets the job (it goes on in the back end). */
  reset(): void;
}

interface Follower<E, S> {
  jobId: number | null;
  /** Events that name a job, held until the job's id is known. */
  early: E[];
  shown: S;
  ended: boolean;
  /** The last event, when it came before the job's id: reported with the id. */
  endBeforeId: E | null;
  unsubscribe: Unsubscribe | null;
  frame: number | null;
  closed: boolean;
}

function newFollower<E, S>(shown: S, jobId: number | null): Follower<E, S> {
  return { jobId, early: [], shown, ended: false, endBeforeId: null, unsubscribe: null, frame: null, closed: false };
}

function idle<S>(shown: S): JobRunState<S> {
  return { jobId: null, shown, ended: false };
}

function endSubscription(follower: Follower<unknown, unknown>): void {
  follower.unsubscribe?.();
  follower.unsubscribe = null;
}

export function useJobRun<E, S>(kind: JobKind<E, S>, handlers: JobHandlers<E> = {}): JobRun<S> {
  const [state, setState] = useState<JobRunState<S>>(() => idle(kind.initial));
  const current = useRef<Follower<E, S> | null>(null);
  const latest = useRef({ kind, handlers });
  latest.current = { kind, handlers };

  const draw = useCallback((follower: Follower<E, S>) => {
    if (follower.frame !== null) cancelAnimationFrame(follower.frame);
    follower.frame = null;
    if (follower.closed) return;
    setState({ jobId: follower.jobId, shown: follower.shown, ended: follower.ended });
  }, []);

  const drawSoon = useCallback(
    (follower: Follower<E, S>) => {
      if (!latest.current.kind.drawPerFrame) {
        draw(follower);
        return;
      }
      if (follower.frame !== null) return;
      follower.frame = requestAnimationFrame(() => {
        follower.frame = null;
        draw(follower);
      });
    },
    [draw],
  );

  const close = useCallback((follower: Follower<E, S>) => {
    follower.closed = true;
    endSubscription(follower);
    follower.early = [];
    if (follower.frame !== null) cancelAnimationFrame(follower.frame);
    follower.frame = null;
  }, []);

  /** One event that belongs to the job: into the view, and the job's end when it is the last. */
  const count = useCallback(
    (follower: Follower<E, S>, event: E) => {
      const { kind: job, handlers: on } = latest.current;
      follower.shown = job.fold(follower.shown, event);
      if (!job.ends(event)) {
        drawSoon(follower);
        on.onEvent?.(event);
        return;
      }
      follower.ended = true;
      endSubscription(follower);
      draw(follower);
      on.onEvent?.(event);
      if (follower.jobId === null) follower.endBeforeId = event;
      else on.onEnd?.(event, follower.jobId);
    },
    [draw, drawSoon],
  );

  const receive = useCallback(
    (follower: Follower<E, S>, payload: E) => {
      if (follower.closed || follower.ended) return;
      const job = latest.current.kind;
      const event = job.read ? job.read(payload) : payload;
      if (event === null) return;
      const owner = job.jobOf(event);
      if (owner !== null && follower.jobId === null) follower.early.push(event);
      else if (owner === null || owner === follower.jobId) count(follower, event);
    },
    [count],
  );

  /** Makes `follower` the one followed, in place of any other. */
  const replace = useCallback(
    (follower: Follower<E, S>) => {
      if (current.current) close(current.current);
      current.current = follower;
      setState({ jobId: follower.jobId, shown: follower.shown, ended: false });
    },
    [close],
  );

  const start = useCallback(
    async <A>(begin: () => Promise<A>, idOf: (answer: A) => number): Promise<JobStart<A>> => {
      const follower = newFollower<E, S>(latest.current.kind.initial, null);
      replace(follower);

      const failed = (error: unknown): JobStart<A> => {
        const left = follower.closed;
        close(follower);
        if (!left) {
          current.current = null;
          setState(idle(latest.current.kind.initial));
        }
        return { ok: false, error, left };
      };

      try {
        follower.unsubscribe = await latest.current.kind.subscribe((event) => receive(follower, event));
      } catch (error) {
        return failed(error);
      }
      // Left before the job was started: none is started that nobody follows.
      if (follower.closed) return failed(undefined);

      let answer: A;
      let jobId: number;
      try {
        answer = await begin();
        jobId = idOf(answer);
      } catch (error) {
        return failed(error);
      }
      follower.jobId = jobId;
      if (follower.closed) return { ok: true, answer, left: true };

      const job = latest.current.kind;
      for (const event of follower.early.splice(0)) {
        if (follower.ended) break;
        if (job.jobOf(event) === jobId) count(follower, event);
      }
      const endBeforeId = follower.endBeforeId;
      follower.endBeforeId = null;
      if (endBeforeId !== null) latest.current.handlers.onEnd?.(endBeforeId, jobId);
      draw(follower);
      return { ok: true, answer, left: false };
    },
    [close, count, draw, receive, replace],
  );

  const attach = useCallback(
    async (jobId: number): Promise<boolean> => {
      const follower = newFollower<E, S>(latest.current.kind.initial, jobId);
      replace(follower);
      try {
        const unsubscribe = await latest.current.kind.subscribe((event) => receive(follower, event));
        if (follower.closed || follower.ended) unsubscribe?.();
        else follower.unsubscribe = unsubscribe;
      } catch {
        // Not followed by events: whatever else the caller reads of the job still counts.
      }
      return !follower.closed;
    },
    [receive, replace],
  );

  const cancel = useCallback(() => {
    const follower = current.current;
    const send = latest.current.kind.cancel;
    if (!follower || follower.jobId === null || follower.ended || !send) return;
    send(follower.jobId).catch(() => undefined);
  }, []);

  const update = useCallback(
    (change: (shown: S) => S) => {
      const follower = current.current;
      if (!follower || follower.closed) return;
      follower.shown = change(follower.shown);
      draw(follower);
    },
    [draw],
  );

  const markEnded = useCallback(() => {
    const follower = current.current;
    if (!follower || follower.closed || follower.ended) return;
    follower.ended = true;
    follower.endBeforeId = null;
    endSubscription(follower);
    draw(follower);
  }, [draw]);

  const following = useCallback(() => {
    const follower = current.current;
    return () => follower !== null && current.current === follower && !follower.closed;
  }, []);

  const busy = useCallback(() => current.current !== null && !current.current.ended, []);

  const reset = useCallback(() => {
    if (current.current) close(current.current);
    current.current = null;
    setState(idle(latest.current.kind.initial));
  }, [close]);

  useEffect(
    () => () => {
      if (current.current) close(current.current);
    },
    [close],
  );

  return useMemo(
    () => ({ state, start, attach, cancel, update, markEnded, following, busy, reset }),
    [state, start, attach, cancel, update, markEnded, following, busy, reset],
  );
}

/**
 * Follows every event of one kind while `enabled`, for the component's life
 * (every job's: the caller tells them apart). A subscription the shell
 * confirms after the component went, or after it was disabled, is dropped at
 * once. `subscribe` should be a module constant: a new one subscribes again.
 */
export function useJobEvents<E>(subscribe: Subscribe<E>, onEvent: (event: E) => void, enabled = true): void {
  const handler = useRef(onEvent);
  handler.current = onEvent;
  useEffect(() => {
    if (!enabled) return;
    let active = true;
    let unsubscribe: Unsubscribe | null = null;
    subscribe((event) => {
      if (active) handler.current(event);
    }).then(
      (off) => {
        if (active) unsubscribe = off;
        else off?.();
      },
      () => undefined,
    );
    return () => {
      active = false;
      unsubscribe?.();
    };
  }, [subscribe, enabled]);
}

/**
 * The jobs of one kind that a worker of the back end carries out now (for
 * taking up a job the page did not start, or telling a stale row from a live
 * one); null when the back end cannot say.
 */
export async function liveJobIds(kind: keyof LiveJobs): Promise<number[] | null> {
  try {
    const jobs = await bridge.getLiveJobs();
    return Array.isArray(jobs?.[kind]) ? jobs[kind] : null;
  } catch {
    return null;
  }
}
