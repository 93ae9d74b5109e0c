// DesktopBridge: the page's only road to the back end.
//
// How pages use it
// ----------------
//   import { bridge } from '../bridge/bridge';
//   const playlists = await bridge.getPlaylists();
//   if (!bridge.isDesktopShell) { ...show the preview notice... }
//
// `bridge` is a live module binding: always read it at call time (as above),
// never copy it into a module-level constant. Tests swap it for the shared
// fake with `installFakeBridge()` from src/test/fake-bridge.ts; the test
// setup puts the real one back after every test (`resetBridge`).
//
// Every command method sends the command's camelCase argument object and
// answers the back end's JSON value unchanged. A failure rejects with the
// command's error text itself, a bare string with no `message` field; the
// bridge never wraps, retries or times out a call.
//
// Outside the desktop shell (the page in an ordinary browser) reads answer
// their empty value, changes fail with "Not running in desktop app" without
// any request, subscriptions answer null, pickers ask with a text prompt and
// the five playlist calls try same-origin "/api/playlists" requests.
//
// The shell's three channel modules (command, event, dialog) are reached only
// through import(), so they stay chunks of their own and load on first use.
import type { OpenDialogOptions } from './dialog';
import type { ShellConfig } from './command';
import { COMMANDS, type AnswerOf, type ArgsOf, type CommandName } from './commands';
import { announceCommandDone, announceEvent } from './changes';
import type {
  Album,
  AlbumArtInfo,
  ArtCacheDiagnostics,
  ArtFixJob,
  ArtFixJobItem,
  ArtFixJobOptions,
  ArtFixProgress,
  Artist,
  CloseAnswer,
  DapPreset,
  DetectedVolume,
  DeviceContentResult,
  DeviceProfile,
  LibraryStats,
  LiveJobs,
  MusicFolder,
  Playlist,
  ReviewChoice,
  SaveDeviceProfileInput,
  ScanResponse,
  SyncedContentIds,
  SyncJob,
  SyncPlan,
  SyncPlanInput,
  SyncProgressEvent,
  Track,
  TransferJob,
  TransferJobDetail,
  TransferProgress,
} from './types';

export type { ShellConfig } from './command';
export type { OpenDialogOptions } from './dialog';

export const NOT_IN_DESKTOP_APP = 'Not running in desktop app';
/** A list command that answered something other than a list. */
export const MALFORMED_ANSWER = 'Malformed reply from the desktop shell';

/** Unsubscribes one handler; the shell drops the subscription with its last handler. */
export type Unsubscribe = () => void;

export interface DesktopBridge {
  /** True inside the desktop shell; fixed when the bundle loads. */
  readonly isDesktopShell: boolean;

  // Library and folders
  addMusicFolder(path: string): Promise<MusicFolder>;
  removeMusicFolder(id: number): Promise<null>;
  listMusicFolders(): Promise<MusicFolder[]>;
  scanLibrary(): Promise<ScanResponse>;
  getLibraryStats(): Promise<LibraryStats>;
  /** Sends `filters: null` always. */
  searchTracks(query: string): Promise<Track[]>;
  getAlbumList(): Promise<Album[]>;
  getArtistList(): Promise<Artist[]>;
  /** `limit` 20 when none or 0 is given. */
  getRecentlyAdded(limit?: number): Promise<Track[]>;
  getAlbumTracks(album: string, albumArtist: string): Promise<Track[]>;
  getArtistTracks(artist: string): Promise<Track[]>;

  // Playlists
  getPlaylists(): Promise<Playlist[]>;
  createPlaylist(name: string): Promise<Playlist>;
  deletePlaylist(id: number): Promise<null>;
  getPlaylistTracks(playlistId: number): Promise<Track[]>;
  addTrackToPlaylist(playlistId: number, trackId: number): Promise<null>;
  revealInFileManager(path: string): Promise<null>;

