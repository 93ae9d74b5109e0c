import { describe, expect, it } from 'vitest';
import { albumHasArt, albumLine, albumViewLine, artistHasImage } from './labels';

describe('album lines', () => {
  it.each([
    [1999, 12, 'Artist A · 1999', 'Artist A · 1999 · 12 tracks'],
    [null, 12, 'Artist A', 'Artist A · 12 tracks'],
    [0, 12, 'Artist A', 'Artist A · 12 tracks'],
    [2001, 1, 'Artist A · 2001', 'Artist A · 2001 · 1 tracks'],
  ])('year %j, %i tracks', (year, count, card, view) => {
    const album = { album_artist: 'Artist A', year };
    expect(albumLine(album)).toBe(card);
    expect(albumViewLine(album, count)).toBe(view);
  });
});

describe('"Remove" offered', () => {
  it.each([
    ['none', false],
    ['folder', true],
    ['embedded', true],
    ['manual', true],
    ['online:caa', true],
  ])('album art %s → %s', (source, offered) => {
    expect(albumHasArt({ art_source: source })).toBe(offered);
  });

  it.each([
    [null, false],
    ['', false],
    ['none', false],
    ['manual', true],
    ['online', true],
  ])('artist image %j → %s', (source, offered) => {
    expect(artistHasImage({ image_source: source })).toBe(offered);
  });
});
