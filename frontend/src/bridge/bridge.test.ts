import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createBridge, MALFORMED_ANSWER, NOT_IN_DESKTOP_APP, type DesktopBridge, type ShellChannel } from './bridge';
import { COMMANDS, type CommandName } from './commands';

type Sent = { cmd: string; args: Record<string, unknown> };

function fakeChannel(answer: (cmd: string) => unknown = () => 'ANSWER') {
  const sent: Sent[] = [];
  const dialogs: unknown[] = [];
  const channel: ShellChannel = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      sent.push({ cmd, args });
      return answer(cmd);
    }),
    listen: vi.fn(async () => () => undefined),
    openDialog: vi.fn(async (options) => {
      dialogs.push(options);
      return '/chosen';
    }),
  };
  return { channel, sent, dialogs };
}

const ZERO_STATS = { total_tracks: 0, total_artists: 0, total_albums: 0, total_playlists: 0, total_folders: 0 };
const FAILS = Symbol('fails');
const HTTP = Symbol('http');
const plan = { device_id: 1, actions: [] };
const input = { device_id: 1, options: { delete_extras: false, transcode_if_needed: true } };

// [method, call arguments, command, argument object sent, preview answer]
const TABLE: [keyof DesktopBridge, unknown[], string, Record<string, unknown>, unknown][] = [
  ['addMusicFolder', ['/m'], 'add_music_folder', { path: '/m' }, FAILS],
  ['removeMusicFolder', [3], 'remove_music_folder', { id: 3 }, FAILS],
  ['listMusicFolders', [], 'list_music_folders', {}, []],
  ['scanLibrary', [], 'scan_library', {}, FAILS],
  ['getLibraryStats', [], 'get_library_stats', {}, ZERO_STATS],
  ['searchTracks', ['abc', { artist: 'x' }], 'search_tracks', { query: 'abc', filters: null }, []],
  ['getAlbumList', [], 'get_album_list', {}, []],
  ['getArtistList', [], 'get_artist_list', {}, []],
  ['getRecentlyAdded', [50], 'get_recently_added', { limit: 50 }, []],
  ['getRecentlyAdded', [], 'get_recently_added', { limit: 20 }, []],
  ['getRecentlyAdded', [0], 'get_recently_added', { limit: 20 }, []],
  ['getAlbumTracks', ['A', 'B'], 'get_album_tracks', { album: 'A', albumArtist: 'B' }, []],
  ['getArtistTracks', ['B'], 'get_artist_tracks', { artist: 'B' }, []],
  ['getPlaylists', [], 'get_playlists', {}, HTTP],
  ['createPlaylist', ['P'], 'create_playlist', { name: 'P' }, HTTP],
  ['deletePlaylist', [4], 'delete_playlist', { id: 4 }, HTTP],
  ['getPlaylistTracks', [4], 'get_playlist_tracks', { playlistId: 4 }, HTTP],
  ['addTrackToPlaylist', [4, 9], 'add_track_to_playlist', { playlistId: 4, trackId: 9 }, HTTP],
  ['revealInFileManager', ['/m/a.flac'], 'reveal_in_file_manager', { path: '/m/a.flac' }, FAILS],
  ['listDetectedVolumes', [], 'list_detected_volumes', {}, []],
  [
    'saveDeviceProfile',
    [{ name: 'n', root_path: '/v' }],
    'save_device_profile',
    { input: { name: 'n', root_path: '/v' } },
    FAILS,
  ],
  ['listDeviceProfiles', [], 'list_device_profiles', {}, []],
  ['deleteDeviceProfile', [2], 'delete_device_profile', { id: 2 }, FAILS],
  ['checkFfmpegAvailable', [], 'check_ffmpeg_available', {}, false],
  ['getArtCacheDiagnostics', [], 'get_art_cache_diagnostics', {}, null],
  ['listDapPresets', [], 'list_dap_presets', {}, []],
  ['getSyncedContentIds', ['/v'], 'get_synced_content_ids', { deviceRoot: '/v' }, FAILS],
  ['buildSyncPlan', [input], 'build_sync_plan', { input }, FAILS],
  ['runSyncPlan', [plan], 'run_sync_plan', { plan }, FAILS],
  ['cancelSyncJob', [5], 'cancel_sync_job', { jobId: 5 }, FAILS],
  ['getAudioServerPort', [], 'get_audio_server_port', {}, null],
  ['rescanAlbumArt', [6], 'rescan_album_art', { albumId: 6 }, FAILS],
  ['rescanAllMissingArt', [], 'rescan_all_missing_art', {}, FAILS],
  ['setAlbumArtManual', [6, '/i.png'], 'set_album_art_manual', { albumId: 6, imagePath: '/i.png' }, FAILS],
  ['removeAlbumArt', [6], 'remove_album_art', { albumId: 6 }, FAILS],
  ['setArtistImageManual', [7, '/i.png'], 'set_artist_image_manual', { artistId: 7, imagePath: '/i.png' }, FAILS],
  ['removeArtistImage', [7], 'remove_artist_image', { artistId: 7 }, FAILS],
  ['listArtistsMissingImage', [], 'list_artists_missing_image', {}, []],
  ['listAlbumsMissingArt', [], 'list_albums_missing_art', {}, []],
  ['startArtFix', [{ fix_albums: true }], 'start_art_fix', { options: { fix_albums: true } }, FAILS],
  ['getArtFixStatus', [8], 'get_art_fix_status', { jobId: 8 }, FAILS],
  ['pauseArtFix', [8], 'pause_art_fix', { jobId: 8 }, FAILS],
  ['resumeArtFix', [8], 'resume_art_fix', { jobId: 8 }, FAILS],
  ['cancelArtFix', [8], 'cancel_art_fix', { jobId: 8 }, FAILS],
  ['getArtFixReviewQueue', [8], 'get_art_fix_review_queue', { jobId: 8 }, []],
  [
    'submitArtFixReview',
    [8, 1, { accept: true, remember: false }],
    'submit_art_fix_review',
    { jobId: 8, itemId: 1, choice: { accept: true, remember: false } },
    FAILS,
  ],
  ['createTransferJob', [2, [1, 2]], 'create_transfer_job', { deviceId: 2, trackIds: [1, 2] }, FAILS],
  ['getTransferJobDetail', [3], 'get_transfer_job_detail', { jobId: 3 }, FAILS],
  ['listTransferJobs', ['failed'], 'list_transfer_jobs', { status: null }, []],
  ['cancelTransferJob', [3], 'cancel_transfer_job', { jobId: 3 }, FAILS],
  ['retryTransferJob', [3], 'retry_transfer_job', { jobId: 3 }, FAILS],
  ['getDeviceContent', ['/v'], 'get_device_content', { deviceRoot: '/v' }, FAILS],
  [
    'deleteDeviceTrack',
    ['/v', '/v/Music/a.mp3'],
    'delete_device_track',
    { deviceRoot: '/v', destPath: '/v/Music/a.mp3' },
    FAILS,
  ],
];

