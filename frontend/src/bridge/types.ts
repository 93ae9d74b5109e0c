// The records the back end answers and broadcasts, as the page receives them.
// Keys are the back end's own snake_case field names; 64-bit integers arrive
// as plain numbers (ids and byte counts stay far below 2^53). A field that is
// "text or null" is always present, never left out.

// ---- Library ----

export interface Track {
  id: number;
  path: string;
  title: string;
  artist: string;
  album: string;
  album_artist: string;
  track_no: number | null;
  disc_no: number | null;
  year: number | null;
  genre: string | null;
  duration_ms: number;
  codec: string;
  bitrate: number | null;
  sample_rate: number | null;
  file_size: number;
  mtime: string;
  added_at: string;
}

/** "none", "folder", "embedded", "manual", or "online:" + a lookup source word. */
export type ArtSource = string;

export interface Album {
  id: number;
  name: string;
  album_artist: string;
  year: number | null;
  art_path: string | null;
  art_source: ArtSource;
  art_cache_path: string | null;
  art_hash: string | null;
  /** The file of the art cache that shows this album; the media server serves it under /art/. */
  art_cache_name: string;
}

export interface Artist {
  id: number;
  name: string;
  mbid: string | null;
  /** "online", "manual", "none" or null. */
  image_source: string | null;
  image_cache_path: string | null;
  /** The file of the art cache that holds this artist's image, when it has one. */
  image_cache_name: string;
}

export interface MusicFolder {
  id: number;
  path: string;
  created_at: string;
}

export interface Playlist {
  id: number;
  name: string;
  created_at: string;
}

export interface LibraryStats {
  total_tracks: number;
  total_artists: number;
  total_albums: number;
  total_playlists: number;
  total_folders: number;
}

export interface ScanResponse {
  files_found: number;
  files_indexed: number;
  files_skipped: number;
  files_removed: number;
  art_found: number;
  errors: string[];
}

// ---- Devices and presets ----

export interface DeviceProfile {
  id: number;
  name: string;
  root_path: string;
  supported_formats: string[];
  folder_template: string;
  preset_id: string | null;
  created_at: string;
}

export interface SaveDeviceProfileInput {
  name: string;
  root_path: string;
  supported_formats?: string[];
  preset_id?: string | null;
  folder_template?: string | null;
}

export type PresetConfidence = 'high' | 'medium' | 'low';

export interface DapPreset {
  id: string;
  brand: string;
  model: string;
  supported_formats: string[];
  transcode_target: string;
  folder_template: string;
  confidence: PresetConfidence;
}

export interface DetectedVolume {
  name: string;
  mount_point: string;
  total_bytes: number;
  free_bytes: number;
  is_removable: boolean;
  is_writable: boolean;
  /** "unknown" when it was not found. */
  filesystem: string;
}

// ---- Sync ----

export interface SyncOptions {
  delete_extras: boolean;
  transcode_if_needed: boolean;
  /** true when left out. */
  include_album_art?: boolean;
}

export interface SyncPlanInput {
  device_id: number;
  playlist_ids?: number[] | null;
  album_ids?: number[] | null;
  track_ids?: number[] | null;
  options: SyncOptions;
}

export type SyncActionWord = 'COPY' | 'TRANSCODE_COPY' | 'SKIP' | 'DELETE' | 'CREATE_PLAYLIST_M3U' | 'COPY_ART';

export interface SyncPlanAction {
  action: SyncActionWord;
  src: string;
  /** Absolute "/"-separated path on the device. */
  dst: string;
  track_id: number | null;
  playlist_id: number | null;
  bytes: number;
  reason: string;
}

export interface SyncPlan {
  device_id: number;
  device_name: string;
  device_root: string;
  actions: SyncPlanAction[];
  total_bytes: number;
  total_copy: number;
  total_skip: number;
  total_delete: number;
  total_transcode: number;
  total_playlist: number;
  total_art: number;
}

/** "pending", "running", "paused", "completed", "cancelled", "failed", ... */
export type JobStatus = string;

export interface SyncJob {
  id: number;
  device_id: number;
  status: JobStatus;
  created_at: string;
  updated_at: string;
}

export interface SyncJobItem {
  job_id: number;
  action: SyncActionWord;
  src: string;
  dst: string;
  status: JobStatus;
  bytes_total: number;
  bytes_done: number;
}

