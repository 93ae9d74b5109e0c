import { describe, expect, it } from 'vitest';
import { fakeDataTransfer } from '../test/data-transfer';
import { parseTrackDragText, readTrackDrag, TRACK_DRAG_TYPE, writeTrackDrag } from './drag';

describe('track drag data', () => {
  it('writes [id] under its type and allows only copying', () => {
    const transfer = fakeDataTransfer();
    writeTrackDrag(transfer, [42]);
    expect(transfer.getData(TRACK_DRAG_TYPE)).toBe('[42]');
    expect(transfer.effectAllowed).toBe('copy');
    expect(readTrackDrag(transfer)).toEqual({ kind: 'tracks', ids: [42] });
  });

  it.each([
    ['[42]', { kind: 'tracks', ids: [42] }],
    ['[]', { kind: 'tracks', ids: [] }],
    ['[3,1]', { kind: 'tracks', ids: [3, 1] }],
    ['5', { kind: 'none' }],
    ['{}', { kind: 'none' }],
    ['["1"]', { kind: 'none' }],
    ['[1.5]', { kind: 'none' }],
    ['[null]', { kind: 'none' }],
    ['[1,"2"]', { kind: 'none' }],
    ['[9007199254740993]', { kind: 'none' }],
    ['null', { kind: 'none' }],
    ['', { kind: 'none' }],
  ])('%s reads as %j', (text, expected) => {
    expect(parseTrackDragText(text)).toEqual(expected);
  });

  it("answers the parser's message for text that is not JSON", () => {
    let message = '';
    try {
      JSON.parse('{');
    } catch (error) {
      message = (error as Error).message;
    }
    expect(parseTrackDragText('{')).toEqual({ kind: 'invalid', message });
  });

  it('reads no data from a drop without track data', () => {
    expect(readTrackDrag(fakeDataTransfer())).toEqual({ kind: 'none' });
    expect(readTrackDrag(null)).toEqual({ kind: 'none' });
  });
});
