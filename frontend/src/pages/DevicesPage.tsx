// The Devices page: detected volumes and saved devices ("main"), a volume's
// set-up as a saved device ("setup"), the sync flow ("sync-select",
// "sync-plan", "sync-progress") and the device content browser. Everything
// lives as long as the page; profiles are the back end's.
import { useEffect, useRef, useState } from 'react';
import { bridge } from '../bridge/bridge';
import type {
  Album,
  DapPreset,
  DetectedVolume,
  DeviceProfile,
  Playlist,
  SyncedContentIds,
  SyncPlan,
} from '../bridge/types';
import { useSyncState } from '../shell/SyncStateContext';
import { DeviceContentBrowser } from './devices/DeviceContentBrowser';
import { MainView } from './devices/MainView';
import { DEFAULT_FORMATS, DEFAULT_TEMPLATE, presetFormats, toggleFormat } from './devices/profileForm';
import { SetupView, type SetupForm } from './devices/SetupView';
import { SyncPlanView } from './devices/SyncPlanView';
import { SyncProgressView } from './devices/SyncProgressView';
import { SyncSelectView, toggleId, type SyncOptionsState } from './devices/SyncSelectView';
import { syncPlanInput } from './devices/syncLabels';
import { useLatest } from './useAlive';
import { LIBRARY_KEYS, listShown, useBridgeFetch, useBridgeQuery, useDeviceProfiles } from '../data/queries';
import './devices/devices.css';

export type DevicesView = 'main' | 'setup' | 'sync-select' | 'sync-plan' | 'sync-progress' | 'device-content';

export const SUCCESS_SHOWN_MS = 3000;

export const TEXTS = {
  detectFailed: 'Failed to detect volumes',
  saveFailed: 'Failed to save device profile',
  deleteFailed: 'Failed to delete device profile',
  nothingSelected: 'Select at least one playlist or album to sync',
  planFailed: 'Failed to build sync plan',
  startFailed: 'Failed to start sync',
} as const;

export function savedText(name: string): string {
  return `"${name}" saved as a DAP`;
}

export function deleteQuestion(name: string): string {
  return `Remove "${name}" from your saved devices?`;
}

function freshForm(volume: DetectedVolume): SetupForm {
  return { name: volume.name, formats: [...DEFAULT_FORMATS], template: DEFAULT_TEMPLATE, preset: null };
}

const EMPTY_FORM: SetupForm = { name: '', formats: [...DEFAULT_FORMATS], template: DEFAULT_TEMPLATE, preset: null };

