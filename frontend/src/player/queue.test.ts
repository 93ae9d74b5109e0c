import { describe, expect, it } from 'vitest';
import { formatTime } from './formatTime';
import {
  endedAction,
  makeShuffleOrder,
  nextIndex,
  nextRepeatMode,
  previousAction,
  type QueuePosition,
  type RepeatMode,
} from './queue';

/** A random source that answers the given numbers in turn. */
function sequence(...values: number[]) {
  let at = 0;
  return () => values[at++ % values.length];
}

describe('formatTime', () => {
  it.each([
    [0, '0:00'],
    [999, '0:00'],
    [59_999, '0:59'],
    [61_000, '1:01'],
    [3_725_000, '62:05'],
    [NaN, '0:00'],
    [Infinity, '0:00'],
    [-5_000, '0:00'],
  ])('%s ms reads %s', (ms, text) => {
    expect(formatTime(ms)).toBe(text);
  });
});

describe('makeShuffleOrder', () => {
  it('is empty for an empty queue', () => {
    expect(makeShuffleOrder(0, 0, sequence(0.5))).toEqual([]);
    expect(makeShuffleOrder(0, -1, sequence(0.5))).toEqual([]);
  });

  it.each([
    [-1, 0],
    [7, 4],
    [2, 2],
  ])('puts current %s (clamped to %s) first and every position once', (current, first) => {
    const order = makeShuffleOrder(5, current, Math.random);
    expect(order[0]).toBe(first);
    expect([...order].sort()).toEqual([0, 1, 2, 3, 4]);
  });

  it('draws j = floor(random * (i + 1)) from the last index down to 1', () => {
    // Rest without current 2: [0, 1, 3, 4].
    // i=3: j=floor(0.99*4)=3 -> no change; i=2: j=floor(0*3)=0 -> [3,1,0,4]; i=1: j=floor(0.5*2)=1 -> no change.
    expect(makeShuffleOrder(5, 2, sequence(0.99, 0, 0.5))).toEqual([2, 3, 1, 0, 4]);
    // Using i instead of i + 1 would draw j=floor(0.99*3)=2 at i=3 and swap.
    expect(makeShuffleOrder(3, 0, sequence(0.99, 0.99))).toEqual([0, 1, 2]);
    expect(makeShuffleOrder(3, 0, sequence(0, 0))).toEqual([0, 2, 1]);
  });

  it('asks the random source count - 2 times', () => {
    let draws = 0;
    makeShuffleOrder(6, 3, () => {
      draws += 1;
      return 0.3;
    });
    expect(draws).toBe(4);
  });
});

const q = (
  length: number,
  index: number,
  repeatMode: RepeatMode = 'off',
  shuffleOrder: number[] = [],
  shuffleOn = shuffleOrder.length > 0,
): QueuePosition => ({ length, index, repeatMode, shuffleOrder, shuffleOn });

describe('queue transitions', () => {
  // [case, queue, next, previous at 0 s, ended]
  const table: [string, QueuePosition, number | null, number | 'none', number | 'stop' | 'restart'][] = [
    ['empty queue', q(0, -1), null, 'none', 'stop'],
    ['middle of the queue', q(4, 1), 2, 0, 2],
    ['last entry, repeat off: next wraps, the end stops', q(4, 3), 0, 2, 'stop'],
    ['last entry, repeat all', q(4, 3, 'all'), 0, 2, 0],
    ['repeat one: next moves on, the end restarts', q(4, 1, 'one'), 2, 0, 'restart'],
    ['first entry: previous goes to the last', q(4, 0), 1, 3, 1],
    ['single track, repeat off', q(1, 0), 0, 0, 'stop'],
    ['shuffle, middle of the order', q(4, 3, 'off', [1, 3, 0, 2]), 0, 1, 0],
    ['shuffle, first of the order: previous to its last', q(4, 1, 'off', [1, 3, 0, 2]), 3, 2, 3],
    ['shuffle, last of the order, repeat off', q(4, 2, 'off', [1, 3, 0, 2]), 1, 0, 'stop'],
    ['shuffle, last of the order, repeat all reuses the order', q(4, 2, 'all', [1, 3, 0, 2]), 1, 0, 1],
    ['shuffle, index not in the order', q(4, 9, 'off', [1, 3, 0, 2]), 1, 2, 'stop'],
    ['shuffle on but no order: plain queue order', q(3, 1, 'off', [], true), 2, 0, 2],
  ];

  it.each(table)('%s', (_name, position, next, previous, ended) => {
    expect(nextIndex(position)).toBe(next);
    const prev = previousAction(position, 0);
    expect(prev.kind === 'play' ? prev.index : prev.kind).toBe(previous);
    const end = endedAction(position);
    expect(end.kind === 'play' ? end.index : end.kind).toBe(ended);
  });

  it.each([
    [3.5, 'restart'],
    [3.01, 'restart'],
    [3, 'play'],
    [0, 'play'],
  ])('previous at %s s: %s', (seconds, kind) => {
    expect(previousAction(q(3, 1), seconds).kind).toBe(kind);
  });

  it('cycles the repeat mode off, all, one, off', () => {
    expect(nextRepeatMode('off')).toBe('all');
    expect(nextRepeatMode(nextRepeatMode('off'))).toBe('one');
    expect(nextRepeatMode(nextRepeatMode(nextRepeatMode('off')))).toBe('off');
  });
});
