// What the art-fix dialog and the review derive from the job's records:
// the figures of a progress, the stored progress text, and the candidates of
// a review item. Everything read from a record is checked, never trusted.
import type { ArtFixCandidate, ArtFixJobOptions, ArtFixProgress } from '../../bridge/types';

export const ENDED_PHASES = ['completed', 'cancelled', 'failed'] as const;

export const DEFAULT_OPTIONS: Readonly<ArtFixJobOptions> = Object.freeze({
  fix_albums: true,
  fix_artists: true,
  only_replace_missing: true,
  ask_when_uncertain: true,
  replace_low_res: false,
  limit_network: false,
});

export function isEndedPhase(phase: string | null | undefined): boolean {
  return (ENDED_PHASES as readonly string[]).includes(phase ?? '');
}

/** Seven zero counters, no current item, and the given phase. */
export function zeroProgress(phase: string): ArtFixProgress {
  return {
    total_albums: 0,
    total_artists: 0,
    processed: 0,
    fixed: 0,
    skipped: 0,
    needs_review: 0,
    failed: 0,
    current_item: null,
    phase,
    error: null,
  };
}

const count = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/** A progress whose counters are numbers (a missing or odd value counts 0). */
export function normaliseProgress(value: unknown, fallbackPhase: string): ArtFixProgress | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const raw = value as Record<string, unknown>;
  return {
    total_albums: count(raw.total_albums),
    total_artists: count(raw.total_artists),
    processed: count(raw.processed),
    fixed: count(raw.fixed),
    skipped: count(raw.skipped),
    needs_review: count(raw.needs_review),
    failed: count(raw.failed),
    current_item: typeof raw.current_item === 'string' ? raw.current_item : null,
    phase: typeof raw.phase === 'string' ? raw.phase : fallbackPhase,
    error: typeof raw.error === 'string' && raw.error !== '' ? raw.error : null,
  };
}

/** The job's stored progress text, or null when it is empty or does not read as a progress. */
export function readProgressJson(text: unknown): ArtFixProgress | null {
  if (typeof text !== 'string' || text === '') return null;
  try {
    return normaliseProgress(JSON.parse(text), '');
  } catch {
    return null;
  }
}

export interface ProgressFigures {
  running: boolean;
  ended: boolean;
  total: number;
  percent: number;
  /** The job ended "completed" having found nothing to work on. */
  nothingToFix: boolean;
}

export function progressFigures(progress: ArtFixProgress | null): ProgressFigures {
  if (!progress) return { running: false, ended: false, total: 0, percent: 0, nothingToFix: false };
  const ended = isEndedPhase(progress.phase);
  const total = count(progress.total_albums) + count(progress.total_artists);
  const processed = count(progress.processed);
  // Only a completed job can have had nothing to do: a cancelled or failed one may have stopped before counting.
  const nothingToFix = progress.phase === 'completed' && total === 0 && processed === 0;
  let percent = total > 0 ? Math.round((processed / total) * 100) : 0;
  if (progress.phase === 'completed' && total === 0) percent = 100;
  return { running: !ended, ended, total, percent, nothingToFix };
}

/** The line under the dialog's title. */
export function progressHeadline(progress: ArtFixProgress, figures: ProgressFigures): string {
  if (figures.nothingToFix) return 'Nothing to fix';
  if (progress.phase === 'completed') return 'Complete';
  if (progress.phase === 'cancelled') return 'Cancelled';
  if (progress.phase === 'failed') return 'Failed';
  return `Processing ${progress.phase}...`;
}

/**
 * The candidates of a review item: its candidate text read as a JSON list,
 * keeping the elements that carry an id, a name and a score. Null, text that
 * is not JSON, or JSON that is no list give none.
 */
export function parseCandidates(text: string | null | undefined): ArtFixCandidate[] {
  if (typeof text !== 'string' || text === '') return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const candidates: ArtFixCandidate[] = [];
  for (const element of value) {
    if (element === null || typeof element !== 'object') continue;
    const raw = element as Record<string, unknown>;
    if (typeof raw.mbid !== 'string' || raw.mbid === '' || typeof raw.name !== 'string') continue;
    if (typeof raw.score !== 'number' || !Number.isFinite(raw.score)) continue;
    candidates.push({
      mbid: raw.mbid,
      name: raw.name,
      disambiguation: typeof raw.disambiguation === 'string' && raw.disambiguation !== '' ? raw.disambiguation : null,
      score: raw.score,
      image_url: typeof raw.image_url === 'string' && raw.image_url !== '' ? raw.image_url : null,
    });
  }
  return candidates;
}

/** "1 item", "2 items": the word with "s" unless the number is 1. */
export function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? '' : 's'}`;
}
