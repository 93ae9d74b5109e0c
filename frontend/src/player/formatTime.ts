/**
 * Minutes and two-digit seconds of a duration in milliseconds: 0:00, 0:59,
 * 62:05. Minutes have no upper bound (no hours). Anything that is not a
 * finite, positive number reads as 0:00.
 */
export function formatTime(ms: number): string {
  const wholeSeconds = Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
  const minutes = Math.floor(wholeSeconds / 60);
  const seconds = wholeSeconds % 60;
  return `${minutes}:${seconds < 10 ? '0' : ''}${seconds}`;
}
