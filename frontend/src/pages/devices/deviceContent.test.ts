import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DeviceTrackEntry } from '../../bridge/types';
import { makeEntry } from '../../test/device-content';
import { makeAlbum } from '../../test/library';
import {
  SEARCH_SLICE,
  albumFinder,
  entryTitle,
  filterEntries,
  flattenGroups,
  groupEntries,
  lastSyncedDate,
  makeSearchable,
  prepareSearchable,
  searchableOf,
} from './deviceContent';

const entries: DeviceTrackEntry[] = [
  makeEntry('one.flac', { title: 'Morning Song', artist: 'Alba', album: 'Dawn' }),
  makeEntry('two.flac', {
    title: 'Night X',
    artist: 'Corvid',
    album: 'Dusk',
    dest_path: '/media/pocket/Music/Corvid/Evening Folder/two.flac',
  }),
  makeEntry('gone.mp3', { title: null, artist: null, album: null, dest_path: '/media/pocket/Music/Lost/gone.mp3' }),
];

describe('device content search', () => {
  const searchable = makeSearchable(entries);
  const titles = (search: string) => filterEntries(searchable, search).map(entryTitle);

  it.each([
    ['', ['Morning Song', 'Night X', 'gone.mp3']],
    ['   ', ['Morning Song', 'Night X', 'gone.mp3']],
    ['morning', ['Morning Song']], // title, any case
    ['CORVID', ['Night X']], // artist
    ['dawn', ['Morning Song']], // album
    ['evening folder', ['Night X']], // a folder name of the destination
    ['lost/', ['gone.mp3']], // an entry without tags is found by its path
    [' x', ['Night X']], // blanks are part of the text as typed
    ['night  x', []],
    ['zzz', []],
  ])('%j shows %j', (search, expected) => {
    expect(titles(search)).toEqual(expected);
  });
});

describe('device content search fields made ahead', () => {
  afterEach(() => vi.useRealTimers());
  const many = Array.from({ length: SEARCH_SLICE * 2 + 5 }, (_, i) =>
    makeEntry(`${i}.flac`, { title: i % 7 === 0 ? `Seven ${i}` : `Other ${i}`, dest_path: `/d/${i}.flac` }),
  );

  it('a slice per task in the background, each entry once, the rest at the first search', () => {
    vi.useFakeTimers();
    const stop = prepareSearchable(many);
    vi.advanceTimersToNextTimer();
    expect(vi.getTimerCount()).toBe(1);
    stop();
    expect(vi.getTimerCount()).toBe(0);
    const whole = searchableOf(many);
    expect(whole).toEqual(makeSearchable(many));
    expect(searchableOf(many)).toBe(whole);
    expect(filterEntries(whole, 'seven')).toEqual(many.filter((_, i) => i % 7 === 0));
  });

  it('prepares the whole list when left to run', () => {
    vi.useFakeTimers();
    prepareSearchable(many);
    vi.runAllTimers();
    const whole = searchableOf(many);
    expect(whole.map((item) => item.entry)).toEqual(many);
    expect(whole).toEqual(makeSearchable(many));
  });
});

describe('device content groups', () => {
  const group = (artist: string | null, album: string | null, file: string, size = 100) =>
    makeEntry(file, { artist, album, file_size: size, dest_path: `/d/${file}` });

  it('groups by the pair, unknown for null and empty, in order of first appearance', () => {
    const groups = groupEntries([
      group('A/B', 'C', '1', 10),
      group('A', 'B/C', '2', 20),
      group(null, null, '3', 30),
      group('A/B', 'C', '4', 40),
      group('', '', '5', 50),
      group('A', null, '6', 60),
    ]);
    expect(groups.map((g) => [g.artist, g.album, g.entries.map((e) => e.dest_path), g.bytes])).toEqual([
      ['A/B', 'C', ['/d/1', '/d/4'], 50],
      ['A', 'B/C', ['/d/2'], 20],
      ['Unknown Artist', 'Unknown Album', ['/d/3', '/d/5'], 80],
      ['A', 'Unknown Album', ['/d/6'], 60],
    ]);
  });

  it('flattens groups into header and entry rows in order', () => {
    const rows = flattenGroups(groupEntries([group('A', 'X', '1'), group('B', 'Y', '2'), group('A', 'X', '3')]));
    expect(rows.map((row) => (row.kind === 'group' ? `[${row.group.album}]` : row.entry.dest_path))).toEqual([
      '[X]',
      '/d/1',
      '/d/3',
      '[Y]',
      '/d/2',
    ]);
  });
});

describe('entryTitle and lastSyncedDate', () => {
  it.each([
    ['Song', '/r/Music/A/B/01 Song.flac', 'Song'],
    [null, '/r/Music/A/B/01 Song.flac', '01 Song.flac'],
    ['', '/r/Music/A/B/02 Other.mp3', '02 Other.mp3'],
  ])('title %j at %s reads %s', (title, dest_path, expected) => {
    expect(entryTitle(makeEntry('x', { title, dest_path }))).toBe(expected);
  });

  it('reads an RFC 3339 time as a local date, and nothing else', () => {
    const time = '2026-03-04T10:20:30+00:00';
    expect(lastSyncedDate(time)).toBe(new Date(time).toLocaleDateString());
    expect(lastSyncedDate('last tuesday')).toBeNull();
    expect(lastSyncedDate('')).toBeNull();
    expect(lastSyncedDate(null)).toBeNull();
  });
});

describe('albumFinder', () => {
  const find = albumFinder([
    makeAlbum(1, { name: 'Dawn', album_artist: 'Alba' }),
    makeAlbum(2, { name: 'Dawn', album_artist: 'Corvid' }),
    makeAlbum(3, { name: 'Hits', album_artist: 'Various Artists' }),
  ]);
  const group = (artist: string, album: string) => ({ artist, album, entries: [], bytes: 0 });

  it.each([
    ['Corvid', 'Dawn', 2],
    ['Alba', 'Dawn', 1],
    ['Someone', 'Dawn', null], // two albums of that name, neither by this artist
    ['Someone', 'Hits', 3], // the only album of that name
    ['Alba', 'Unknown Album', null],
  ])('%s / %s finds album %j', (artist, album, id) => {
    expect(find(group(artist, album))?.id ?? null).toBe(id);
  });
});
