// Every command of the back end and every event it sends, with their types:
// the one place the page says what it may send and what comes back.
//
// `COMMANDS` is what the dispatcher's own table says of each command (its
// argument keys in the order it reads them, their kinds), and is checked
// against the table the back end writes out at every build
// (commands.contract.test.ts). `CommandTypes` gives the argument and answer
// types the bridge's calls are typed with. `list` marks the commands that
// answer a list, which the bridge checks where the answer arrives, once.
import type {
  Album,
  AlbumArtInfo,
  ArtCacheDiagnostics,
  ArtFixJob,
  ArtFixJobItem,
  ArtFixJobOptions,
  ArtFixProgress,
  Artist,
  DapPreset,
  DetectedVolume,
  DeviceContentResult,
  DeviceProfile,
  LibraryStats,
  MusicFolder,
  Playlist,
  ReviewChoice,
  SaveDeviceProfileInput,
  ScanResponse,
  SyncedContentIds,
  SyncJob,
  SyncJobDetail,
  SyncPlan,
  SyncPlanInput,
  SyncProgressEvent,
  Track,
  TransferJob,
  TransferJobDetail,
  TransferProgress,
} from './types';

/** How the dispatcher reads one argument: a scalar kind, or a record by its name. */
export type ParamType = 'int64' | 'uint32' | 'text' | 'int64_list' | string;

export interface Param {
  key: string;
  type: ParamType;
  optional?: true;
}

export interface CommandSpec {
  params: readonly Param[];
  /** Answers a list (checked to be an array where it arrives). */
  list?: true;
}

const int64 = (key: string): Param => ({ key, type: 'int64' });
const text = (key: string): Param => ({ key, type: 'text' });
const record = (key: string, name: string): Param => ({ key, type: name });
const optional = (param: Param): Param => ({ ...param, optional: true });
const none: readonly Param[] = [];

/** Argument and answer types of each command. */
export interface CommandTypes {
  // Library and folders
  scan_library: { args: Record<string, never>; answer: ScanResponse };
  search_tracks: { args: { query: string; filters: null }; answer: Track[] };
  get_album_list: { args: Record<string, never>; answer: Album[] };
  get_artist_list: { args: Record<string, never>; answer: Artist[] };
  get_library_stats: { args: Record<string, never>; answer: LibraryStats };
  list_music_folders: { args: Record<string, never>; answer: MusicFolder[] };
  add_music_folder: { args: { path: string }; answer: MusicFolder };
  remove_music_folder: { args: { id: number }; answer: null };
  // Playlists and tracks
  get_playlists: { args: Record<string, never>; answer: Playlist[] };
  create_playlist: { args: { name: string }; answer: Playlist };
  delete_playlist: { args: { id: number }; answer: null };
  rename_playlist: { args: { id: number; name: string }; answer: null };
  get_playlist_tracks: { args: { playlistId: number }; answer: Track[] };
  add_track_to_playlist: { args: { playlistId: number; trackId: number }; answer: null };
  remove_track_from_playlist: { args: { playlistId: number; trackId: number }; answer: null };
  get_album_tracks: { args: { album: string; albumArtist: string }; answer: Track[] };
  get_artist_tracks: { args: { artist: string }; answer: Track[] };
  get_recently_added: { args: { limit: number }; answer: Track[] };
  reveal_in_file_manager: { args: { path: string }; answer: null };
  // Album art and artist images
  get_album_art: { args: { albumId: number }; answer: AlbumArtInfo };
  rescan_album_art: { args: { albumId: number }; answer: AlbumArtInfo };
  set_album_art_manual: { args: { albumId: number; imagePath: string }; answer: AlbumArtInfo };
  remove_album_art: { args: { albumId: number }; answer: null };
  rescan_all_missing_art: { args: Record<string, never>; answer: number };
  list_albums_missing_art: { args: Record<string, never>; answer: Album[] };
  set_artist_image_manual: { args: { artistId: number; imagePath: string }; answer: Artist };
  remove_artist_image: { args: { artistId: number }; answer: null };
  list_artists_missing_image: { args: Record<string, never>; answer: Artist[] };
  get_art_cache_diagnostics: { args: Record<string, never>; answer: ArtCacheDiagnostics | null };
  // The art-fix job
  start_art_fix: { args: { options: ArtFixJobOptions }; answer: ArtFixJob };
  get_art_fix_status: { args: { jobId: number }; answer: ArtFixJob };
  pause_art_fix: { args: { jobId: number }; answer: null };
  resume_art_fix: { args: { jobId: number }; answer: null };
  cancel_art_fix: { args: { jobId: number }; answer: null };
  get_art_fix_review_queue: { args: { jobId: number }; answer: ArtFixJobItem[] };
  submit_art_fix_review: { args: { jobId: number; itemId: number; choice: ReviewChoice }; answer: null };
  // Devices and presets
  list_device_profiles: { args: Record<string, never>; answer: DeviceProfile[] };
  save_device_profile: { args: { input: SaveDeviceProfileInput }; answer: DeviceProfile };
  delete_device_profile: { args: { id: number }; answer: null };
  apply_dap_preset_to_device: { args: { deviceId: number; presetId: string }; answer: DeviceProfile };
  list_dap_presets: { args: Record<string, never>; answer: DapPreset[] };
  get_dap_preset: { args: { presetId: string }; answer: DapPreset };
  list_detected_volumes: { args: Record<string, never>; answer: DetectedVolume[] };
  check_ffmpeg_available: { args: Record<string, never>; answer: boolean };
  // Sync
  build_sync_plan: { args: { input: SyncPlanInput }; answer: SyncPlan };
  run_sync_plan: { args: { plan: SyncPlan }; answer: SyncJob };
  cancel_sync_job: { args: { jobId: number }; answer: null };
  get_sync_job: { args: { jobId: number }; answer: SyncJobDetail | null };
  // Device content
  get_device_content: { args: { deviceRoot: string }; answer: DeviceContentResult };
  get_synced_content_ids: { args: { deviceRoot: string }; answer: SyncedContentIds };
  delete_device_track: { args: { deviceRoot: string; destPath: string }; answer: null };
  // Transfers
  create_transfer_job: { args: { deviceId: number; trackIds: number[] }; answer: TransferJob };
  retry_transfer_job: { args: { jobId: number }; answer: null };
  cancel_transfer_job: { args: { jobId: number }; answer: null };
  list_transfer_jobs: { args: { status: null }; answer: TransferJob[] };
  get_transfer_job_detail: { args: { jobId: number }; answer: TransferJobDetail };
  // The media server
  get_audio_server_port: { args: Record<string, never>; answer: number | null };
}