  // Devices, presets and sync
  listDetectedVolumes(): Promise<DetectedVolume[]>;
  saveDeviceProfile(input: SaveDeviceProfileInput): Promise<DeviceProfile>;
  listDeviceProfiles(): Promise<DeviceProfile[]>;
  deleteDeviceProfile(id: number): Promise<null>;
  checkFfmpegAvailable(): Promise<boolean>;
  getArtCacheDiagnostics(): Promise<ArtCacheDiagnostics | null>;
  listDapPresets(): Promise<DapPreset[]>;
  getSyncedContentIds(deviceRoot: string): Promise<SyncedContentIds>;
  buildSyncPlan(input: SyncPlanInput): Promise<SyncPlan>;
  runSyncPlan(plan: SyncPlan): Promise<SyncJob>;
  cancelSyncJob(jobId: number): Promise<null>;
  getAudioServerPort(): Promise<number | null>;

  // Artwork
  rescanAlbumArt(albumId: number): Promise<AlbumArtInfo>;
  rescanAllMissingArt(): Promise<number>;
  setAlbumArtManual(albumId: number, imagePath: string): Promise<AlbumArtInfo>;
  removeAlbumArt(albumId: number): Promise<null>;
  setArtistImageManual(artistId: number, imagePath: string): Promise<Artist>;
  removeArtistImage(artistId: number): Promise<null>;
  listArtistsMissingImage(): Promise<Artist[]>;
  listAlbumsMissingArt(): Promise<Album[]>;
  startArtFix(options: ArtFixJobOptions): Promise<ArtFixJob>;
  getArtFixStatus(jobId: number): Promise<ArtFixJob>;
  pauseArtFix(jobId: number): Promise<null>;
  resumeArtFix(jobId: number): Promise<null>;
  cancelArtFix(jobId: number): Promise<null>;
  getArtFixReviewQueue(jobId: number): Promise<ArtFixJobItem[]>;
  submitArtFixReview(jobId: number, itemId: number, choice: ReviewChoice): Promise<null>;

  // Transfers and device content
  createTransferJob(deviceId: number, trackIds: number[]): Promise<TransferJob>;
  getTransferJobDetail(jobId: number): Promise<TransferJobDetail>;
  /** Sends `status: null` always. */
  listTransferJobs(): Promise<TransferJob[]>;
  cancelTransferJob(jobId: number): Promise<null>;
  retryTransferJob(jobId: number): Promise<null>;
  getDeviceContent(deviceRoot: string): Promise<DeviceContentResult>;
  deleteDeviceTrack(deviceRoot: string, destPath: string): Promise<null>;

  // Events: resolve to the unsubscribe function once the shell confirmed; null outside the shell.
  onSyncProgress(handler: (event: SyncProgressEvent) => void): Promise<Unsubscribe | null>;
  onArtFixProgress(handler: (progress: ArtFixProgress) => void): Promise<Unsubscribe | null>;
  onTransferProgress(handler: (progress: TransferProgress) => void): Promise<Unsubscribe | null>;

  // Native pickers: the chosen absolute path, or null when cancelled.
  pickFolder(): Promise<string | null>;
  pickImage(): Promise<string | null>;

  // Media server addresses
  loadAudioServerPort(): Promise<number | null>;
  /**
   * A file of the art cache by the name an answer gave it (an album's
   * art_cache_name, an artist's image_cache_name). Synchronous; null until a
   * non-zero port is cached.
   */
  artUrl(name: string): string | null;
  audioUrl(path: string): Promise<string | null>;

  /** The shell's version and release-service base; the build's values in the preview. */
  getShellConfig(): Promise<ShellConfig>;

  /**
   * The jobs whose worker runs now. A job row may read "running" long after
   * its process died; only this says that a run is live. None in the preview.
   */
  getLiveJobs(): Promise<LiveJobs>;
  /** A close of the window held while runs go on (never in the preview). */
  onCloseRequested(handler: (jobs: LiveJobs) => void): Promise<Unsubscribe | null>;
  /** Answers a close request: asking the user now, stay, or leave. */
  answerClose(answer: CloseAnswer): Promise<null>;
}

/** What the bridge needs of the shell: a command call, an event subscription, an open dialog. */
export interface ShellChannel {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unsubscribe>;
  openDialog(options: Readonly<OpenDialogOptions>): Promise<unknown>;
}

export interface BridgeSetup {
  /** Read on every call, so a test double may switch it; the real bridge passes a constant. */
  isDesktopShell: () => boolean;
  channel: ShellChannel;
  /** What getShellConfig answers outside the shell (default: BUILD_CONFIG). */
  buildConfig?: ShellConfig;
}

