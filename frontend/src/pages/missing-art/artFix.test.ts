import { describe, expect, it } from 'vitest';
import type { ArtFixProgress } from '../../bridge/types';
import { parseCandidates, progressFigures, progressHeadline, readProgressJson, zeroProgress } from './artFix';

const progress = (over: Partial<ArtFixProgress>): ArtFixProgress => ({ ...zeroProgress('albums'), ...over });

describe('progress figures and headline', () => {
  it.each([
    [progress({ phase: 'completed' }), 'Nothing to fix', 100, false],
    [progress({ phase: 'cancelled' }), 'Cancelled', 0, false],
    [progress({ phase: 'failed' }), 'Failed', 0, false],
    [progress({ phase: 'completed', total_albums: 3, processed: 3 }), 'Complete', 100, false],
    [progress({ phase: 'cancelled', total_albums: 4, total_artists: 4, processed: 3 }), 'Cancelled', 38, false],
    [progress({ phase: 'albums', total_albums: 3, processed: 1 }), 'Processing albums...', 33, true],
    [progress({ phase: 'artists', total_artists: 2, processed: 1 }), 'Processing artists...', 50, true],
    [progress({ phase: 'starting' }), 'Processing starting...', 0, true],
  ])('%# reads %s at %d %%', (shown, headline, percent, running) => {
    const figures = progressFigures(shown);
    expect(progressHeadline(shown, figures)).toBe(headline);
    expect(figures.percent).toBe(percent);
    expect(figures.running).toBe(running);
    expect(figures.ended).toBe(!running);
  });
});

describe('readProgressJson', () => {
  it.each([
    [null, null],
    ['', null],
    ['not json', null],
    ['[1,2]', null],
    ['"text"', null],
  ])('%j reads as nothing', (text, expected) => {
    expect(readProgressJson(text)).toBe(expected);
  });

  it('reads counters and counts missing ones as 0', () => {
    expect(
      readProgressJson('{"total_albums":2,"processed":"x","fixed":1,"current_item":"A - B","phase":"albums"}'),
    ).toEqual({
      ...zeroProgress('albums'),
      total_albums: 2,
      fixed: 1,
      current_item: 'A - B',
    });
  });

  it('reads the reason of a failed job, and nothing else as one', () => {
    expect(readProgressJson('{"phase":"failed","error":"Could not reach the online services: x"}')?.error).toBe(
      'Could not reach the online services: x',
    );
    expect(readProgressJson('{"phase":"failed","error":42}')?.error).toBeNull();
    expect(readProgressJson('{"phase":"completed"}')?.error).toBeNull();
  });
});

describe('parseCandidates', () => {
  const good = { mbid: 'm1', name: 'Alba', disambiguation: 'band', score: 72, image_url: null };
  it.each([
    [null, 0],
    ['', 0],
    ['x', 0],
    ['{}', 0],
    ['5', 0],
    ['[null, 3, "a"]', 0],
    [JSON.stringify([{ ...good, name: undefined }]), 0],
    [JSON.stringify([{ ...good, mbid: 7 }]), 0],
    [JSON.stringify([{ ...good, score: 'high' }]), 0],
    [JSON.stringify([good, { mbid: 'm2' }, { ...good, mbid: 'm3' }]), 2],
  ])('%j gives %d candidates', (text, count) => {
    expect(parseCandidates(text)).toHaveLength(count);
  });

  it('keeps the fields and turns a missing disambiguation or picture into null', () => {
    expect(parseCandidates(JSON.stringify([{ mbid: 'm', name: 'N', score: 40 }]))).toEqual([
      { mbid: 'm', name: 'N', disambiguation: null, score: 40, image_url: null },
    ]);
  });
});
