// Device, plan and progress records for the Devices page's tests.
import type { DetectedVolume, DeviceProfile, SyncPlan, SyncPlanAction, SyncProgressEvent } from '../bridge/types';

export function makeVolume(name: string, overrides: Partial<DetectedVolume> = {}): DetectedVolume {
  return {
    name,
    mount_point: `/media/u/${name}`,
    total_bytes: 64 * 1024 ** 3,
    free_bytes: 12 * 1024 ** 3,
    is_removable: true,
    is_writable: true,
    filesystem: 'exfat',
    ...overrides,
  };
}

export function makeProfile(id: number, name: string, overrides: Partial<DeviceProfile> = {}): DeviceProfile {
  return {
    id,
    name,
    root_path: `/media/u/${name}`,
    supported_formats: ['mp3', 'flac'],
    folder_template: '{artist}/{album}',
    preset_id: null,
    created_at: '2026-01-01 00:00:00',
    ...overrides,
  };
}

export function makeAction(action: string, dst: string, overrides: Partial<SyncPlanAction> = {}): SyncPlanAction {
  return {
    action: action as SyncPlanAction['action'],
    src: '/music/x.flac',
    dst,
    track_id: 1,
    playlist_id: null,
    bytes: 1000,
    reason: 'Not on device',
    ...overrides,
  };
}

/** A plan whose totals follow its actions. */
export function makePlan(actions: SyncPlanAction[], overrides: Partial<SyncPlan> = {}): SyncPlan {
  const count = (word: string) => actions.filter((a) => a.action === word).length;
  return {
    device_id: 1,
    device_name: 'FAKEDAP',
    device_root: '/media/u/FAKEDAP',
    actions,
    total_bytes: actions.reduce((sum, a) => sum + (a.action === 'SKIP' || a.action === 'DELETE' ? 0 : a.bytes), 0),
    total_copy: count('COPY'),
    total_skip: count('SKIP'),
    total_delete: count('DELETE'),
    total_transcode: count('TRANSCODE_COPY'),
    total_playlist: count('CREATE_PLAYLIST_M3U'),
    total_art: count('COPY_ART'),
    ...overrides,
  };
}

export function makeEvent(overrides: Partial<SyncProgressEvent> = {}): SyncProgressEvent {
  return {
    job_id: 11,
    action_index: 0,
    total_actions: 4,
    current_action: 'COPY',
    current_file: '/media/u/FAKEDAP/Music/A/B/01 - One.mp3',
    bytes_done: 0,
    bytes_total: 1000,
    status: 'in_progress',
    error: null,
    ...overrides,
  };
}
