import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { bridge } from '../bridge/bridge';
import type { Artist } from '../bridge/types';
import { flushPromises, installFakeBridge, type FakeBridge } from '../test/fake-bridge';
import { makeAlbum, makeArtist } from '../test/library';
import { renderApp } from '../test/render-app';
import { makeTrack } from '../test/tracks';

afterEach(() => vi.restoreAllMocks());

describe('library home: Recently Added', () => {
  it('asks for the port and the 20 newest tracks, and lists them with the album column', async () => {
    const fake = installFakeBridge();
    fake.answer('get_audio_server_port', 7000);
    fake.answer('get_recently_added', [makeTrack(1, { title: 'First' }), makeTrack(2, { title: 'Second' })]);
    renderApp('/');
    await act(flushPromises);
    expect(fake.callsOf('get_recently_added')).toEqual([{ limit: 20 }]);
    expect(fake.callsOf('get_audio_server_port')).toHaveLength(1);
    const table = screen.getByRole('table', { name: 'Recently Added' });
    expect(within(table).getByRole('columnheader', { name: 'Album' })).toBeTruthy();
    expect(within(table).getAllByRole('row')).toHaveLength(3);
  });

  it('shows no section when nothing was added or the list fails', async () => {
    const fake = installFakeBridge();
    fake.fail('get_recently_added', 'database is locked');
    renderApp('/');
    await act(flushPromises);
    expect(screen.queryByRole('heading', { name: 'Recently Added' })).toBeNull();
    expect(screen.queryByRole('table')).toBeNull();
  });

  it('plays a clicked row in the player bar of the frame', async () => {
    const play = vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function (this: HTMLMediaElement) {
      this.dispatchEvent(new Event('play'));
      return Promise.resolve();
    });
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => undefined);
    vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => undefined);
    const fake = installFakeBridge();
    fake.answer('get_audio_server_port', 7000);
    fake.answer('get_recently_added', [makeTrack(1, { title: 'First', artist: 'Someone' }), makeTrack(2)]);
    const view = renderApp('/');
    await act(flushPromises);
    const rows = within(screen.getByRole('table', { name: 'Recently Added' })).getAllByRole('row');
    fireEvent.click(rows[1]);
    await act(flushPromises);
    expect(play).toHaveBeenCalledTimes(1);
    const bar = screen.getByRole('contentinfo', { name: 'Now playing' });
    expect(within(bar).getByText('First')).toBeTruthy();
    expect(within(bar).getByText('Someone')).toBeTruthy();
    expect(within(bar).getByRole('button', { name: 'Pause' })).toBeTruthy();
    expect(within(rows[1]).getAllByRole('cell')[0].textContent).toBe('♫');
    view.unmount(); // while the element's methods are still stubbed
  });
});