function callMethod(b: DesktopBridge, method: keyof DesktopBridge, args: unknown[]): Promise<unknown> {
  return (b[method] as (...a: unknown[]) => Promise<unknown>)(...args);
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('command table', () => {
  it('covers the 51 commands the page calls', () => {
    expect(new Set(TABLE.map((row) => row[2])).size).toBe(51);
  });

  it.each(TABLE)('%s sends its name and arguments and passes the answer through', async (method, args, cmd, sent) => {
    const answer = COMMANDS[cmd as CommandName].list ? [{ some: 'answer' }] : { some: ['answer'] };
    const { channel, sent: seen } = fakeChannel(() => answer);
    const b = createBridge({ isDesktopShell: () => true, channel });
    await expect(callMethod(b, method, args)).resolves.toBe(answer);
    expect(seen).toEqual([{ cmd, args: sent }]);
  });

  // A list is checked where it arrives, so no view has to check it again.
  it.each(TABLE.filter((row) => COMMANDS[row[2] as CommandName].list))(
    '%s rejects an answer that is no list',
    async (method, args) => {
      for (const answer of [null, { length: 1 }, 'tracks']) {
        const { channel } = fakeChannel(() => answer);
        const b = createBridge({ isDesktopShell: () => true, channel });
        await expect(callMethod(b, method, args)).rejects.toBe(MALFORMED_ANSWER);
      }
    },
  );

  it.each(TABLE)('%s rejects with the channel text itself', async (method, args) => {
    const channel: ShellChannel = {
      invoke: () => Promise.reject('Device not found'),
      listen: vi.fn(),
      openDialog: vi.fn(),
    };
    const b = createBridge({ isDesktopShell: () => true, channel });
    const failure = await callMethod(b, method, args).catch((e: unknown) => e);
    expect(typeof failure).toBe('string');
    expect(failure).toBe('Device not found');
  });

  it.each(TABLE.filter((row) => row[4] !== HTTP))(
    '%s outside the shell answers its preview value without a request',
    async (method, args, _cmd, _sent, preview) => {
      const fetchSpy = vi.fn();
      vi.stubGlobal('fetch', fetchSpy);
      const { channel, sent } = fakeChannel();
      const b = createBridge({ isDesktopShell: () => false, channel });
      const result = callMethod(b, method, args);
      if (preview === FAILS) await expect(result).rejects.toBe(NOT_IN_DESKTOP_APP);
      else await expect(result).resolves.toEqual(preview);
      expect(sent).toEqual([]);
      expect(fetchSpy).not.toHaveBeenCalled();
    },
  );
});

describe('preview playlist requests', () => {
  function previewWith(respond: (url: string, init?: RequestInit) => Response | Promise<Response>) {
    const requests: { url: string; init?: RequestInit }[] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init?: RequestInit) => {
        requests.push({ url, init });
        return respond(url, init);
      }),
    );
    const { channel, sent } = fakeChannel();
    return { b: createBridge({ isDesktopShell: () => false, channel }), requests, sent };
  }
  const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

  it('sends the same-origin requests with their bodies', async () => {
    const { b, requests, sent } = previewWith(() => json({ id: 1, name: 'P', created_at: 't' }));
    await expect(b.createPlaylist('P')).resolves.toEqual({ id: 1, name: 'P', created_at: 't' });
    await expect(b.deletePlaylist(4)).resolves.toBeNull();
    await expect(b.addTrackToPlaylist(4, 9)).resolves.toBeNull();
    expect(requests.map((r) => [r.url, r.init?.method ?? 'GET', r.init?.body ?? null])).toEqual([
      ['/api/playlists', 'POST', '{"name":"P"}'],
      ['/api/playlists/4', 'DELETE', null],
      ['/api/playlists/4/tracks', 'POST', '{"trackId":9}'],
    ]);
    expect(requests[0].init?.headers).toEqual({ 'Content-Type': 'application/json' });
    expect(sent).toEqual([]);
  });

  it('reads answer the body, and [] for a failed status or a body that is no list', async () => {
    const { b } = previewWith((url) =>
      url === '/api/playlists' ? json([{ id: 1 }]) : new Response('<html>', { status: 200 }),
    );
    await expect(b.getPlaylists()).resolves.toEqual([{ id: 1 }]);
    await expect(b.getPlaylistTracks(1)).resolves.toEqual([]);
    const failing = previewWith(() => json({ error: 'x' }, 500));
    await expect(failing.b.getPlaylists()).resolves.toEqual([]);
  });

  it.each([
    ['createPlaylist', ['P'], 'Failed to create playlist'],
    ['deletePlaylist', [1], 'Failed to delete playlist'],
    ['addTrackToPlaylist', [1, 2], 'Failed to add track'],
  ] as const)('%s fails with the body error, else its own text', async (method, args, fallback) => {
    const withError = previewWith(() => json({ error: 'Name taken' }, 400));
    await expect(callMethod(withError.b, method, [...args])).rejects.toBe('Name taken');
    const noJson = previewWith(() => new Response('oops', { status: 502 }));
    await expect(callMethod(noJson.b, method, [...args])).rejects.toBe(fallback);
  });

  it('a created playlist answered without a JSON body fails with its own text', async () => {
    const { b } = previewWith(() => new Response('<html>', { status: 200 }));
    await expect(b.createPlaylist('P')).rejects.toBe('Failed to create playlist');
  });

  it('a request that cannot be sent fails with the network error', async () => {
    const network = new TypeError('Failed to fetch');
    const { b } = previewWith(() => Promise.reject(network));
    await expect(b.getPlaylists()).rejects.toBe(network);
  });
});

