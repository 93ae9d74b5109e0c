// Pages load when they open and drop answers that arrive after they were
// left: every answer handler asks `alive()` before it touches state.
import { useCallback, useEffect, useRef } from 'react';

/** A stable function telling whether the component is still mounted. */
export function useAlive(): () => boolean {
  const mounted = useRef(false);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return useCallback(() => mounted.current, []);
}

/**
 * Numbers requests of one kind so that only the newest one's answer counts:
 * `const ticket = latest.next(); ...; if (latest.isCurrent(ticket)) apply()`.
 */
export function useLatest(): { next: () => number; isCurrent: (ticket: number) => boolean; invalidate: () => void } {
  const counter = useRef(0);
  const api = useRef({
    next: () => ++counter.current,
    isCurrent: (ticket: number) => ticket === counter.current,
    invalidate: () => {
      counter.current += 1;
    },
  });
  return api.current;
}