describe('library home: counts, albums, artists', () => {
  it('starts the port request unawaited and the four loads at once; a failed load leaves its part', async () => {
    const fake = installFakeBridge();
    const port = fake.hold('get_audio_server_port');
    fake.answer('get_library_stats', {
      total_tracks: 3,
      total_artists: 2,
      total_albums: 2,
      total_playlists: 1,
      total_folders: 1,
    });
    fake.fail('get_album_list', 'database is locked');
    fake.answer('get_artist_list', [makeArtist(1, { name: 'Artist A' })]);
    renderApp('/');
    await act(flushPromises);
    expect(port.waiting).toBe(1);
    const pageCalls = [
      'get_audio_server_port',
      'get_library_stats',
      'get_recently_added',
      'get_album_list',
      'get_artist_list',
    ];
    // All five go out while the port is still unanswered.
    expect(fake.commandNames().filter((name) => pageCalls.includes(name))).toEqual(pageCalls);
    const counts = screen.getByRole('group', { name: 'Library counts' });
    expect(counts.textContent).toBe('3Tracks2Artists2Albums1Playlists');
    expect(screen.queryByRole('heading', { name: 'Albums' })).toBeNull();
    expect(screen.getByRole('heading', { name: 'Artists' })).toBeTruthy();
    expect(screen.queryByText('Your library is empty')).toBeNull();
  });

  it.each([
    [
      'no tracks',
      (fake: FakeBridge) =>
        fake.answer('get_library_stats', {
          total_tracks: 0,
          total_artists: 0,
          total_albums: 0,
          total_playlists: 0,
          total_folders: 1,
        }),
    ],
    ['failed counts', (fake: FakeBridge) => fake.fail('get_library_stats', 'database is locked')],
  ])('%s: says the library is empty and leads to Settings', async (_name, setup) => {
    const fake = installFakeBridge();
    setup(fake);
    const { where } = renderApp('/');
    await act(flushPromises);
    expect(screen.getByRole('heading', { name: 'Your library is empty' })).toBeTruthy();
    expect(
      screen.getByText('Add music folders in Settings and scan your library to see your collection here.'),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole('link', { name: 'Go to Settings' }));
    await act(flushPromises);
    expect(where()).toBe('/settings');
  });

  it('album cards carry the art, the name and the artist-and-year line', async () => {
    const fake = installFakeBridge().answer('get_audio_server_port', 7000);
    fake.answer('get_album_list', [
      makeAlbum(1, { name: 'First', album_artist: 'Artist A', year: 1999 }),
      makeAlbum(2, { name: 'Second', album_artist: 'Artist B', year: null, art_source: 'none' }),
    ]);
    renderApp('/');
    await act(flushPromises);
    const first = screen.getByRole('button', { name: /First/ });
    expect(first.textContent).toContain('Artist A · 1999');
    expect(within(first).getByRole('img', { name: 'Album art' }).getAttribute('src')).toBe(
      'http://127.0.0.1:7000/art/1_300.jpg',
    );
    const second = screen.getByRole('button', { name: /Second/ });
    expect(within(second).getByTestId('album-art-placeholder')).toBeTruthy();
    expect(second.textContent).toMatch(/Artist B$/);
  });
});

describe('library home: a large library', () => {
  it('draws the cards near the top of 761 albums, keeps the grid its full height, and goes back to where it was', async () => {
    const fake = installFakeBridge();
    fake.answer('get_audio_server_port', 7000);
    fake.answer(
      'get_album_list',
      Array.from({ length: 761 }, (_, i) => makeAlbum(i + 1, { name: `Album ${i + 1}` })),
    );
    fake.answer(
      'get_artist_list',
      Array.from({ length: 302 }, (_, i) => makeArtist(i + 1, { name: `Artist ${i + 1}` })),
    );
    fake.answer('get_album_tracks', [makeTrack(1)]);
    renderApp('/');
    await act(flushPromises);
    const albums = document.querySelectorAll('.album-card');
    expect(albums.length).toBeGreaterThan(0);
    expect(albums.length).toBeLessThan(60);
    expect(albums[0].getAttribute('title')).toBe('Album 1');
    expect(document.querySelectorAll('.artist-card').length).toBeLessThan(60);
    const grid = albums[0].parentElement as HTMLElement;
    expect(parseFloat(grid.style.paddingBottom)).toBeGreaterThan(100 * 250);

    // Opened from the middle of the page, an album goes back to the same place.
    const main = document.querySelector('.main-content') as HTMLElement;
    main.scrollTop = 1234;
    fireEvent.click(document.querySelector('.album-card[title="Album 2"]') as HTMLElement);
    await act(flushPromises);
    expect(screen.getByRole('heading', { level: 1, name: 'Album 2' })).toBeTruthy();
    expect(main.scrollTop).toBe(0);
    fireEvent.click(screen.getByRole('button', { name: 'Back to Library' }));
    expect(screen.getByRole('heading', { name: 'Your Library' })).toBeTruthy();
    expect(main.scrollTop).toBe(1234);
  });
});

