// The play queue's rules as pure functions, so every transition can be
// checked as one row of a table: shuffle order, the user's next and previous,
// and what the natural end of a track leads to.

export type RepeatMode = 'off' | 'all' | 'one';

/** A number in [0, 1), as Math.random gives. */
export type RandomSource = () => number;

/** What the queue rules read of the player. */
export interface QueuePosition {
  /** Length of the queue. */
  length: number;
  /** Position of the current track in the queue (-1 when none). */
  index: number;
  shuffleOn: boolean;
  /** Queue positions in play order; used only while shuffle is on and it is not empty. */
  shuffleOrder: readonly number[];
  repeatMode: RepeatMode;
}

/** Restarts the current track when "Previous track" is pressed later than this. */
export const RESTART_THRESHOLD_SECONDS = 3;

/**
 * A play order over `count` queue positions that starts with `current`
 * (clamped into the queue) followed by every other position shuffled
 * Fisher-Yates from the last index down to 1.
 */
export function makeShuffleOrder(count: number, current: number, random: RandomSource = Math.random): number[] {
  if (count <= 0) return [];
  const first = Math.min(Math.max(current, 0), count - 1);
  const rest: number[] = [];
  for (let position = 0; position < count; position += 1) if (position !== first) rest.push(position);
  for (let i = rest.length - 1; i >= 1; i -= 1) {
    const j = Math.floor(random() * (i + 1));
    [rest[i], rest[j]] = [rest[j], rest[i]];
  }
  return [first, ...rest];
}

function usesShuffle(q: QueuePosition): boolean {
  return q.shuffleOn && q.shuffleOrder.length > 0;
}

/** The user's "Next track": always wraps round, whatever the repeat mode. Null for an empty queue. */
export function nextIndex(q: QueuePosition): number | null {
  if (q.length === 0) return null;
  if (usesShuffle(q)) {
    const at = q.shuffleOrder.indexOf(q.index);
    return at >= 0 && at + 1 < q.shuffleOrder.length ? q.shuffleOrder[at + 1] : q.shuffleOrder[0];
  }
  return (q.index + 1) % q.length;
}

export type PreviousAction = { kind: 'restart' } | { kind: 'play'; index: number } | { kind: 'none' };

/**
 * The user's "Previous track" at `positionSeconds` into the current track:
 * later than 3 s it restarts the track, otherwise it steps back, from the
 * first entry (of the queue, or of the shuffle order) to the last.
 */
export function previousAction(q: QueuePosition, positionSeconds: number): PreviousAction {
  if (q.length === 0) return { kind: 'none' };
  if (positionSeconds > RESTART_THRESHOLD_SECONDS) return { kind: 'restart' };
  if (usesShuffle(q)) {
    const at = q.shuffleOrder.indexOf(q.index);
    const order = q.shuffleOrder;
    return { kind: 'play', index: at > 0 ? order[at - 1] : order[order.length - 1] };
  }
  return { kind: 'play', index: q.index - 1 >= 0 ? q.index - 1 : q.length - 1 };
}

export type EndedAction = { kind: 'restart' } | { kind: 'play'; index: number } | { kind: 'stop' };

/**
 * The natural end of the current track: repeat "one" plays it again; else
 * the next entry, and past the last one "all" wraps (reusing the same
 * shuffle order) while "off" stops with the track still current.
 */
export function endedAction(q: QueuePosition): EndedAction {
  if (q.repeatMode === 'one') return { kind: 'restart' };
  if (q.length === 0) return { kind: 'stop' };
  if (usesShuffle(q)) {
    const at = q.shuffleOrder.indexOf(q.index);
    if (at >= 0 && at + 1 < q.shuffleOrder.length) return { kind: 'play', index: q.shuffleOrder[at + 1] };
    return q.repeatMode === 'all' ? { kind: 'play', index: q.shuffleOrder[0] } : { kind: 'stop' };
  }
  if (q.index + 1 < q.length) return { kind: 'play', index: q.index + 1 };
  return q.repeatMode === 'all' ? { kind: 'play', index: 0 } : { kind: 'stop' };
}

export function nextRepeatMode(mode: RepeatMode): RepeatMode {
  return mode === 'off' ? 'all' : mode === 'all' ? 'one' : 'off';
}