export function DevicesPage() {
  const syncEntries = useLatest();
  const fetchData = useBridgeFetch();
  const { syncing, run, runDevice, setRunDevice } = useSyncState();

  // A run goes on while the user is elsewhere: coming back shows its
  // progress, or its result until "Done".
  const runShown = run.state.jobId !== null || run.state.end !== null;
  const [view, setView] = useState<DevicesView>(runShown ? 'sync-progress' : 'main');
  // The detected volumes load when the page opens and on "Scan"; the saved
  // devices when it opens and whenever a change marks them stale (a save, a
  // delete). A failed load of either is an empty list.
  const volumesQuery = useBridgeQuery(LIBRARY_KEYS.detectedVolumes, () => bridge.listDetectedVolumes());
  const volumes = listShown(volumesQuery);
  const scanning = volumesQuery.isFetching;
  const profiles = listShown(useDeviceProfiles());
  const [error, setError] = useState<string | null>(null);
  // A failed detection reads as the page's error until another action clears or replaces it.
  const detectFailed = volumesQuery.isError && !scanning && bridge.isDesktopShell;
  const shownError = error ?? (detectFailed ? TEXTS.detectFailed : null);
  const [success, setSuccess] = useState<string | null>(null);
  const successTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // Set-up
  const [setupVolume, setSetupVolume] = useState<DetectedVolume | null>(null);
  const [form, setForm] = useState<SetupForm>(EMPTY_FORM);
  const [saving, setSaving] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(false);

  // Device content
  const [browseDevice, setBrowseDevice] = useState<DeviceProfile | null>(null);

  // Sync flow
  const [syncDevice, setSyncDevice] = useState<DeviceProfile | null>(null);
  const [enteringSyncId, setEnteringSyncId] = useState<number | null>(null);
  const [playlists, setPlaylists] = useState<Playlist[]>([]);
  const [albums, setAlbums] = useState<Album[]>([]);
  const [synced, setSynced] = useState<SyncedContentIds | null>(null);
  const [ffmpegAvailable, setFfmpegAvailable] = useState<boolean | null>(null);
  const [selectedPlaylists, setSelectedPlaylists] = useState<number[]>([]);
  const [selectedAlbums, setSelectedAlbums] = useState<number[]>([]);
  const [options, setOptions] = useState<SyncOptionsState>({
    deleteExtras: false,
    transcodeIfNeeded: false,
    includeAlbumArt: true,
  });
  const [planning, setPlanning] = useState(false);
  const [plan, setPlan] = useState<SyncPlan | null>(null);

  // A result the user has seen here is done with when the page is left; one
  // that came while the user was elsewhere waits for them.
  // (Dropped a moment later, so that a development build's trial unmount
  // and remount keeps it.)
  const runRef = useRef(run);
  runRef.current = run;
  const pendingDrop = useRef<number | null>(null);
  useEffect(() => {
    if (pendingDrop.current !== null) window.clearTimeout(pendingDrop.current);
    pendingDrop.current = null;
    return () => {
      if (runRef.current.state.end === null) return;
      pendingDrop.current = window.setTimeout(() => {
        runRef.current.reset();
        setRunDevice(null);
      }, 0);
    };
  }, [setRunDevice]);

  // A run taken up after the page started (a reload during it) shows once known.
  const runJobId = run.state.jobId;
  useEffect(() => {
    if (runJobId !== null) setView((current) => (current === 'main' ? 'sync-progress' : current));
  }, [runJobId]);

  // The progress view shows a run. A page opened again before the one left
  // had dropped the run's result starts on that result, and then loses it:
  // a run forgotten while nothing runs sends the view back to the devices.
  // (A new run's start forgets the last one too, but sets the flag first.)
  const runWasShown = useRef(runShown);
  useEffect(() => {
    const forgotten = runWasShown.current && !runShown && !syncing;
    runWasShown.current = runShown;
    if (forgotten) setView((current) => (current === 'sync-progress' ? 'main' : current));
  }, [runShown, syncing]);

  // ---- Loads ----

  const scanVolumes = () => {
    setError(null);
    void volumesQuery.refetch();
  };

  useEffect(
    () => () => {
      if (successTimer.current !== null) clearTimeout(successTimer.current);
    },
    [],
  );

  // A keyboard user lands on the new view's heading instead of the document's start.
  const shownView = useRef(view);
  useEffect(() => {
    if (shownView.current === view) return;
    shownView.current = view;
    document.querySelector<HTMLElement>('main .view-heading')?.focus();
  }, [view]);

  // A page that is closed or reloaded during a run asks first.
  useEffect(() => {
    if (!syncing) return;
    const onBeforeUnload = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = '';
    };
    window.addEventListener('beforeunload', onBeforeUnload);
    return () => window.removeEventListener('beforeunload', onBeforeUnload);
  }, [syncing]);

  // ---- Set-up ----

  /** Another action drops a sync entry still loading, so it does not switch views later. */
  const dropSyncEntry = () => {
    syncEntries.invalidate();
    setEnteringSyncId(null);
  };

  const openSetup = (volume: DetectedVolume) => {
    dropSyncEntry();
    setSetupVolume(volume);
    setForm(freshForm(volume));
    setPickerOpen(false);
    setError(null);
    setSuccess(null);
    setView('setup');
  };

  const showSuccess = (text: string) => {
    setSuccess(text);
    if (successTimer.current !== null) clearTimeout(successTimer.current);
    successTimer.current = setTimeout(() => {
      successTimer.current = null;
      setSuccess(null);
    }, SUCCESS_SHOWN_MS);
  };

  const saveProfile = async () => {
    const name = form.name.trim();
    if (!setupVolume || name === '' || saving) return;
    setSaving(true);
    setError(null);
    try {
      await bridge.saveDeviceProfile({
        name,
        root_path: setupVolume.mount_point,
        supported_formats: [...form.formats],
        folder_template: form.template,
        preset_id: form.preset ? form.preset.id : null,
      });
      showSuccess(savedText(name));
      setView('main'); // the saved devices load again by themselves
    } catch {
      // The back end's text is not shown: the form says what failed and stays as it was.
      setError(TEXTS.saveFailed);
    } finally {
      setSaving(false);
    }
  };

  const applyPreset = (preset: DapPreset) => {
    setForm((current) => ({ ...current, formats: presetFormats(preset), template: preset.folder_template, preset }));
    setPickerOpen(false);
  };

  const deleteProfile = async (profile: DeviceProfile) => {
    if (!window.confirm(deleteQuestion(profile.name))) return;
    try {
      await bridge.deleteDeviceProfile(profile.id); // the saved devices load again by themselves
    } catch {
      setError(TEXTS.deleteFailed);
    }
  };

  // ---- Sync flow ----

  const enterSync = async (device: DeviceProfile) => {
    const ticket = syncEntries.next();
    setSyncDevice(device);
    setSelectedPlaylists([]);
    setSelectedAlbums([]);
    setOptions((current) => ({ ...current, deleteExtras: false, transcodeIfNeeded: false }));
    setFfmpegAvailable(null);
    setPlan(null);
    setSynced(null);
    setError(null);
    setEnteringSyncId(device.id);
    const current = () => syncEntries.isCurrent(ticket);
    let loaded = false;
    try {
      const [libraryPlaylists, libraryAlbums, ffmpeg] = await Promise.all([
        fetchData(LIBRARY_KEYS.playlists, () => bridge.getPlaylists()),
        fetchData(LIBRARY_KEYS.albums, () => bridge.getAlbumList()),
        bridge.checkFfmpegAvailable(),
      ]);
      if (!current()) return;
      setPlaylists(libraryPlaylists);
      setAlbums(libraryAlbums);
      setFfmpegAvailable(ffmpeg);
      loaded = true;
    } catch {
      if (!current()) return;
      setPlaylists([]);
      setAlbums([]);
    }
    setEnteringSyncId(null);
    setView('sync-select');
    if (!loaded) return;
    try {
      const content = await bridge.getSyncedContentIds(device.root_path);
      if (current()) setSynced(content);
    } catch {
      // A player that cannot be read only loses the count line and the pills.
    }
  };

  const leaveSyncSelect = () => {
    dropSyncEntry();
    setView('main');
  };

  const previewPlan = async () => {
    if (!syncDevice || planning) return;
    if (selectedPlaylists.length === 0 && selectedAlbums.length === 0) {
      setError(TEXTS.nothingSelected);
      return;
    }
    setPlanning(true);
    setError(null);
    try {
      const answer = await bridge.buildSyncPlan(
        syncPlanInput({
          deviceId: syncDevice.id,
          playlistIds: selectedPlaylists,
          albumIds: selectedAlbums,
          deleteExtras: options.deleteExtras,
          transcodeIfNeeded: options.transcodeIfNeeded,
          includeAlbumArt: options.includeAlbumArt,
        }),
      );
      setPlan(answer);
      setView('sync-plan');
    } catch {
      setError(TEXTS.planFailed);
    } finally {
      setPlanning(false);
    }
  };

  const startSync = async () => {
    if (!plan || syncing) return;
    setError(null);
    setRunDevice(syncDevice);
    setView('sync-progress');
    const started = await run.start(plan);
    if (started) return;
    setError(TEXTS.startFailed);
    setView('sync-plan');
  };

  const finishSync = () => {
    run.reset();
    setRunDevice(null);
    setPlan(null);
    setView('main');
  };

  // ---- Views ----

  if (view === 'device-content' && browseDevice) {
    return (
      <DeviceContentBrowser
        device={browseDevice}
        onBack={() => {
          setBrowseDevice(null);
          setView('main');
        }}
      />
    );
  }
  if (view === 'sync-progress') {
    return (
      <SyncProgressView
        device={runDevice ?? syncDevice}
        run={run.state}
        syncing={syncing}
        error={error ?? run.state.failure}
        onCancel={run.cancel}
        onDone={finishSync}
      />
    );
  }
  if (view === 'sync-plan' && plan) {
    return (
      <SyncPlanView
        plan={plan}
        syncing={syncing}
        error={error}
        onStart={() => void startSync()}
        onBack={() => setView('sync-select')}
      />
    );
  }
  if (view === 'sync-select' && syncDevice) {
    return (
      <SyncSelectView
        device={syncDevice}
        playlists={playlists}
        albums={albums}
        synced={synced}
        ffmpegAvailable={ffmpegAvailable}
        selectedPlaylists={selectedPlaylists}
        selectedAlbums={selectedAlbums}
        options={options}
        planning={planning}
        error={error}
        onTogglePlaylist={(id) => setSelectedPlaylists((ids) => toggleId(ids, id))}
        onToggleAlbum={(id) => setSelectedAlbums((ids) => toggleId(ids, id))}
        onSetPlaylists={setSelectedPlaylists}
        onSetAlbums={setSelectedAlbums}
        onOptions={setOptions}
        onPreview={() => void previewPlan()}
        onBack={leaveSyncSelect}
      />
    );
  }
  if (view === 'setup' && setupVolume) {
    return (
      <SetupView
        volume={setupVolume}
        form={form}
        error={error}
        saving={saving}
        pickerOpen={pickerOpen}
        onName={(name) => setForm((current) => ({ ...current, name }))}
        onToggleFormat={(format) =>
          setForm((current) => ({ ...current, formats: toggleFormat(current.formats, format) }))
        }
        onTemplate={(template) => setForm((current) => ({ ...current, template }))}
        onOpenPicker={() => setPickerOpen(true)}
        onClosePicker={() => setPickerOpen(false)}
        onApplyPreset={applyPreset}
        onSave={() => void saveProfile()}
        onCancel={() => {
          setPickerOpen(false);
          setView('main');
        }}
      />
    );
  }
  return (
    <MainView
      inShell={bridge.isDesktopShell}
      volumes={volumes}
      profiles={profiles}
      scanning={scanning}
      error={shownError}
      success={success}
      enteringSyncId={enteringSyncId}
      onScan={scanVolumes}
      onSetUp={openSetup}
      onBrowse={(profile) => {
        dropSyncEntry();
        setBrowseDevice(profile);
        setView('device-content');
      }}
      onSync={(profile) => void enterSync(profile)}
      onDelete={(profile) => void deleteProfile(profile)}
    />
  );
}
