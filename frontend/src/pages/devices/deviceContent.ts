// What the device content view derives from the entries a player holds:
// the title shown for an entry, the search over the entries and the
// artist/album groups. Built for tens of thousands of entries: the
// lower-case search texts are made once per load, groups in one pass.
import type { Album, DeviceTrackEntry } from '../../bridge/types';

export const UNKNOWN_ARTIST = 'Unknown Artist';
export const UNKNOWN_ALBUM = 'Unknown Album';

/** The entry's title, or the file name when the library no longer knows the track. */
export function entryTitle(entry: DeviceTrackEntry): string {
  if (entry.title) return entry.title;
  const parts = entry.dest_path.split('/');
  return parts[parts.length - 1];
}

/** An entry with its lower-case search fields, made once per load. */
export interface SearchableEntry {
  entry: DeviceTrackEntry;
  fields: string[];
}

function searchableEntry(entry: DeviceTrackEntry): SearchableEntry {
  const fields = [entry.dest_path.toLowerCase()];
  for (const text of [entry.title, entry.artist, entry.album]) if (text) fields.push(text.toLowerCase());
  return { entry, fields };
}

export function makeSearchable(entries: readonly DeviceTrackEntry[]): SearchableEntry[] {
  return entries.map(searchableEntry);
}

// The search fields of each list shown, made once per list: a slice at a
// time in the background after the list shows (prepareSearchable), the rest
// at the first search (searchableOf). Opening a player of tens of thousands
// of entries then waits for none of it.
const prepared = new WeakMap<readonly DeviceTrackEntry[], SearchableEntry[]>();

function extendSearchable(entries: readonly DeviceTrackEntry[], upTo: number): SearchableEntry[] {
  let searchable = prepared.get(entries);
  if (!searchable) {
    searchable = [];
    prepared.set(entries, searchable);
  }
  for (let i = searchable.length; i < upTo; i += 1) searchable.push(searchableEntry(entries[i]));
  return searchable;
}

/** The entries with their search fields; what is not prepared yet is made now. */
export function searchableOf(entries: readonly DeviceTrackEntry[]): SearchableEntry[] {
  return extendSearchable(entries, entries.length);
}

/** Entries prepared per background slice. */
export const SEARCH_SLICE = 2000;

/** Prepares the search fields of `entries` a slice per task; answers the way to stop. */
export function prepareSearchable(entries: readonly DeviceTrackEntry[]): () => void {
  let timer: number | undefined;
  const step = () => {
    const done = extendSearchable(
      entries,
      Math.min(entries.length, (prepared.get(entries)?.length ?? 0) + SEARCH_SLICE),
    );
    timer = done.length < entries.length ? window.setTimeout(step, 0) : undefined;
  };
  timer = window.setTimeout(step, 0);
  return () => window.clearTimeout(timer);
}

/**
 * The entries the search shows: all while the trimmed text is empty; else
 * those where the lower-case text as typed (blanks kept) occurs in the
 * title, artist, album or destination path.
 */
export function filterEntries(searchable: readonly SearchableEntry[], search: string): DeviceTrackEntry[] {
  if (search.trim() === '') return searchable.map((item) => item.entry);
  const needle = search.toLowerCase();
  const shown: DeviceTrackEntry[] = [];
  for (const item of searchable) {
    if (item.fields.some((field) => field.includes(needle))) shown.push(item.entry);
  }
  return shown;
}

export interface EntryGroup {
  artist: string;
  album: string;
  entries: DeviceTrackEntry[];
  /** Sum of the entries' file sizes. */
  bytes: number;
}

/**
 * Groups entries by the pair (artist, album), null or empty named as
 * unknown, in the order of each group's first entry. Keyed by the pair
 * itself (a map per artist), so no two pairs can share a key.
 */
export function groupEntries(entries: readonly DeviceTrackEntry[]): EntryGroup[] {
  const byArtist = new Map<string, Map<string, EntryGroup>>();
  const groups: EntryGroup[] = [];
  for (const entry of entries) {
    const artist = entry.artist || UNKNOWN_ARTIST;
    const album = entry.album || UNKNOWN_ALBUM;
    let albums = byArtist.get(artist);
    if (!albums) {
      albums = new Map();
      byArtist.set(artist, albums);
    }
    let group = albums.get(album);
    if (!group) {
      group = { artist, album, entries: [], bytes: 0 };
      albums.set(album, group);
      groups.push(group);
    }
    group.entries.push(entry);
    group.bytes += entry.file_size;
  }
  return groups;
}

/** One drawn line of the track section: a group header or an entry under it. */
export type ContentRow =
  { kind: 'group'; group: EntryGroup; key: string } | { kind: 'entry'; entry: DeviceTrackEntry; key: string };

export function flattenGroups(groups: readonly EntryGroup[]): ContentRow[] {
  const rows: ContentRow[] = [];
  groups.forEach((group, index) => {
    rows.push({ kind: 'group', group, key: `g${index}` });
    group.entries.forEach((entry, position) => rows.push({ kind: 'entry', entry, key: `g${index}e${position}` }));
  });
  return rows;
}

/** "1 track", "2 tracks". */
export function trackCount(count: number): string {
  return `${count} track${count === 1 ? '' : 's'}`;
}

/** The local date of an RFC 3339 time, or null when the text does not read as a date. */
export function lastSyncedDate(lastSync: string | null): string | null {
  if (!lastSync) return null;
  const time = Date.parse(lastSync);
  if (Number.isNaN(time)) return null;
  return new Date(time).toLocaleDateString();
}

/**
 * Finds the library album of a group, for its picture: the album with the
 * group's name and the group's artist as album artist, else the only album
 * of that name (a compilation's tracks carry their own artists).
 */
export function albumFinder(albums: readonly Album[]): (group: EntryGroup) => Album | null {
  const byName = new Map<string, Album[]>();
  for (const album of albums) {
    const named = byName.get(album.name);
    if (named) named.push(album);
    else byName.set(album.name, [album]);
  }
  return (group) => {
    const named = byName.get(group.album);
    if (!named) return null;
    return named.find((album) => album.album_artist === group.artist) ?? (named.length === 1 ? named[0] : null);
  };
}