describe('album view and art actions', () => {
  const tracks = [makeTrack(1, { album: 'First' }), makeTrack(2, { album: 'First' })];

  async function openFirstAlbum(
    fake: FakeBridge,
    album = makeAlbum(1, { name: 'First', album_artist: 'Artist A', year: 1999 }),
  ) {
    fake.answer('get_audio_server_port', 7000);
    fake.answer('get_album_list', [album]);
    fake.answer('get_album_tracks', tracks);
    const view = renderApp('/');
    await act(flushPromises);
    fireEvent.click(screen.getByRole('button', { name: /First/ }));
    await act(flushPromises);
    return view;
  }

  it('opens with the album line, the tracks without the album column, and goes back without reloading', async () => {
    const fake = installFakeBridge();
    await openFirstAlbum(fake);
    expect(fake.callsOf('get_album_tracks')).toEqual([{ album: 'First', albumArtist: 'Artist A' }]);
    expect(screen.getByRole('heading', { level: 1, name: 'First' })).toBeTruthy();
    expect(document.querySelector('.detail-line')?.textContent).toBe('Artist A · 1999 · 2 tracks');
    const table = screen.getByRole('table', { name: 'First' });
    expect(within(table).queryByRole('columnheader', { name: 'Album' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Remove' }).getAttribute('title')).toBe('Remove Art');
    const before = fake.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'Back to Library' }));
    expect(screen.getByRole('heading', { name: 'Your Library' })).toBeTruthy();
    expect(fake.calls.length).toBe(before);
  });

  it('opened again, shows its last tracks at once and the fresh ones when they come', async () => {
    const fake = installFakeBridge();
    await openFirstAlbum(fake);
    fireEvent.click(screen.getByRole('button', { name: 'Back to Library' }));
    const fresh = fake.hold('get_album_tracks');
    fireEvent.click(screen.getByRole('button', { name: /First/ }));
    expect(screen.getByRole('heading', { level: 1, name: 'First' })).toBeTruthy();
    expect(document.querySelector('.detail-line')?.textContent).toBe('Artist A · 1999 · 2 tracks');
    expect(fresh.waiting).toBe(1);
    await act(() => fresh.release([...tracks, makeTrack(3, { album: 'First' })]));
    expect(document.querySelector('.detail-line')?.textContent).toBe('Artist A · 1999 · 3 tracks');
  });

  it('"Library" in the sidebar leads from an open album to the home view', async () => {
    const fake = installFakeBridge();
    await openFirstAlbum(fake);
    fireEvent.click(
      within(screen.getByRole('navigation', { name: 'Main navigation' })).getByRole('link', { name: 'Library' }),
    );
    await act(flushPromises);
    expect(screen.getByRole('heading', { name: 'Your Library' })).toBeTruthy();
  });

  it('a failed track request leaves the home view, and the next library change opens nothing', async () => {
    const fake = installFakeBridge();
    fake.answer('get_album_list', [makeAlbum(1, { name: 'First' })]);
    fake.fail('get_album_tracks', 'database is locked');
    renderApp('/');
    await act(flushPromises);
    fireEvent.click(screen.getByRole('button', { name: /First/ }));
    await act(flushPromises);
    expect(screen.getByRole('heading', { name: 'Your Library' })).toBeTruthy();

    fake.answer('get_album_tracks', tracks);
    await act(() => bridge.scanLibrary());
    await act(flushPromises);
    expect(screen.getByRole('heading', { name: 'Your Library' })).toBeTruthy();
    expect(fake.callsOf('get_album_tracks')).toHaveLength(1);

    // Clicked again, it opens.
    fireEvent.click(screen.getByRole('button', { name: /First/ }));
    await act(flushPromises);
    expect(screen.getByRole('heading', { level: 1, name: 'First' })).toBeTruthy();
  });

  it('an open album follows the library: a scan brings its fresh tracks and entry', async () => {
    const fake = installFakeBridge();
    await openFirstAlbum(fake);
    fake.answer('get_album_tracks', [...tracks, makeTrack(3, { album: 'First' })]);
    fake.answer('get_album_list', [makeAlbum(1, { name: 'First', album_artist: 'Artist A', year: 2001 })]);
    await act(() => bridge.scanLibrary());
    await act(flushPromises);
    expect(screen.getByRole('heading', { level: 1, name: 'First' })).toBeTruthy();
    expect(document.querySelector('.detail-line')?.textContent).toBe('Artist A · 2001 · 3 tracks');
  });

  it('Change with the picker cancelled sends no command', async () => {
    const fake = installFakeBridge();
    await openFirstAlbum(fake);
    fake.dialogAnswer = null;
    const lists = fake.callsOf('get_album_list').length;
    fireEvent.click(screen.getByRole('button', { name: 'Change' }));
    await act(flushPromises);
    expect(fake.dialogs).toHaveLength(1);
    expect(fake.callsOf('set_album_art_manual')).toEqual([]);
    expect(fake.callsOf('get_album_list')).toHaveLength(lists);
  });

  it('Change sets the art, fetches the list again and shows the new entry with the same tracks', async () => {
    const fake = installFakeBridge();
    await openFirstAlbum(
      fake,
      makeAlbum(1, { name: 'First', album_artist: 'Artist A', year: 1999, art_source: 'none', art_hash: null }),
    );
    expect(screen.queryByRole('button', { name: 'Remove' })).toBeNull();
    expect(screen.getAllByTestId('album-art-placeholder').length).toBeGreaterThan(0);
    fake.dialogAnswer = '/pictures/blue.png';
    fake.answer('get_album_list', [
      makeAlbum(1, { name: 'First', album_artist: 'Artist A', year: 1999, art_source: 'manual', art_hash: 'blue' }),
    ]);
    fireEvent.click(screen.getByRole('button', { name: 'Change' }));
    await act(flushPromises);
    await act(flushPromises);
    expect(fake.callsOf('set_album_art_manual')).toEqual([{ albumId: 1, imagePath: '/pictures/blue.png' }]);
    expect(fake.callsOf('get_album_list')).toHaveLength(2);
    expect(screen.getByRole('button', { name: 'Remove' })).toBeTruthy();
    expect(screen.getByRole('img', { name: 'Album art' })).toBeTruthy();
    expect(document.querySelector('.detail-line')?.textContent).toBe('Artist A · 1999 · 2 tracks');
  });

  it.each([
    ['Rescan', 'rescan_album_art'],
    ['Remove', 'remove_album_art'],
  ])('%s: the command, then the list; a failure changes nothing', async (button, command) => {
    const fake = installFakeBridge();
    await openFirstAlbum(fake);
    fake.fail(command, 'Album not found');
    fireEvent.click(screen.getByRole('button', { name: button }));
    await act(flushPromises);
    expect(fake.callsOf(command)).toEqual([{ albumId: 1 }]);
    expect(fake.callsOf('get_album_list')).toHaveLength(1);
    expect(screen.getByRole('button', { name: 'Remove' })).toBeTruthy();

    fake.answer(
      command,
      command === 'rescan_album_art' ? { album_id: 1, art_source: 'none', art_hash: null, has_art: false } : null,
    );
    fake.answer('get_album_list', [
      makeAlbum(1, { name: 'First', album_artist: 'Artist A', year: 1999, art_source: 'none', art_hash: null }),
    ]);
    fireEvent.click(screen.getByRole('button', { name: button }));
    await act(flushPromises);
    await act(flushPromises);
    expect(fake.callsOf('get_album_list')).toHaveLength(2);
    expect(screen.queryByRole('button', { name: 'Remove' })).toBeNull();
    expect(screen.getByRole('table', { name: 'First' })).toBeTruthy();
  });

  it('a failed list after the command changes nothing', async () => {
    const fake = installFakeBridge();
    await openFirstAlbum(fake);
    fake.answer('remove_album_art', null);
    fake.fail('get_album_list', 'database is locked');
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await act(flushPromises);
    expect(screen.getByRole('button', { name: 'Remove' })).toBeTruthy();
  });

  it('only the album opened last opens, whatever order the answers come in', async () => {
    const fake = installFakeBridge();
    fake.answer('get_album_list', [makeAlbum(1, { name: 'First' }), makeAlbum(2, { name: 'Second' })]);
    let releaseFirst: (value: unknown) => void = () => undefined;
    const firstTracks = new Promise((resolve) => (releaseFirst = resolve));
    fake.answer('get_album_tracks', ({ album }) => (album === 'First' ? firstTracks : [makeTrack(9)]));
    renderApp('/');
    await act(flushPromises);
    fireEvent.click(screen.getByRole('button', { name: /First/ }));
    fireEvent.click(screen.getByRole('button', { name: /Second/ }));
    await act(flushPromises);
    expect(screen.getByRole('heading', { level: 1, name: 'Second' })).toBeTruthy();
    await act(async () => releaseFirst(tracks));
    await act(flushPromises);
    expect(screen.getByRole('heading', { level: 1, name: 'Second' })).toBeTruthy();
  });

  it('answers that arrive after the page was left change nothing', async () => {
    const fake = installFakeBridge();
    fake.answer('get_album_list', [makeAlbum(1, { name: 'First' })]);
    const held = fake.hold('get_album_tracks');
    const { router } = renderApp('/');
    await act(flushPromises);
    fireEvent.click(screen.getByRole('button', { name: /First/ }));
    await act(flushPromises);
    await act(() => router.navigate('/settings'));
    await act(() => router.navigate('/'));
    await act(flushPromises);
    await act(() => held.release(tracks));
    expect(screen.getByRole('heading', { name: 'Your Library' })).toBeTruthy();
    expect(screen.queryByRole('table', { name: 'First' })).toBeNull();
  });
});

