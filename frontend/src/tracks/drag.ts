// The drag data of tracks dragged within the page: the JSON text of an array
// of track ids under one type. Rows write it; every drop target reads it back
// through readTrackDrag, which trusts nothing about what arrives.

export const TRACK_DRAG_TYPE = 'application/x-solvaret-tracks';

/** Puts `ids` on a starting drag and allows only copying. */
export function writeTrackDrag(dataTransfer: DataTransfer, ids: readonly number[]): void {
  dataTransfer.setData(TRACK_DRAG_TYPE, JSON.stringify(ids));
  dataTransfer.effectAllowed = 'copy';
}

/** True while the drag carries track data (its text is readable only on drop). */
export function hasTrackDrag(dataTransfer: DataTransfer | null): boolean {
  return !!dataTransfer && Array.from(dataTransfer.types ?? []).includes(TRACK_DRAG_TYPE);
}

export type TrackDragData =
  | { kind: 'tracks'; ids: number[] }
  /** The text was not JSON; `message` is the parser's. */
  | { kind: 'invalid'; message: string }
  /** No track data, or JSON that is not a list of safe integers. */
  | { kind: 'none' };

/**
 * Reads dropped track data. Only an array whose every element is a safe
 * integer counts as track ids; a number, an object, strings, fractions or
 * nulls count as no data, so nothing is sent on their account.
 */
export function parseTrackDragText(text: string): TrackDragData {
  if (text === '') return { kind: 'none' };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (error) {
    return { kind: 'invalid', message: error instanceof Error ? error.message : String(error) };
  }
  if (!Array.isArray(value) || !value.every((id) => Number.isSafeInteger(id))) return { kind: 'none' };
  return { kind: 'tracks', ids: value as number[] };
}

/** Reads the track data of a drop. */
export function readTrackDrag(dataTransfer: DataTransfer | null): TrackDragData {
  if (!dataTransfer) return { kind: 'none' };
  return parseTrackDragText(dataTransfer.getData(TRACK_DRAG_TYPE));
}
