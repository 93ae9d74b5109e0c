import { describe, expect, it, vi } from 'vitest';
import { bridge } from '../bridge/bridge';
import { installFakeBridge } from './fake-bridge';

describe('fake bridge', () => {
  it('becomes the page bridge, records argument objects and answers from its table', async () => {
    const fake = installFakeBridge();
    fake.answer('get_playlists', [{ id: 1, name: 'A', created_at: 't' }]);
    fake.answer('search_tracks', (args) => [{ id: args.query === 'x' ? 1 : 2 }]);
    fake.fail('create_playlist', 'UNIQUE constraint failed');
    await expect(bridge.getPlaylists()).resolves.toEqual([{ id: 1, name: 'A', created_at: 't' }]);
    await expect(bridge.searchTracks('x')).resolves.toEqual([{ id: 1 }]);
    await expect(bridge.createPlaylist('A')).rejects.toBe('UNIQUE constraint failed');
    await expect(bridge.getAlbumList()).resolves.toEqual([]);
    await expect(bridge.getLibraryStats()).resolves.toMatchObject({ total_tracks: 0 });
    expect(fake.callsOf('search_tracks')).toEqual([{ query: 'x', filters: null }]);
    expect(fake.commandNames()).toEqual([
      'get_playlists',
      'search_tracks',
      'create_playlist',
      'get_album_list',
      'get_library_stats',
    ]);
  });

  it('holds answers until released or failed', async () => {
    const fake = installFakeBridge();
    fake.answer('get_album_list', [{ id: 9 }]);
    const held = fake.hold('get_album_list');
    const seen = vi.fn();
    const first = bridge.getAlbumList().then(seen);
    const second = bridge.getAlbumList().then(seen);
    await Promise.resolve();
    expect(held.waiting).toBe(2);
    expect(seen).not.toHaveBeenCalled();
    await held.release();
    await Promise.all([first, second]);
    expect(seen.mock.calls).toEqual([[[{ id: 9 }]], [[{ id: 9 }]]]);
    await expect(bridge.getAlbumList()).resolves.toEqual([{ id: 9 }]);

    const failing = fake.hold('get_artist_list');
    const pending = bridge.getArtistList();
    await failing.fail('database is locked');
    await expect(pending).rejects.toBe('database is locked');
  });

  it('confirms subscriptions, pushes events and drops unsubscribed handlers', async () => {
    const fake = installFakeBridge();
    fake.holdSubscriptions();
    const handler = vi.fn();
    let off: (() => void) | null = null;
    const subscribing = bridge.onSyncProgress(handler).then((u) => (off = u));
    await Promise.resolve();
    expect(off).toBeNull();
    await fake.confirmSubscriptions();
    await subscribing;
    await fake.emit('sync-progress', { job_id: 1 });
    expect(handler).toHaveBeenCalledWith({ job_id: 1 });
    off!();
    expect(fake.listenerCount('sync-progress')).toBe(0);
    await fake.emit('sync-progress', { job_id: 2 });
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it('switches to the preview mode', async () => {
    const fake = installFakeBridge();
    fake.isDesktopShell = false;
    expect(bridge.isDesktopShell).toBe(false);
    await expect(bridge.addMusicFolder('/m')).rejects.toBe('Not running in desktop app');
    await expect(bridge.onArtFixProgress(() => undefined)).resolves.toBeNull();
    expect(fake.calls).toEqual([]);
  });

  it('answers the dialog with dialogAnswer and records its options', async () => {
    const fake = installFakeBridge();
    fake.dialogAnswer = '/Music';
    await expect(bridge.pickFolder()).resolves.toBe('/Music');
    fake.dialogAnswer = null;
    await expect(bridge.pickImage()).resolves.toBeNull();
    expect(fake.dialogs.map((d) => d.directory)).toEqual([true, false]);
  });
});
