// Which rows of a long list, or cards of a large grid, to draw: those near
// the visible part of the scrolling container (the nearest ancestor that
// scrolls, the window when none does). Short lists and small grids draw
// everything.
import { useCallback, useEffect, useLayoutEffect, useState, type RefObject } from 'react';

/** Lists up to this many rows are drawn whole. */
export const WINDOWING_THRESHOLD = 300;
/** Rows drawn beyond each edge of the visible part. */
export const OVERSCAN_ROWS = 12;

export interface RowWindow {
  /** First row drawn. */
  start: number;
  /** One past the last row drawn. */
  end: number;
}

function scrollsVertically(element: Element): boolean {
  const { overflowY } = getComputedStyle(element);
  return overflowY === 'auto' || overflowY === 'scroll' || overflowY === 'overlay';
}

export function findScrollContainer(from: Element | null): HTMLElement | null {
  for (let node = from?.parentElement ?? null; node; node = node.parentElement) {
    if (scrollsVertically(node)) return node;
  }
  return null;
}

/**
 * The rows of `count`, each `rowHeight` high, that lie within the container's
 * view or within `overscan` rows of it. A list that begins below the view (or
 * ends above it) draws only the rows that near: none when it is far away.
 */
export function visibleRows(
  count: number,
  rowHeight: number,
  scrolledPastTop: number,
  viewportHeight: number,
  overscan = OVERSCAN_ROWS,
): RowWindow {
  const margin = overscan * rowHeight;
  const clamp = (row: number) => Math.max(0, Math.min(row, count));
  const end = clamp(Math.ceil((scrolledPastTop + viewportHeight + margin) / rowHeight));
  const start = Math.min(clamp(Math.floor((scrolledPastTop - margin) / rowHeight)), end);
  return { start, end };
}

// How far the top of `element` lies above the top of its container's visible
// part, and that part's height.
function viewOf(element: HTMLElement): { scrolledPastTop: number; viewportHeight: number } {
  const container = findScrollContainer(element);
  const top = element.getBoundingClientRect().top;
  const viewTop = container ? container.getBoundingClientRect().top + container.clientTop : 0;
  return {
    scrolledPastTop: viewTop - top,
    viewportHeight: (container ? container.clientHeight : 0) || window.innerHeight,
  };
}

// Calls `measure` now (before paint) and on every scroll of the container
// around `body`, window resize and container resize, while `enabled`.
function useFollowScroll(body: RefObject<HTMLElement | null>, enabled: boolean, measure: () => void): void {
  useLayoutEffect(() => {
    if (enabled) measure();
  }, [enabled, measure]);

  useEffect(() => {
    if (!enabled) return;
    const container = findScrollContainer(body.current);
    const target: HTMLElement | Window = container ?? window;
    target.addEventListener('scroll', measure, { passive: true });
    window.addEventListener('resize', measure);
    const observer = typeof ResizeObserver === 'function' && container ? new ResizeObserver(measure) : null;
    if (observer && container) observer.observe(container);
    return () => {
      target.removeEventListener('scroll', measure);
      window.removeEventListener('resize', measure);
      observer?.disconnect();
    };
  }, [enabled, measure, body]);
}

/**
 * Follows the scrolling of the container around `body` (the element that
 * holds the rows) and answers the rows to draw. Not windowed at or below
 * `threshold` rows.
 */
export function useRowWindow(
  body: RefObject<HTMLElement | null>,
  count: number,
  rowHeight: number,
  threshold = WINDOWING_THRESHOLD,
): RowWindow | null {
  const windowed = count > threshold;
  const [range, setRange] = useState<RowWindow>(() => visibleRows(count, rowHeight, 0, window.innerHeight));

  const measure = useCallback(() => {
    const element = body.current;
    if (!element) return;
    const { scrolledPastTop, viewportHeight } = viewOf(element);
    const next = visibleRows(count, rowHeight, scrolledPastTop, viewportHeight);
    setRange((current) => (current.start === next.start && current.end === next.end ? current : next));
  }, [body, count, rowHeight]);

  useFollowScroll(body, windowed, measure);
  return windowed ? range : null;
}

// ---- Card grids ----

/** Grids up to this many cards are drawn whole. */
export const GRID_WINDOWING_THRESHOLD = 60;
/** Rows of cards drawn beyond each edge of the visible part. */
export const OVERSCAN_GRID_ROWS = 2;

export interface GridShape {
  /** The narrowest a column may be (the grid's auto-fill minimum). */
  minColumnWidth: number;
  /** The gap between columns and between rows. */
  gap: number;
  /** A card's height until one has been measured. */
  estimatedCardHeight: number;
}

export interface GridWindow extends RowWindow {
  /** Empty space above the first card drawn, and below the last. */
  padTop: number;
  padBottom: number;
}

