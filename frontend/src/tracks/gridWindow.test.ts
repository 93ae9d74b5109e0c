import { describe, expect, it } from 'vitest';
import { gridColumns, gridRows, gridWindow, visibleRows } from './useRowWindow';

describe('card grid windowing', () => {
  it.each([
    // width, columns of at least 170 px with 20 px gaps
    [0, 1],
    [169, 1],
    [360, 2],
    [359, 1],
    [1024, 5],
    [1216, 6],
  ])('a grid %d px wide holds %d columns', (width, columns) => {
    expect(gridColumns(width, 170, 20)).toBe(columns);
  });

  it.each([
    // rows 0-3 of 5 columns near the top: the space below stands for the other rows
    [
      { columns: 5, cardHeight: 250, firstRow: 0, endRow: 4 },
      { start: 0, end: 20, padTop: 0, padBottom: (153 - 4) * 270 },
    ],
    // the middle
    [
      { columns: 5, cardHeight: 250, firstRow: 10, endRow: 16 },
      { start: 50, end: 80, padTop: 2700, padBottom: (153 - 16) * 270 },
    ],
    // the last row is partly filled: it ends at the last card, no space below
    [
      { columns: 5, cardHeight: 250, firstRow: 148, endRow: 160 },
      { start: 740, end: 761, padTop: 148 * 270, padBottom: 0 },
    ],
    // a window past the end (the grid shrank) draws the last rows, never beyond
    [
      { columns: 5, cardHeight: 250, firstRow: 400, endRow: 420 },
      { start: 761, end: 761, padTop: 153 * 270, padBottom: 0 },
    ],
  ])('761 cards in %o draw %o', (layout, expected) => {
    const drawn = gridWindow(761, layout, 20);
    expect(drawn).toEqual(expected);
    // The grid is as tall as it would be with every card drawn.
    const rowsDrawn = Math.ceil((drawn.end - drawn.start) / layout.columns);
    const height = drawn.padTop + drawn.padBottom + (rowsDrawn > 0 ? rowsDrawn * 270 - 20 : -20);
    expect(height).toBe(153 * 270 - 20);
  });
});

describe('rows in sight', () => {
  // 100 rows of 50 px in a view 500 px high, 2 rows drawn beyond each edge.
  it.each([
    ['at the top', 0, { start: 0, end: 12 }],
    ['in the middle', 1000, { start: 18, end: 32 }],
    ['beginning 80 px below the view: the rows that near it', -580, { start: 0, end: 1 }],
    ['beginning 400 px below the view: none', -900, { start: 0, end: 0 }],
    ['ended 50 px above the view: the last rows', 5050, { start: 99, end: 100 }],
    ['ended far above the view: none', 5300, { start: 100, end: 100 }],
  ])('%s', (_where, scrolledPastTop, expected) => {
    expect(visibleRows(100, 50, scrolledPastTop, 500, 2)).toEqual(expected);
  });
});

describe('grid rows to draw', () => {
  // 40 rows of cards 270 px apart in a view 600 px high, 2 rows beyond each edge.
  it.each([
    ['in sight', 2700, { start: 8, end: 15 }],
    ['just below the view: the rows that near it', -700, { start: 0, end: 2 }],
    ['far below the view: its first row, for Tab to enter', -5000, { start: 0, end: 1 }],
    ['far above the view: its last row, for Shift+Tab', 40 * 270 + 2000, { start: 39, end: 40 }],
  ])('%s', (_where, scrolledPastTop, expected) => {
    expect(gridRows(40, 270, scrolledPastTop, 600)).toEqual(expected);
  });
});
