// Device content records for page tests.
import type { DeviceContentResult, DeviceProfile, DeviceTrackEntry } from '../bridge/types';

export function makeDevice(overrides: Partial<DeviceProfile> = {}): DeviceProfile {
  return {
    id: 7,
    name: 'Pocket',
    root_path: '/media/pocket',
    supported_formats: ['mp3', 'flac'],
    folder_template: '{artist}/{album}',
    preset_id: null,
    created_at: '2026-01-01 00:00:00',
    ...overrides,
  };
}

/** An entry at /media/pocket/Music/<artist>/<album>/<file>, tags as given. */
export function makeEntry(file: string, tags: Partial<DeviceTrackEntry> = {}): DeviceTrackEntry {
  const artist = tags.artist ?? 'Artist';
  const album = tags.album ?? 'Album';
  return {
    dest_path: `/media/pocket/Music/${artist || 'Unknown'}/${album || 'Unknown'}/${file}`,
    track_id: 1,
    src_path: `/music/${file}`,
    file_size: 1024,
    title: file.replace(/\.[^.]+$/, ''),
    artist,
    album,
    ...tags,
  };
}

export function content(tracks: DeviceTrackEntry[], more: Partial<DeviceContentResult> = {}): DeviceContentResult {
  return { tracks, playlists: [], last_sync: null, ...more };
}