describe('media addresses', () => {
  it('art URLs are null until a port is cached, then use it; port 0 gives none', async () => {
    const { channel, sent } = fakeChannel(() => 41234);
    const b = createBridge({ isDesktopShell: () => true, channel });
    expect(b.artUrl('5_300.jpg')).toBeNull();
    await expect(b.loadAudioServerPort()).resolves.toBe(41234);
    await b.loadAudioServerPort();
    expect(sent).toHaveLength(1);
    expect(b.artUrl('5_300.jpg')).toBe('http://127.0.0.1:41234/art/5_300.jpg');
    expect(b.artUrl('artist_7.jpg')).toBe('http://127.0.0.1:41234/art/artist_7.jpg');

    const zero = createBridge({ isDesktopShell: () => true, channel: fakeChannel(() => 0).channel });
    await zero.loadAudioServerPort();
    expect(zero.artUrl('5_300.jpg')).toBeNull();
    await expect(zero.audioUrl('/a.mp3')).resolves.toBeNull();
  });

  it.each([
    ['/Music/a b/c.flac', '%2FMusic%2Fa%20b%2Fc.flac'],
    ['/M/what?#1.mp3', '%2FM%2Fwhat%3F%231.mp3'],
    ['/M/100%.mp3', '%2FM%2F100%25.mp3'],
    ["/M/Sigur Rós/Ágætis (byrjun)!~*'.flac", "%2FM%2FSigur%20R%C3%B3s%2F%C3%81g%C3%A6tis%20(byrjun)!~*'.flac"],
  ])('audioUrl(%s) encodes the whole path as one component', async (path, encoded) => {
    const { channel } = fakeChannel(() => 8080);
    const b = createBridge({ isDesktopShell: () => true, channel });
    await expect(b.audioUrl(path)).resolves.toBe(`http://127.0.0.1:8080/${encoded}`);
  });

  it('a failed port request leaves the cache empty and the next call asks again', async () => {
    let attempt = 0;
    const channel: ShellChannel = {
      invoke: async () => {
        attempt += 1;
        if (attempt === 1) throw 'poisoned lock: another task failed inside';
        return 9000;
      },
      listen: vi.fn(),
      openDialog: vi.fn(),
    };
    const b = createBridge({ isDesktopShell: () => true, channel });
    await expect(b.audioUrl('/a')).rejects.toBe('poisoned lock: another task failed inside');
    expect(b.artUrl('1_300.jpg')).toBeNull();
    await expect(b.audioUrl('/a')).resolves.toBe('http://127.0.0.1:9000/%2Fa');
    expect(attempt).toBe(2);
  });

  it('outside the shell every address is null and nothing is asked', async () => {
    const { channel, sent } = fakeChannel(() => 1);
    const b = createBridge({ isDesktopShell: () => false, channel });
    await expect(b.loadAudioServerPort()).resolves.toBeNull();
    await expect(b.audioUrl('/a')).resolves.toBeNull();
    expect(b.artUrl('1_300.jpg')).toBeNull();
    expect(sent).toEqual([]);
  });
});

