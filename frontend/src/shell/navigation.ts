// Navigation inside the frame. Every route change, whether from a link, a
// button, a shortcut or the history (back and forward, also the system's
// gestures), passes the one blocker in AppShell, which asks before leaving
// "/devices" while a sync runs. So guarded navigation is plain router
// navigation; this hook names it for the callers that must go through it.
import { useCallback } from 'react';
import { useNavigate } from 'react-router-dom';

export const LEAVE_DURING_SYNC_QUESTION =
  'A sync is in progress. Leaving the Devices page may interrupt the sync. Are you sure you want to leave?';

/** Navigates to a path, or a number of history steps (-1, 1), unless the sync guard refuses. */
export function useGuardedNavigate(): (target: string | number) => void {
  const navigate = useNavigate();
  return useCallback((target) => (typeof target === 'number' ? navigate(target) : navigate(target)), [navigate]);
}

/** Whether a move from one path to another must ask first. */
export function leavingDevicesDuringSync(syncing: boolean, from: string, to: string): boolean {
  return syncing && from === '/devices' && to !== '/devices';
}