describe('artist view and image actions', () => {
  async function openArtist(fake: FakeBridge, artist: Artist) {
    fake.answer('get_audio_server_port', 7000);
    fake.answer('get_artist_list', [artist]);
    fake.answer('get_artist_tracks', [makeTrack(1), makeTrack(2), makeTrack(3)]);
    renderApp('/');
    await act(flushPromises);
    fireEvent.click(screen.getByRole('button', { name: new RegExp(artist.name) }));
    await act(flushPromises);
  }

  it('shows the count, the tracks with the album column, and no Remove without an image', async () => {
    const fake = installFakeBridge();
    await openArtist(fake, makeArtist(4, { name: 'Artist D' }));
    expect(fake.callsOf('get_artist_tracks')).toEqual([{ artist: 'Artist D' }]);
    expect(screen.getByText('3 tracks')).toBeTruthy();
    expect(
      within(screen.getByRole('table', { name: 'Artist D' })).getByRole('columnheader', { name: 'Album' }),
    ).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Remove' })).toBeNull();
  });

  it('Change Image: the open artist becomes its fresh entry and the picture a new element', async () => {
    const fake = installFakeBridge();
    await openArtist(fake, makeArtist(4, { name: 'Artist D', image_source: 'online' }));
    const before = screen.getByRole('img', { name: 'Artist' });
    fake.dialogAnswer = '/pictures/blue.png';
    fake.answer('set_artist_image_manual', makeArtist(4, { name: 'Artist D', image_source: 'manual' }));
    fake.answer('get_artist_list', [makeArtist(4, { name: 'Artist D', image_source: 'manual' })]);
    fireEvent.click(screen.getByRole('button', { name: 'Change Image' }));
    await act(flushPromises);
    await act(flushPromises);
    expect(fake.callsOf('set_artist_image_manual')).toEqual([{ artistId: 4, imagePath: '/pictures/blue.png' }]);
    expect(fake.callsOf('get_artist_list')).toHaveLength(2);
    const after = screen.getByRole('img', { name: 'Artist' });
    expect(after).not.toBe(before);
    expect(after.getAttribute('src')).toBe('http://127.0.0.1:7000/art/artist_4.jpg');
  });

  it('Remove: the command, then the list; the open artist becomes its entry', async () => {
    const fake = installFakeBridge();
    await openArtist(fake, makeArtist(4, { name: 'Artist D', image_source: 'manual' }));
    fake.answer('get_artist_list', [makeArtist(4, { name: 'Artist D', image_source: 'none' })]);
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await act(flushPromises);
    await act(flushPromises);
    expect(fake.callsOf('remove_artist_image')).toEqual([{ artistId: 4 }]);
    expect(screen.queryByRole('button', { name: 'Remove' })).toBeNull();
    expect(screen.getByTestId('artist-image-placeholder')).toBeTruthy();
  });
});