/** The shell's channel modules, each loaded on first use. */
export const shellChannel: ShellChannel = {
  invoke: (cmd, args) => import('./command').then((m) => m.invoke(cmd, args)),
  listen: (event, handler) => import('./event').then((m) => m.listen(event, handler)),
  openDialog: (options) => import('./dialog').then((m) => m.open(options)),
};

/** Decided once, when the bundle is evaluated. */
export const IN_DESKTOP_SHELL: boolean =
  typeof window !== 'undefined' && Boolean(window.webkit?.messageHandlers?.solvaret);

/** Values the preview mode answers for the shell's settings. */
export const BUILD_CONFIG: ShellConfig = Object.freeze({
  version: '0.1.0',
  releaseBaseUrl: import.meta.env.VITE_RELEASE_BASE_URL ?? 'https://releases.solvaret.app',
});

const FOLDER_DIALOG: Readonly<OpenDialogOptions> = Object.freeze({ directory: true, multiple: false });
const IMAGE_DIALOG: Readonly<OpenDialogOptions> = Object.freeze({
  directory: false,
  multiple: false,
  filters: Object.freeze([
    Object.freeze({ name: 'Images', extensions: Object.freeze(['jpg', 'jpeg', 'png', 'webp']) }),
  ]),
} as unknown as OpenDialogOptions);

const FOLDER_PROMPT = 'Enter folder path (desktop app uses native dialog):';
const IMAGE_PROMPT = 'Enter image file path:';

// ---- Preview-mode playlist requests ----

async function readJson(response: Response): Promise<unknown> {
  try {
    return await response.json();
  } catch {
    return undefined;
  }
}

async function previewList<T>(url: string): Promise<T[]> {
  const response = await fetch(url);
  if (!response.ok) return [];
  const body = await readJson(response);
  return Array.isArray(body) ? (body as T[]) : [];
}

async function previewChange(url: string, init: RequestInit, fallbackError: string): Promise<unknown> {
  const response = await fetch(url, init);
  const body = await readJson(response);
  if (response.ok) return body;
  const error = body && typeof body === 'object' ? (body as { error?: unknown }).error : undefined;
  throw typeof error === 'string' && error !== '' ? error : fallbackError;
}

