// The art-fix dialog: the job's options, then its progress with pause,
// resume and cancel, until the job ends or the dialog closes.
//
// The dialog subscribes to "art-fix-progress" before it starts the job (the
// first events may come before the start's answer) and polls the job's
// status every 2000 ms from that answer until the status has ended. The
// finish step (the page reloads its lists; the review opens when items wait
// for it) runs once per start, whichever of event and poll sees the end
// first. Closing ends the subscription and the poll and forgets the job,
// which goes on in the back end. The dialog never traps the user: a failed
// start returns to the options, a job the poll cannot find any more ends as
// "Failed", and a minute without news lets the user close it.
//
// Opened with a running job's id (the page was left during the job and is
// open again), the dialog follows that job the same way from its stored
// progress on, with its pause, resume and cancel.
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { AlertCircle, CheckCircle2, ChevronDown, ChevronRight, SkipForward, Wand2, X, XCircle } from 'lucide-react';
import { bridge } from '../../bridge/bridge';
import type { ArtFixJob, ArtFixJobOptions, ArtFixProgress } from '../../bridge/types';
import { useJobRun, type JobKind } from '../../jobs/useJobRun';
import { ModalOverlay } from '../../shell/ModalOverlay';
import {
  DEFAULT_OPTIONS,
  isEndedPhase,
  normaliseProgress,
  plural,
  progressFigures,
  progressHeadline,
  readProgressJson,
  zeroProgress,
} from './artFix';
import { Banner } from '../../ui/Banner';
import { ProgressBar } from '../../ui/ProgressBar';
import { Switch } from '../../ui/Switch';
import './missing-art.css';

export const POLL_INTERVAL_MS = 2000;
/** Without any news for this long (and not paused), the dialog may be closed although the job runs. */
export const QUIET_CLOSE_MS = 60_000;
/** Failed status polls in a row after which the job counts as failed. */
export const FAILED_POLLS_LIMIT = 3;
export const JOB_NOT_FOUND = 'Job not found';

export interface ArtFixModalProps {
  isOpen: boolean;
  /** The page closes the dialog. */
  onClose: () => void;
  /** The job ended: the page reloads its lists. */
  onComplete: () => void;
  /** The job left items for review: the page shows the review of this job. */
  onReviewReady: (jobId: number) => void;
  /** A job that runs already: the dialog opens on its progress and follows it. */
  followJobId?: number | null;
}

type OptionKey = keyof ArtFixJobOptions;

const MAIN_OPTIONS: [OptionKey, string][] = [
  ['fix_albums', 'Fix Album Art'],
  ['fix_artists', 'Fix Artist Images'],
  ['only_replace_missing', 'Only replace missing'],
  ['ask_when_uncertain', 'Ask when uncertain'],
];
const ADVANCED_OPTIONS: [OptionKey, string][] = [
  ['replace_low_res', 'Replace low-res art'],
  ['limit_network', 'Limit network usage'],
];

const ART_FIX_JOB: JobKind<ArtFixProgress, ArtFixProgress> = {
  subscribe: (handler) => bridge.onArtFixProgress(handler),
  // Checked, never trusted: odd counters count 0, a payload that is no object is dropped.
  read: (payload) => normaliseProgress(payload, ''),
  jobOf: () => null, // one art fix runs at a time; its events do not name it
  ends: (progress) => isEndedPhase(progress.phase),
  initial: zeroProgress('starting'),
  fold: (_shown, progress) => progress,
  cancel: (id) => bridge.cancelArtFix(id),
};

function errorText(error: unknown): string {
  if (typeof error === 'string' && error !== '') return error;
  if (error instanceof Error && error.message) return error.message;
  return 'Failed to start the art fix';
}

