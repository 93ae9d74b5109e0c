// The app-wide state of a sync: the flag of a running sync, which the
// navigation guard reads, and the run itself with the device it goes to. A
// run outlives the Devices page, so both live here: the flag listens to
// "sync-progress" itself while set and clears when the run's last event
// arrives, and the Devices page, opened again, shows the run's progress or
// its result. When the page starts, a sync that a worker of the back end
// still carries out (the page was reloaded during it) is taken up.
import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import type { DeviceProfile } from '../bridge/types';
import { liveJobIds, useJobEvents } from '../jobs/useJobRun';
import { endsSyncRun } from '../pages/devices/syncLabels';
import { IDLE_RUN, onSyncProgress, useSyncRun, type SyncRun } from '../pages/devices/useSyncRun';

interface SyncState {
  syncing: boolean;
  setSyncing: (syncing: boolean) => void;
  /** The run started last (or taken up), until the user dismisses its result. */
  run: SyncRun;
  /** The device of that run; null for a run taken up after a reload. */
  runDevice: DeviceProfile | null;
  setRunDevice: (device: DeviceProfile | null) => void;
}

const NO_RUN: SyncRun = {
  state: IDLE_RUN,
  start: async () => false,
  adopt: async () => undefined,
  cancel: () => undefined,
  reset: () => undefined,
};

export const SyncStateContext = createContext<SyncState>({
  syncing: false,
  setSyncing: () => undefined,
  run: NO_RUN,
  runDevice: null,
  setRunDevice: () => undefined,
});

export function SyncStateProvider({
  children,
  initialSyncing = false,
}: {
  children: ReactNode;
  initialSyncing?: boolean;
}) {
  const [syncing, setSyncing] = useState(initialSyncing);
  const [runDevice, setRunDevice] = useState<DeviceProfile | null>(null);
  const run = useSyncRun(setSyncing);
  const { adopt } = run;

  useEffect(() => {
    let active = true;
    void liveJobIds('sync').then((running) => {
      const jobId = running?.[0];
      if (active && typeof jobId === 'number') void adopt(jobId);
    });
    return () => {
      active = false;
    };
  }, [adopt]);

  useJobEvents(
    onSyncProgress,
    (event) => {
      if (endsSyncRun(event)) setSyncing(false);
    },
    syncing,
  );

  const value = useMemo(() => ({ syncing, setSyncing, run, runDevice, setRunDevice }), [syncing, run, runDevice]);
  return <SyncStateContext.Provider value={value}>{children}</SyncStateContext.Provider>;
}

export function useSyncState(): SyncState {
  return useContext(SyncStateContext);
}
