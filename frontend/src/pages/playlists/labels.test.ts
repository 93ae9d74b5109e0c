import { describe, expect, it } from 'vitest';
import type { Track } from '../../bridge/types';
import { parseOpenParam, playlistLine } from './labels';

const ms = (minutes: number, seconds = 0) => (minutes * 60 + seconds) * 1000;
const lengths = (...values: (number | undefined)[]) =>
  values.map((duration_ms) => ({ duration_ms }) as Pick<Track, 'duration_ms'>);

describe('playlist line', () => {
  it.each([
    ['61 minutes over 3 tracks', lengths(ms(20), ms(20), ms(21)), '3 tracks · 1h 1m'],
    ['59 min 59 s', lengths(ms(30), ms(29, 59)), '2 tracks · 59 min'],
    ['exactly an hour', lengths(ms(60)), '1 tracks · 1h 0m'],
    ['two hours five', lengths(ms(100), ms(25, 30)), '2 tracks · 2h 5m'],
    ['missing durations count 0', lengths(undefined, ms(42), undefined), '3 tracks · 42 min'],
    ['under a minute', lengths(ms(0, 59)), '1 tracks · 0 min'],
    ['no tracks', [], '0 tracks'],
  ])('%s', (_name, tracks, line) => {
    expect(playlistLine(tracks)).toBe(line);
  });
});

describe('open parameter', () => {
  it.each([
    ['7', 7],
    ['99', 99],
    [null, null],
    ['', null],
    ['abc', null],
    ['7.5', null],
  ])('%j → %j', (value, id) => {
    expect(parseOpenParam(value)).toBe(id);
  });
});