describe('pickers', () => {
  it('hand the shell frozen options and answer the path or null', async () => {
    const { channel, dialogs } = fakeChannel();
    const b = createBridge({ isDesktopShell: () => true, channel });
    await expect(b.pickFolder()).resolves.toBe('/chosen');
    await expect(b.pickImage()).resolves.toBe('/chosen');
    expect(dialogs).toEqual([
      { directory: true, multiple: false },
      { directory: false, multiple: false, filters: [{ name: 'Images', extensions: ['jpg', 'jpeg', 'png', 'webp'] }] },
    ]);
    for (const options of dialogs) expect(Object.isFrozen(options)).toBe(true);
    vi.mocked(channel.openDialog).mockResolvedValueOnce(null);
    await expect(b.pickFolder()).resolves.toBeNull();
  });

  it.each([
    ['/typed/path', '/typed/path'],
    ['', null],
    [null, null],
  ])('outside the shell ask with a prompt: %j answers %j', async (typed, expected) => {
    const prompt = vi.spyOn(window, 'prompt').mockReturnValue(typed as string | null);
    const { channel } = fakeChannel();
    const b = createBridge({ isDesktopShell: () => false, channel });
    await expect(b.pickFolder()).resolves.toBe(expected);
    await expect(b.pickImage()).resolves.toBe(expected);
    expect(prompt.mock.calls).toEqual([
      ['Enter folder path (desktop app uses native dialog):'],
      ['Enter image file path:'],
    ]);
    expect(channel.openDialog).not.toHaveBeenCalled();
  });
});