export interface SyncJobDetail {
  job: SyncJob;
  items: SyncJobItem[];
}

/** Payload of "sync-progress". */
export interface SyncProgressEvent {
  job_id: number;
  /** Counts from 0; equals total_actions in the final "DONE" event. */
  action_index: number;
  total_actions: number;
  /** An action word, or "DONE" / "ERROR" for the run's last event. */
  current_action: string;
  current_file: string;
  bytes_done: number;
  bytes_total: number;
  /** "in_progress", "completed", "failed" or "cancelled". */
  status: string;
  error: string | null;
}

export interface SyncedContentIds {
  album_ids: number[];
  playlist_ids: number[];
  track_count: number;
}

// ---- Transfers ----

export interface TransferJob {
  id: number;
  device_id: number;
  status: JobStatus;
  created_at: string;
  updated_at: string;
}

export interface TransferJobItem {
  id: number;
  job_id: number;
  track_id: number;
  src_path: string;
  dst_path: string;
  /** "pending", "in_progress", "completed" or "failed". */
  status: string;
  bytes_total: number;
  bytes_done: number;
  error: string | null;
}

export interface TransferJobDetail {
  job: TransferJob;
  items: TransferJobItem[];
}

/** Payload of "transfer-progress". */
export interface TransferProgress {
  job_id: number;
  item_id: number;
  track_id: number;
  track_title: string;
  /** "copying", "transcoding", "done", "error", "cancelled" or "all_done". */
  phase: string;
  bytes_done: number;
  bytes_total: number;
  status: string;
  error: string | null;
  items_done: number;
  items_total: number;
}

// ---- What a player holds ----

export interface DeviceTrackEntry {
  dest_path: string;
  track_id: number;
  src_path: string;
  file_size: number;
  title: string | null;
  artist: string | null;
  album: string | null;
}

export interface PlaylistManifestEntry {
  playlist_id: number;
  name: string;
  dest_path: string;
  track_count: number;
}

export interface DeviceContentResult {
  tracks: DeviceTrackEntry[];
  playlists: PlaylistManifestEntry[];
  last_sync: string | null;
}

// ---- Artwork ----

export interface AlbumArtInfo {
  album_id: number;
  art_source: ArtSource;
  art_hash: string | null;
  has_art: boolean;
}

export interface ArtCacheDiagnostics {
  cache_dir: string;
  exists: boolean;
  writable: boolean;
  file_count: number;
  error: string | null;
}

export interface ArtFixJobOptions {
  fix_albums: boolean;
  fix_artists: boolean;
  only_replace_missing: boolean;
  ask_when_uncertain: boolean;
  replace_low_res: boolean;
  limit_network: boolean;
}

/** Payload of "art-fix-progress", and the content of `ArtFixJob.progress_json`. */
export interface ArtFixProgress {
  total_albums: number;
  total_artists: number;
  processed: number;
  fixed: number;
  skipped: number;
  needs_review: number;
  failed: number;
  current_item: string | null;
  phase: string;
  /** Why the job ended "failed" (the online services could not be reached), else null. */
  error: string | null;
}

export interface ArtFixJob {
  id: number;
  status: JobStatus;
  /** JSON text of `ArtFixJobOptions`. */
  options_json: string;
  created_at: string;
  updated_at: string;
  /** JSON text of `ArtFixProgress`; never null. */
  progress_json: string;
}

export interface ArtFixJobItem {
  id: number;
  job_id: number;
  kind: 'album' | 'artist';
  entity_id: number;
  entity_name: string;
  /** "pending", "fixed", "skipped", "needs_review", "failed", ... */
  status: string;
  reason: string | null;
  /** JSON text of an `ArtFixCandidate[]`, or null. */
  candidate_json: string | null;
}

export interface ArtFixCandidate {
  mbid: string;
  name: string;
  disambiguation: string | null;
  /** 0 to 100. */
  score: number;
  image_url: string | null;
}

export interface ReviewChoice {
  accept: boolean;
  candidate_mbid?: string | null;
  remember: boolean;
}

/** The jobs that a worker of the back end runs now, by kind (answer of the shell's "__live_jobs"). */
export interface LiveJobs {
  sync: number[];
  transfer: number[];
  art_fix: number[];
}

/** The page's answer to a close request of the window. */
export type CloseAnswer = 'asking' | 'stay' | 'leave';