function jsonPost(body: unknown): RequestInit {
  return { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
}

function promptForPath(text: string): string | null {
  const typed = window.prompt(text);
  return typed && typed.trim() !== '' ? typed : null;
}

// ---- The bridge ----

type Preview<T> = { value: () => T } | 'fails';
const fails = 'fails' as const;
const empty = <T>(make: () => T): Preview<T> => ({ value: make });
const emptyList = <T>(): Preview<T[]> => empty(() => []);

export function createBridge(setup: BridgeSetup): DesktopBridge {
  const { channel } = setup;
  const buildConfig = setup.buildConfig ?? BUILD_CONFIG;
  const inShell = setup.isDesktopShell;
  let cachedPort: number | null = null;

  // One command: its answer checked once, here, and the views that show
  // what it changed told so.
  async function call<K extends CommandName>(
    cmd: K,
    args: ArgsOf<K>,
    preview: Preview<AnswerOf<K>>,
  ): Promise<AnswerOf<K>> {
    if (!inShell()) {
      if (preview === fails) throw NOT_IN_DESKTOP_APP;
      return preview.value();
    }
    const answer = await channel.invoke(cmd, args as Record<string, unknown>);
    if (COMMANDS[cmd].list && !Array.isArray(answer)) throw MALFORMED_ANSWER;
    announceCommandDone(cmd);
    return answer as AnswerOf<K>;
  }

  function subscribe<T>(event: string, handler: (payload: T) => void): Promise<Unsubscribe | null> {
    if (!inShell()) return Promise.resolve(null);
    return channel.listen(event, (payload) => {
      announceEvent(event, payload);
      (handler as (payload: unknown) => void)(payload);
    });
  }

  async function pick(options: Readonly<OpenDialogOptions>, promptText: string): Promise<string | null> {
    if (!inShell()) return promptForPath(promptText);
    const chosen = await channel.openDialog(options);
    return typeof chosen === 'string' && chosen !== '' ? chosen : null;
  }

  function usablePort(): number | null {
    return cachedPort ? cachedPort : null;
  }

  const bridge: DesktopBridge = {
    get isDesktopShell() {
      return inShell();
    },

    addMusicFolder: (path) => call('add_music_folder', { path }, fails),
    removeMusicFolder: (id) => call('remove_music_folder', { id }, fails),
    listMusicFolders: () => call('list_music_folders', {}, emptyList()),
    scanLibrary: () => call('scan_library', {}, fails),
    getLibraryStats: () =>
      call(
        'get_library_stats',
        {},
        empty(() => ({ total_tracks: 0, total_artists: 0, total_albums: 0, total_playlists: 0, total_folders: 0 })),
      ),
    searchTracks: (query) => call('search_tracks', { query, filters: null }, emptyList()),
    getAlbumList: () => call('get_album_list', {}, emptyList()),
    getArtistList: () => call('get_artist_list', {}, emptyList()),
    getRecentlyAdded: (limit) => call('get_recently_added', { limit: limit ? limit : 20 }, emptyList()),
    getAlbumTracks: (album, albumArtist) => call('get_album_tracks', { album, albumArtist }, emptyList()),
    getArtistTracks: (artist) => call('get_artist_tracks', { artist }, emptyList()),

    getPlaylists: () => (inShell() ? call('get_playlists', {}, fails) : previewList<Playlist>('/api/playlists')),
    createPlaylist: (name) =>
      inShell()
        ? call('create_playlist', { name }, fails)
        : previewChange('/api/playlists', jsonPost({ name }), 'Failed to create playlist').then((body) => {
            if (body === null || typeof body !== 'object') throw 'Failed to create playlist';
            return body as Playlist;
          }),
    deletePlaylist: (id) =>
      inShell()
        ? call('delete_playlist', { id }, fails)
        : previewChange(`/api/playlists/${id}`, { method: 'DELETE' }, 'Failed to delete playlist').then(() => null),
    getPlaylistTracks: (playlistId) =>
      inShell()
        ? call('get_playlist_tracks', { playlistId }, fails)
        : previewList<Track>(`/api/playlists/${playlistId}/tracks`),
    addTrackToPlaylist: (playlistId, trackId) =>
      inShell()
        ? call('add_track_to_playlist', { playlistId, trackId }, fails)
        : previewChange(`/api/playlists/${playlistId}/tracks`, jsonPost({ trackId }), 'Failed to add track').then(
            () => null,
          ),
    revealInFileManager: (path) => call('reveal_in_file_manager', { path }, fails),

    listDetectedVolumes: () => call('list_detected_volumes', {}, emptyList()),
    saveDeviceProfile: (input) => call('save_device_profile', { input }, fails),
    listDeviceProfiles: () => call('list_device_profiles', {}, emptyList()),
    deleteDeviceProfile: (id) => call('delete_device_profile', { id }, fails),
    checkFfmpegAvailable: () =>
      call(
        'check_ffmpeg_available',
        {},
        empty(() => false),
      ),
    getArtCacheDiagnostics: () =>
      call(
        'get_art_cache_diagnostics',
        {},
        empty(() => null),
      ),
    listDapPresets: () => call('list_dap_presets', {}, emptyList()),
    getSyncedContentIds: (deviceRoot) => call('get_synced_content_ids', { deviceRoot }, fails),
    buildSyncPlan: (input) => call('build_sync_plan', { input }, fails),
    runSyncPlan: (plan) => call('run_sync_plan', { plan }, fails),
    cancelSyncJob: (jobId) => call('cancel_sync_job', { jobId }, fails),
    getAudioServerPort: () =>
      call(
        'get_audio_server_port',
        {},
        empty(() => null),
      ).then((port) => {
        if (typeof port === 'number') cachedPort = port;
        return port;
      }),

    rescanAlbumArt: (albumId) => call('rescan_album_art', { albumId }, fails),
    rescanAllMissingArt: () => call('rescan_all_missing_art', {}, fails),
    setAlbumArtManual: (albumId, imagePath) => call('set_album_art_manual', { albumId, imagePath }, fails),
    removeAlbumArt: (albumId) => call('remove_album_art', { albumId }, fails),
    setArtistImageManual: (artistId, imagePath) => call('set_artist_image_manual', { artistId, imagePath }, fails),
    removeArtistImage: (artistId) => call('remove_artist_image', { artistId }, fails),
    listArtistsMissingImage: () => call('list_artists_missing_image', {}, emptyList()),
    listAlbumsMissingArt: () => call('list_albums_missing_art', {}, emptyList()),
    startArtFix: (options) => call('start_art_fix', { options }, fails),
    getArtFixStatus: (jobId) => call('get_art_fix_status', { jobId }, fails),
    pauseArtFix: (jobId) => call('pause_art_fix', { jobId }, fails),
    resumeArtFix: (jobId) => call('resume_art_fix', { jobId }, fails),
    cancelArtFix: (jobId) => call('cancel_art_fix', { jobId }, fails),
    getArtFixReviewQueue: (jobId) => call('get_art_fix_review_queue', { jobId }, emptyList()),
    submitArtFixReview: (jobId, itemId, choice) => call('submit_art_fix_review', { jobId, itemId, choice }, fails),

    createTransferJob: (deviceId, trackIds) => call('create_transfer_job', { deviceId, trackIds }, fails),
    getTransferJobDetail: (jobId) => call('get_transfer_job_detail', { jobId }, fails),
    listTransferJobs: () => call('list_transfer_jobs', { status: null }, emptyList()),
    cancelTransferJob: (jobId) => call('cancel_transfer_job', { jobId }, fails),
    retryTransferJob: (jobId) => call('retry_transfer_job', { jobId }, fails),
    getDeviceContent: (deviceRoot) => call('get_device_content', { deviceRoot }, fails),
    deleteDeviceTrack: (deviceRoot, destPath) => call('delete_device_track', { deviceRoot, destPath }, fails),

    onSyncProgress: (handler) => subscribe('sync-progress', handler),
    onArtFixProgress: (handler) => subscribe('art-fix-progress', handler),
    onTransferProgress: (handler) => subscribe('transfer-progress', handler),

    pickFolder: () => pick(FOLDER_DIALOG, FOLDER_PROMPT),
    pickImage: () => pick(IMAGE_DIALOG, IMAGE_PROMPT),

    async loadAudioServerPort() {
      if (cachedPort !== null) return cachedPort;
      if (!inShell()) return null;
      await bridge.getAudioServerPort();
      return cachedPort;
    },
    artUrl(name) {
      const port = usablePort();
      return port === null ? null : `http://127.0.0.1:${port}/art/${encodeURIComponent(name)}`;
    },
    async audioUrl(path) {
      if (!inShell()) return null;
      const port = cachedPort !== null ? cachedPort : await bridge.loadAudioServerPort();
      if (!port) return null;
      // One URL component: every "/" of the path becomes %2F.
      return `http://127.0.0.1:${port}/${encodeURIComponent(path)}`;
    },

    getShellConfig: () =>
      inShell() ? (channel.invoke('__config', {}) as Promise<ShellConfig>) : Promise.resolve({ ...buildConfig }),

    getLiveJobs: () =>
      inShell()
        ? (channel.invoke('__live_jobs', {}) as Promise<LiveJobs>)
        : Promise.resolve({ sync: [], transfer: [], art_fix: [] }),
    onCloseRequested: (handler) => subscribe('close-requested', handler),
    answerClose: (answer) =>
      inShell() ? (channel.invoke('__close', { answer }) as Promise<null>) : Promise.resolve(null),
  };
  return bridge;
}

/** The bridge of this page: the shell's channel, or the preview outside it. */
export const desktopBridge: DesktopBridge = createBridge({
  isDesktopShell: () => IN_DESKTOP_SHELL,
  channel: shellChannel,
});

/** The bridge pages call. A live binding: read it at call time. */
export let bridge: DesktopBridge = desktopBridge;

/** Replaces the page's bridge (tests install the fake through this). */
export function setBridge(replacement: DesktopBridge): void {
  bridge = replacement;
}

/** Puts the real bridge back. */
export function resetBridge(): void {
  bridge = desktopBridge;
}