export type CommandName = keyof CommandTypes;
export type ArgsOf<K extends CommandName> = CommandTypes[K]['args'];
export type AnswerOf<K extends CommandName> = CommandTypes[K]['answer'];

/** What the dispatcher's table says of each command, in the page's words. */
export const COMMANDS: { readonly [K in CommandName]: CommandSpec } = {
  scan_library: { params: none },
  search_tracks: { params: [text('query'), optional(record('filters', 'SearchFilters'))], list: true },
  get_album_list: { params: none, list: true },
  get_artist_list: { params: none, list: true },
  get_library_stats: { params: none },
  list_music_folders: { params: none, list: true },
  add_music_folder: { params: [text('path')] },
  remove_music_folder: { params: [int64('id')] },
  get_playlists: { params: none, list: true },
  create_playlist: { params: [text('name')] },
  delete_playlist: { params: [int64('id')] },
  rename_playlist: { params: [int64('id'), text('name')] },
  get_playlist_tracks: { params: [int64('playlistId')], list: true },
  add_track_to_playlist: { params: [int64('playlistId'), int64('trackId')] },
  remove_track_from_playlist: { params: [int64('playlistId'), int64('trackId')] },
  get_album_tracks: { params: [text('album'), text('albumArtist')], list: true },
  get_artist_tracks: { params: [text('artist')], list: true },
  get_recently_added: { params: [optional({ key: 'limit', type: 'uint32' })], list: true },
  reveal_in_file_manager: { params: [text('path')] },
  get_album_art: { params: [int64('albumId')] },
  rescan_album_art: { params: [int64('albumId')] },
  set_album_art_manual: { params: [int64('albumId'), text('imagePath')] },
  remove_album_art: { params: [int64('albumId')] },
  rescan_all_missing_art: { params: none },
  list_albums_missing_art: { params: none, list: true },
  set_artist_image_manual: { params: [int64('artistId'), text('imagePath')] },
  remove_artist_image: { params: [int64('artistId')] },
  list_artists_missing_image: { params: none, list: true },
  get_art_cache_diagnostics: { params: none },
  start_art_fix: { params: [record('options', 'ArtFixJobOptions')] },
  get_art_fix_status: { params: [int64('jobId')] },
  pause_art_fix: { params: [int64('jobId')] },
  resume_art_fix: { params: [int64('jobId')] },
  cancel_art_fix: { params: [int64('jobId')] },
  get_art_fix_review_queue: { params: [int64('jobId')], list: true },
  submit_art_fix_review: { params: [int64('jobId'), int64('itemId'), record('choice', 'ReviewChoice')] },
  list_device_profiles: { params: none, list: true },
  save_device_profile: { params: [record('input', 'SaveDeviceProfileInput')] },
  delete_device_profile: { params: [int64('id')] },
  apply_dap_preset_to_device: { params: [int64('deviceId'), text('presetId')] },
  list_dap_presets: { params: none, list: true },
  get_dap_preset: { params: [text('presetId')] },
  list_detected_volumes: { params: none, list: true },
  check_ffmpeg_available: { params: none },
  build_sync_plan: { params: [record('input', 'SyncPlanInput')] },
  run_sync_plan: { params: [record('plan', 'SyncPlan')] },
  cancel_sync_job: { params: [int64('jobId')] },
  get_sync_job: { params: [int64('jobId')] },
  get_device_content: { params: [text('deviceRoot')] },
  get_synced_content_ids: { params: [text('deviceRoot')] },
  delete_device_track: { params: [text('deviceRoot'), text('destPath')] },
  create_transfer_job: { params: [int64('deviceId'), { key: 'trackIds', type: 'int64_list' }] },
  retry_transfer_job: { params: [int64('jobId')] },
  cancel_transfer_job: { params: [int64('jobId')] },
  list_transfer_jobs: { params: [optional(text('status'))], list: true },
  get_transfer_job_detail: { params: [int64('jobId')] },
  get_audio_server_port: { params: none },
};

/** Payload types of the three events. */
export interface EventTypes {
  'sync-progress': SyncProgressEvent;
  'transfer-progress': TransferProgress;
  'art-fix-progress': ArtFixProgress;
}
export type EventName = keyof EventTypes;
export const EVENTS: readonly EventName[] = ['sync-progress', 'transfer-progress', 'art-fix-progress'];
