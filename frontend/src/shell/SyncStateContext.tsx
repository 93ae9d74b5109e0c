// The app-wide flag of a running sync. The Devices page sets it when it starts
// a run; the navigation guard reads it. A run outlives the Devices page, so the
// flag also listens to "sync-progress" itself while set and clears when the
// run's last event arrives, even if the page that started it is gone.
import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { bridge } from '../bridge/bridge';
import type { SyncProgressEvent } from '../bridge/types';

interface SyncState {
  syncing: boolean;
  setSyncing: (syncing: boolean) => void;
}

export const SyncStateContext = createContext<SyncState>({ syncing: false, setSyncing: () => undefined });

/** True for the event that ends a run: done, cancelled, or failed as a whole. */
export function endsSyncRun(event: SyncProgressEvent): boolean {
  return (
    (event.status === 'completed' && event.current_action === 'DONE') ||
    event.status === 'cancelled' ||
    (event.status === 'failed' && event.current_action === 'ERROR')
  );
}

export function SyncStateProvider({ children, initialSyncing = false }: { children: ReactNode; initialSyncing?: boolean }) {
  const [syncing, setSyncing] = useState(initialSyncing);

  useEffect(() => {
    if (!syncing) return;
    let unsubscribe: (() => void) | null = null;
    let active = true;
    bridge
      .onSyncProgress((event) => {
        if (active && endsSyncRun(event)) setSyncing(false);
      })
      .then(
        (off) => {
          if (active) unsubscribe = off;
          else off?.();
        },
        () => undefined,
      );
    return () => {
      active = false;
      unsubscribe?.();
    };
  }, [syncing]);

  const value = useMemo(() => ({ syncing, setSyncing }), [syncing]);
  return <SyncStateContext.Provider value={value}>{children}</SyncStateContext.Provider>;
}

export function useSyncState(): SyncState {
  return useContext(SyncStateContext);
}