export function ArtFixModal({ isOpen, onClose, onComplete, onReviewReady, followJobId = null }: ArtFixModalProps) {
  const titleId = useId();
  const dialogRef = useRef<HTMLDivElement>(null);
  const [view, setView] = useState<'options' | 'progress'>('options');
  const [options, setOptions] = useState<ArtFixJobOptions>(() => ({ ...DEFAULT_OPTIONS }));
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [job, setJob] = useState<ArtFixJob | null>(null);
  const [paused, setPaused] = useState(false);
  const [subscribing, setSubscribing] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);
  const [quiet, setQuiet] = useState(false);

  // Kept across redraws.
  const pollTimer = useRef<number | null>(null);
  const pollInFlight = useRef(false);
  const failedPolls = useRef(0);
  const lastPolled = useRef<string | null>(null);
  const quietTimer = useRef<number | null>(null);
  const finished = useRef(false);
  const pausedNow = useRef(false);
  const startPending = useRef(false);
  const latest = useRef({ onComplete, onReviewReady, options });
  latest.current = { onComplete, onReviewReady, options };

  const stopPoll = useCallback(() => {
    if (pollTimer.current !== null) window.clearInterval(pollTimer.current);
    pollTimer.current = null;
  }, []);

  const stopQuietTimer = useCallback(() => {
    if (quietTimer.current !== null) window.clearTimeout(quietTimer.current);
    quietTimer.current = null;
  }, []);

  /** Something new arrived: the quiet time starts again (not while paused). */
  const noteNews = useCallback(() => {
    stopQuietTimer();
    if (pausedNow.current) return;
    quietTimer.current = window.setTimeout(() => {
      quietTimer.current = null;
      setQuiet(true);
    }, QUIET_CLOSE_MS);
  }, [stopQuietTimer]);

  const finish = useCallback(
    (ended: ArtFixProgress, id: number) => {
      if (finished.current) return;
      finished.current = true;
      stopQuietTimer();
      latest.current.onComplete();
      if (ended.needs_review > 0) latest.current.onReviewReady(id);
    },
    [stopQuietTimer],
  );

  // The job's events: each one drawn as it comes, its end once the job's id is known.
  const artFix = useJobRun(ART_FIX_JOB, {
    onEvent: (next) => {
      if (!isEndedPhase(next.phase)) noteNews();
    },
    onEnd: finish,
  });
  const { start: startJob, attach, update, markEnded, following, reset: forgetJob, cancel: cancelJob } = artFix;
  const { shown: progress, jobId } = artFix.state;

  /** Ends everything this run follows; late answers and events are dropped from now on. */
  const stopFollowing = useCallback(() => {
    forgetJob();
    stopPoll();
    stopQuietTimer();
    pausedNow.current = false;
  }, [forgetJob, stopPoll, stopQuietTimer]);

  useEffect(() => stopFollowing, [stopFollowing]);

  /** The job has ended as `status` by the poll's reading; `stored` is its stored progress, if readable. */
  const endByPoll = useCallback(
    (status: string, stored: ArtFixProgress | null, id: number) => {
      stopPoll();
      markEnded();
      if (stored) {
        const shown = { ...stored, phase: status };
        update(() => shown);
        finish(shown, id);
      } else {
        update((current) => ({ ...current, phase: status }));
        finish(zeroProgress(status), id);
      }
    },
    [finish, markEnded, stopPoll, update],
  );

  const poll = useCallback(
    (id: number, still: () => boolean) => {
      if (pollInFlight.current) return;
      pollInFlight.current = true;
      bridge
        .getArtFixStatus(id)
        .then(
          (answer) => {
            if (!still() || pollTimer.current === null) return;
            failedPolls.current = 0;
            const status = typeof answer?.status === 'string' ? answer.status : '';
            const reading = `${status}\n${String(answer?.progress_json)}`;
            if (reading !== lastPolled.current) {
              lastPolled.current = reading;
              if (!finished.current) noteNews();
            }
            if (isEndedPhase(status)) endByPoll(status, readProgressJson(answer?.progress_json), id);
          },
          (error) => {
            if (!still() || pollTimer.current === null) return;
            failedPolls.current += 1;
            if (error === JOB_NOT_FOUND || failedPolls.current >= FAILED_POLLS_LIMIT) endByPoll('failed', null, id);
          },
        )
        .finally(() => {
          pollInFlight.current = false;
        });
    },
    [endByPoll, noteNews],
  );

  const startPolling = useCallback(
    (id: number) => {
      const still = following();
      pollTimer.current = window.setInterval(() => poll(id, still), POLL_INTERVAL_MS);
    },
    [following, poll],
  );

  /** A run of the dialog begins: a start or a take-up. */
  const beginRun = useCallback(() => {
    finished.current = false;
    failedPolls.current = 0;
    lastPolled.current = null;
    setStartError(null);
  }, []);

  const start = useCallback(async () => {
    // A ref, not the drawn state: a second click before the redraw starts nothing.
    if (startPending.current || view !== 'options') return;
    startPending.current = true;
    beginRun();
    setSubscribing(true);

    const started = await startJob(
      async () => {
        // Subscribed: the dialog turns to the progress, then asks for the job.
        startPending.current = false;
        setSubscribing(false);
        setView('progress');
        setPaused(false);
        setQuiet(false);
        noteNews();
        const answer = await bridge.startArtFix({ ...latest.current.options });
        if (typeof answer?.id !== 'number') throw 'The art fix gave no job';
        return answer;
      },
      (answer) => answer.id,
    );
    if (started.left) return; // closed meanwhile
    if (!started.ok) {
      startPending.current = false;
      stopFollowing();
      setSubscribing(false);
      setView('options');
      setStartError(errorText(started.error));
      return;
    }
    setJob(started.answer);
    startPolling(started.answer.id);
  }, [beginRun, noteNews, startJob, startPolling, stopFollowing, view]);

  // Takes up a running job: the same subscription and poll as a start, from
  // the job's stored progress on.
  const follow = useCallback(
    async (id: number) => {
      if (startPending.current) return;
      startPending.current = true;
      beginRun();
      setView('progress');
      setQuiet(false);
      // A failed subscription leaves the job to the poll alone.
      const followed = await attach(id);
      startPending.current = false;
      if (!followed) return;
      noteNews();
      const still = following();
      try {
        const answer = await bridge.getArtFixStatus(id);
        if (!still()) return;
        setJob(answer);
        const stored = readProgressJson(answer?.progress_json);
        const status = typeof answer?.status === 'string' ? answer.status : '';
        if (isEndedPhase(status)) {
          endByPoll(status, stored, id);
          return;
        }
        // An event may have drawn a newer figure meanwhile.
        if (stored) update((current) => (current.phase !== 'starting' ? current : stored));
        pausedNow.current = status === 'paused';
        setPaused(pausedNow.current);
      } catch {
        // The poll tries again.
      }
      if (!still() || finished.current) return;
      startPolling(id);
    },
    [attach, beginRun, endByPoll, following, noteNews, startPolling, update],
  );

  useEffect(() => {
    if (isOpen && followJobId !== null) void follow(followJobId);
  }, [isOpen, followJobId, follow]);

  const reset = useCallback(() => {
    stopFollowing();
    startPending.current = false;
    finished.current = false;
    setView('options');
    setJob(null);
    setPaused(false);
    setSubscribing(false);
    setStartError(null);
    setQuiet(false);
  }, [stopFollowing]);

  const close = useCallback(() => {
    reset();
    onClose();
  }, [onClose, reset]);

  // Closed from outside: the same clean-up.
  useEffect(() => {
    if (!isOpen) reset();
  }, [isOpen, reset]);

  // Keyboard users start inside the dialog, and again when it turns to the progress.
  useEffect(() => {
    if (isOpen) dialogRef.current?.focus();
  }, [isOpen, view]);

  const figures = progressFigures(view === 'progress' ? progress : null);
  const closable = view === 'options' || !figures.running || quiet;

  const control = (action: 'pause' | 'resume' | 'cancel') => {
    if (jobId === null) return;
    if (action === 'cancel') {
      cancelJob(); // the job reports its end itself
      return;
    }
    const still = following();
    const call = action === 'pause' ? bridge.pauseArtFix(jobId) : bridge.resumeArtFix(jobId);
    call.then(
      () => {
        if (!still()) return;
        pausedNow.current = action === 'pause';
        setPaused(pausedNow.current);
        if (pausedNow.current) stopQuietTimer();
        else noteNews();
      },
      () => undefined,
    );
  };

  if (!isOpen) return null;

  const toggle = (key: OptionKey) => setOptions((current) => ({ ...current, [key]: !current[key] }));
  const canStart = (options.fix_albums || options.fix_artists) && !subscribing;

  return (
    <ModalOverlay onDismiss={close} dismissable={closable}>
      <div
        ref={dialogRef}
        className="modal art-fix-modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
      >
        {closable && (
          <button type="button" className="modal-close icon-button" aria-label="Close" onClick={close}>
            <X size={18} aria-hidden="true" />
          </button>
        )}
        {view === 'options' ? (
          <>
            <div className="modal-header">
              <span className="modal-header-icon" aria-hidden="true">
                <Wand2 size={22} />
              </span>
              <div>
                <h2 id={titleId}>Fix All Missing Art</h2>
                <p className="modal-subtitle">Automatically find and apply artwork for your library</p>
              </div>
            </div>
            <div className="art-fix-options">
              {MAIN_OPTIONS.map(([key, label]) => (
                <OptionSwitch key={key} label={label} on={options[key]} onToggle={() => toggle(key)} />
              ))}
            </div>
            <p className="art-fix-note">Online sources used only if local art is not found</p>
            <button
              type="button"
              className="btn-link art-fix-advanced-toggle"
              aria-expanded={advancedOpen}
              onClick={() => setAdvancedOpen((open) => !open)}
            >
              {advancedOpen ? (
                <ChevronDown size={14} aria-hidden="true" />
              ) : (
                <ChevronRight size={14} aria-hidden="true" />
              )}
              Advanced
            </button>
            {advancedOpen && (
              <div className="art-fix-options">
                {ADVANCED_OPTIONS.map(([key, label]) => (
                  <OptionSwitch key={key} label={label} on={options[key]} onToggle={() => toggle(key)} />
                ))}
              </div>
            )}
            {startError !== null && (
              <Banner tone="error" icon={XCircle}>
                {startError}
              </Banner>
            )}
            <div className="modal-actions">
              <button type="button" className="btn btn-secondary" onClick={close}>
                Cancel
              </button>
              <button type="button" className="btn btn-primary" disabled={!canStart} onClick={() => void start()}>
                <Wand2 size={16} aria-hidden="true" />
                Start
              </button>
            </div>
          </>
        ) : (
          progress && (
            <ProgressView
              titleId={titleId}
              progress={progress}
              jobKnown={job !== null}
              paused={paused}
              onPause={() => control('pause')}
              onResume={() => control('resume')}
              onCancel={() => control('cancel')}
              onReview={() => jobId !== null && latest.current.onReviewReady(jobId)}
              onDone={close}
            />
          )
        )}
      </div>
    </ModalOverlay>
  );
}

