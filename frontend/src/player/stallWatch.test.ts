import { describe, expect, it } from 'vitest';
import { StallWatch, type StallRemedy, type WatchedAudio } from './stallWatch';

const playing = (currentTime: number, more: Partial<WatchedAudio> = {}): WatchedAudio => ({
  src: 'http://127.0.0.1:1/a.flac',
  currentTime,
  paused: false,
  ended: false,
  ...more,
});

// Feeds one look per second and answers what the watch said at each.
function run(looks: WatchedAudio[]): (StallRemedy | null)[] {
  const watch = new StallWatch({ stallMs: 3000, maxAttempts: 3 });
  watch.reset(0);
  return looks.map((audio, second) => watch.check(audio, (second + 1) * 1000));
}

describe('stall watch', () => {
  it.each<[string, WatchedAudio[], (StallRemedy | null)[]]>([
    [
      'a moving track needs nothing',
      [0.2, 1.2, 2.2, 3.2, 4.2, 5.2].map((t) => playing(t)),
      [null, null, null, null, null, null],
    ],
    [
      'stuck: a nudge, then reloads, then it gives up',
      Array.from({ length: 14 }, () => playing(0.01)),
      [null, null, null, 'nudge', null, null, 'reload', null, null, 'reload', null, null, null, null],
    ],
    [
      'paused, ended or without a source is never a stall',
      [
        playing(1, { paused: true }),
        playing(1, { paused: true }),
        playing(1, { ended: true }),
        playing(1, { ended: true }),
        playing(1, { src: '' }),
        playing(1, { src: '' }),
      ],
      [null, null, null, null, null, null],
    ],
    [
      'playing on past the stall ends the count: a later stall is nudged again',
      [
        ...Array.from({ length: 4 }, () => playing(0.01)),
        playing(0.5),
        ...Array.from({ length: 4 }, () => playing(0.9)),
      ],
      [null, null, null, 'nudge', null, null, null, null, 'nudge'],
    ],
    [
      'a reload that loads back to where it stood is no cure',
      [...Array.from({ length: 7 }, () => playing(2)), playing(0), playing(2), playing(2), playing(2), playing(2)],
      [null, null, null, 'nudge', null, null, 'reload', null, null, null, null, 'reload'],
    ],
  ])('%s', (_name, looks, expected) => {
    expect(run(looks)).toEqual(expected);
  });
});
