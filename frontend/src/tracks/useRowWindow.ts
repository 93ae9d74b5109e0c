// Which rows of a long list to draw: those near the visible part of the
// list's scrolling container (the nearest ancestor that scrolls, the window
// when none does). Short lists draw every row.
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

/** The rows of `count`, each `rowHeight` high, that lie within the container's view (plus overscan). */
export function visibleRows(
  count: number,
  rowHeight: number,
  scrolledPastTop: number,
  viewportHeight: number,
  overscan = OVERSCAN_ROWS,
): RowWindow {
  const first = Math.floor(Math.max(scrolledPastTop, 0) / rowHeight);
  const last = Math.ceil((Math.max(scrolledPastTop, 0) + viewportHeight) / rowHeight);
  return {
    start: Math.max(0, Math.min(first - overscan, count)),
    end: Math.max(0, Math.min(last + overscan, count)),
  };
}

/**
 * Follows the scrolling of the container around `body` (the element that
 * holds the rows) and answers the rows to draw. Not windowed below the
 * threshold.
 */
export function useRowWindow(body: RefObject<HTMLElement | null>, count: number, rowHeight: number): RowWindow | null {
  const windowed = count > WINDOWING_THRESHOLD;
  const [range, setRange] = useState<RowWindow>(() => visibleRows(count, rowHeight, 0, window.innerHeight));

  const measure = useCallback(() => {
    const element = body.current;
    if (!element) return;
    const container = findScrollContainer(element);
    const bodyTop = element.getBoundingClientRect().top;
    // How far the top of the rows lies above the top of the visible part.
    const viewTop = container ? container.getBoundingClientRect().top + container.clientTop : 0;
    const scrolledPastTop = viewTop - bodyTop;
    const viewportHeight = (container ? container.clientHeight : 0) || window.innerHeight;
    const next = visibleRows(count, rowHeight, scrolledPastTop, viewportHeight);
    setRange((current) => (current.start === next.start && current.end === next.end ? current : next));
  }, [body, count, rowHeight]);

  useLayoutEffect(() => {
    if (windowed) measure();
  }, [windowed, measure]);

  useEffect(() => {
    if (!windowed) return;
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
  }, [windowed, measure, body]);

  return windowed ? range : null;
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