/** Columns that an auto-fill grid of `width` holds. */
export function gridColumns(width: number, minColumnWidth: number, gap: number): number {
  return Math.max(1, Math.floor((width + gap) / (minColumnWidth + gap)));
}

interface GridLayout {
  columns: number;
  cardHeight: number;
  firstRow: number;
  endRow: number;
}

/** The cards of a grid to draw and the space that stands for the rest. */
export function gridWindow(count: number, layout: GridLayout, gap: number): GridWindow {
  const rows = Math.ceil(count / layout.columns);
  const stride = layout.cardHeight + gap;
  const endRow = Math.min(layout.endRow, rows);
  const firstRow = Math.min(layout.firstRow, endRow);
  return {
    start: Math.min(count, firstRow * layout.columns),
    end: Math.min(count, endRow * layout.columns),
    padTop: firstRow * stride,
    padBottom: Math.max(0, (rows - endRow) * stride),
  };
}

/**
 * The rows of a grid to draw: those near the view, and when none is, the
 * row nearest to it (the first of a grid below the view, the last of one
 * above it), so that Tab and Shift+Tab from beside the grid still enter it.
 */
export function gridRows(rowCount: number, stride: number, scrolledPastTop: number, viewportHeight: number): RowWindow {
  const rows = visibleRows(rowCount, stride, scrolledPastTop, viewportHeight, OVERSCAN_GRID_ROWS);
  if (rows.start < rows.end || rowCount === 0) return rows;
  return scrolledPastTop < 0 ? { start: 0, end: 1 } : { start: rowCount - 1, end: rowCount };
}

// The last card height and column count each grid measured, so a grid drawn
// again (back from an album, or the page opened again) has its full height
// and its true columns at once: a kept scroll position holds, and the first
// draw is not thrown away for a second one before the page shows.
const measuredCardHeights = new Map<string, number>();
const measuredColumns = new Map<string, number>();

/**
 * Follows the scrolling of the container around the grid element `grid`
 * (an auto-fill CSS grid of equal cards, drawn as its direct children) and
 * answers the cards to draw. Not windowed at or below the threshold.
 */
export function useGridWindow(
  grid: RefObject<HTMLElement | null>,
  name: string,
  count: number,
  shape: GridShape,
): GridWindow | null {
  const windowed = count > GRID_WINDOWING_THRESHOLD;
  const { minColumnWidth, gap, estimatedCardHeight } = shape;
  // Which cards are in sight is measured before the first frame (below);
  // until then the grid draws its first row, which also gives the card height.
  const [layout, setLayout] = useState<GridLayout>(() => {
    const cardHeight = measuredCardHeights.get(name) ?? estimatedCardHeight;
    const columns = measuredColumns.get(name) ?? gridColumns(window.innerWidth, minColumnWidth, gap);
    return { columns, cardHeight, firstRow: 0, endRow: 1 };
  });

  const measure = useCallback(() => {
    const element = grid.current;
    if (!element) return;
    const width = element.clientWidth;
    const columns =
      width > 0 ? gridColumns(width, minColumnWidth, gap) : gridColumns(window.innerWidth, minColumnWidth, gap);
    if (width > 0) measuredColumns.set(name, columns);
    const card = element.firstElementChild as HTMLElement | null;
    const measured = card ? card.getBoundingClientRect().height : 0;
    if (measured > 0) measuredCardHeights.set(name, measured);
    const cardHeight = measured > 0 ? measured : (measuredCardHeights.get(name) ?? estimatedCardHeight);
    // The grid's own top padding stands for rows above: measure from where the cards begin.
    const { scrolledPastTop, viewportHeight } = viewOf(element);
    const rows = gridRows(Math.ceil(count / columns), cardHeight + gap, scrolledPastTop, viewportHeight);
    setLayout((current) =>
      current.columns === columns &&
      current.cardHeight === cardHeight &&
      current.firstRow === rows.start &&
      current.endRow === rows.end
        ? current
        : { columns, cardHeight, firstRow: rows.start, endRow: rows.end },
    );
  }, [grid, name, count, minColumnWidth, gap, estimatedCardHeight]);

  useFollowScroll(grid, windowed, measure);
  return windowed ? gridWindow(count, layout, gap) : null;
}

/** Scrolls the rows' container just enough to show row `index`. */
export function scrollRowIntoView(body: HTMLElement | null, index: number, rowHeight: number): void {
  if (!body) return;
  const container = findScrollContainer(body);
  const viewTop = container ? container.getBoundingClientRect().top + container.clientTop : 0;
  const viewHeight = (container ? container.clientHeight : 0) || window.innerHeight;
  const rowTop = body.getBoundingClientRect().top - viewTop + index * rowHeight;
  let delta = 0;
  if (rowTop < 0) delta = rowTop;
  else if (rowTop + rowHeight > viewHeight) delta = rowTop + rowHeight - viewHeight;
  if (delta === 0) return;
  if (container) container.scrollTop += delta;
  else window.scrollBy(0, delta);
}