function OptionSwitch({ label, on, onToggle }: { label: string; on: boolean; onToggle: () => void }) {
  return (
    <div className="art-fix-option">
      <span>{label}</span>
      <Switch label={label} on={on} onToggle={onToggle} />
    </div>
  );
}

interface ProgressViewProps {
  titleId: string;
  progress: ArtFixProgress;
  jobKnown: boolean;
  paused: boolean;
  onPause: () => void;
  onResume: () => void;
  onCancel: () => void;
  onReview: () => void;
  onDone: () => void;
}

function ProgressView({
  titleId,
  progress,
  jobKnown,
  paused,
  onPause,
  onResume,
  onCancel,
  onReview,
  onDone,
}: ProgressViewProps) {
  const figures = progressFigures(progress);
  return (
    <>
      <div className="modal-header">
        <span className="modal-header-icon" aria-hidden="true">
          <Wand2 size={22} />
        </span>
        <div>
          <h2 id={titleId}>Fixing Artwork</h2>
          <p className="modal-subtitle" role="status">
            {progressHeadline(progress, figures)}
          </p>
        </div>
      </div>
      <div className="art-fix-bar-row">
        <ProgressBar label="Art fix progress" value={figures.percent} />
        <span className="art-fix-percent">{figures.percent}%</span>
      </div>
      {progress.phase === 'failed' && progress.error && (
        <Banner tone="error" icon={XCircle}>
          {progress.error}
        </Banner>
      )}
      {figures.nothingToFix ? (
        <p className="art-fix-nothing">
          <CheckCircle2 size={20} aria-hidden="true" />
          All artwork in your library is already up to date.
        </p>
      ) : (
        <>
          {figures.running && progress.current_item && (
            <p className="art-fix-current" dir="auto" title={progress.current_item}>
              {progress.current_item}
            </p>
          )}
          <ul className="art-fix-counters" aria-label="Results">
            <li>
              <CheckCircle2 size={16} aria-hidden="true" />
              {progress.fixed} fixed
            </li>
            <li>
              <SkipForward size={16} aria-hidden="true" />
              {progress.skipped} skipped
            </li>
            <li>
              <AlertCircle size={16} aria-hidden="true" />
              {progress.needs_review} review
            </li>
            <li>
              <XCircle size={16} aria-hidden="true" />
              {progress.failed} failed
            </li>
          </ul>
        </>
      )}
      <div className="modal-actions">
        {figures.running && (
          <>
            <button
              type="button"
              className="btn btn-secondary"
              disabled={!jobKnown}
              onClick={paused ? onResume : onPause}
            >
              {paused ? 'Resume' : 'Pause'}
            </button>
            <button type="button" className="btn btn-danger" disabled={!jobKnown} onClick={onCancel}>
              Cancel
            </button>
          </>
        )}
        {!figures.running && progress.needs_review > 0 && jobKnown && (
          <button type="button" className="btn btn-secondary" onClick={onReview}>
            Review {plural(progress.needs_review, 'item')}
          </button>
        )}
        {!figures.running && (
          <button type="button" className="btn btn-primary" onClick={onDone}>
            Done
          </button>
        )}
      </div>
    </>
  );
}