describe('subscriptions outside the shell', () => {
  it('answer null and never subscribe', async () => {
    const { channel } = fakeChannel();
    const b = createBridge({ isDesktopShell: () => false, channel });
    const handler = vi.fn();
    await expect(b.onSyncProgress(handler)).resolves.toBeNull();
    await expect(b.onArtFixProgress(handler)).resolves.toBeNull();
    await expect(b.onTransferProgress(handler)).resolves.toBeNull();
    expect(channel.listen).not.toHaveBeenCalled();
  });
});

// The real bridge over the real channel modules, loaded through import().
describe('the page bridge inside the shell', () => {
  type Message = { cmd: string; args: Record<string, unknown> };
  let sent: Message[];
  let reply: (m: Message) => string | Promise<string>;

  beforeEach(() => {
    vi.resetModules();
    sent = [];
    reply = () => '{"ok":null}';
    window.webkit = {
      messageHandlers: {
        solvaret: {
          postMessage: async (m: Message) => {
            sent.push(m);
            return reply(m);
          },
        },
      },
    };
  });

  afterEach(() => {
    delete window.webkit;
    delete window.__solvaretEvent;
    vi.doUnmock('./command');
    vi.doUnmock('./dialog');
  });

  it('is decided at load and loads no channel module before the first call', async () => {
    const loaded: string[] = [];
    vi.doMock('./command', async (original) => {
      loaded.push('command');
      return original();
    });
    const { desktopBridge } = await import('./bridge');
    delete window.webkit?.messageHandlers?.solvaret;
    expect(desktopBridge.isDesktopShell).toBe(true);
    expect(loaded).toEqual([]);
    window.webkit = {
      messageHandlers: { solvaret: { postMessage: async (m: Message) => (sent.push(m), '{"ok":3}') } },
    };
    await expect(desktopBridge.getLibraryStats()).resolves.toBe(3);
    expect(loaded).toEqual(['command']);
    expect(sent).toEqual([{ cmd: 'get_library_stats', args: {} }]);
  });

  it('a module that cannot load fails the call with the loading error', async () => {
    const loadError = new Error('Failed to fetch dynamically imported module');
    vi.doMock('./dialog', () => {
      throw loadError;
    });
    const { desktopBridge } = await import('./bridge');
    const failure = await desktopBridge.pickFolder().catch((e: unknown) => e);
    const importFailure = await import('./dialog').catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(Error);
    expect(failure).toEqual(importFailure);
    expect(sent).toEqual([]);
  });

  it('subscriptions resolve after the shell confirmed; one of two handlers leaving keeps the other', async () => {
    let confirm: () => void = () => undefined;
    reply = (m) => (m.cmd === '__listen' ? new Promise((r) => (confirm = () => r('{"ok":null}'))) : '{"ok":null}');
    const { desktopBridge } = await import('./bridge');
    const a = vi.fn();
    const b = vi.fn();
    let settled = false;
    const pendingA = desktopBridge.onSyncProgress(a).then((off) => ((settled = true), off));
    const pendingB = desktopBridge.onSyncProgress(b);
    await vi.waitFor(() => expect(sent.map((m) => m.cmd)).toEqual(['__listen']));
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
    expect(settled).toBe(false);
    confirm();
    const offA = await pendingA;
    await pendingB;
    expect(typeof offA).toBe('function');
    window.__solvaretEvent?.('sync-progress', { job_id: 1 });
    expect(a).toHaveBeenCalledWith({ job_id: 1 });
    offA?.();
    window.__solvaretEvent?.('sync-progress', { job_id: 2 });
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenLastCalledWith({ job_id: 2 });
    expect(sent.map((m) => m.cmd)).toEqual(['__listen']);
    expect(sent[0].args).toEqual({ event: 'sync-progress' });
  });
});
