import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router-dom';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DeviceProfile, Playlist, Track } from '../bridge/types';
import { DataProvider } from '../data/queries';
import { Sidebar } from '../shell/Sidebar';
import { PlaylistsPage } from './PlaylistsPage';
import { flushPromises, installFakeBridge, type FakeBridge } from '../test/fake-bridge';
import { renderApp } from '../test/render-app';
import { makeTrack } from '../test/tracks';

afterEach(() => vi.restoreAllMocks());

const playlist = (id: number, name = `List ${id}`): Playlist => ({ id, name, created_at: '' });
const settle = async () => {
  await act(flushPromises);
  await act(flushPromises);
};
const main = () => document.querySelector('main') as HTMLElement;

describe('opening a playlist from the address', () => {
  it.each([
    [
      'present: opens it and removes the parameter',
      [playlist(5), playlist(7, 'Road Trip')],
      '7',
      'Road Trip',
      '/playlists',
    ],
    ['absent: the list shows and the parameter stays', [playlist(5), playlist(7)], '99', null, '/playlists?open=99'],
    ['empty list: nothing opens', [], '7', null, '/playlists?open=7'],
  ])('%s', async (_name, lists, open, opened, address) => {
    const fake = installFakeBridge();
    fake.answer('get_playlists', lists);
    fake.answer('get_playlist_tracks', [makeTrack(1)]);
    const { where, router } = renderApp(`/playlists?open=${open}`);
    await settle();
    expect(where()).toBe(address);
    if (opened) {
      expect(within(main()).getByRole('heading', { level: 1, name: opened })).toBeTruthy();
      expect(fake.callsOf('get_playlist_tracks')).toEqual([{ playlistId: Number(open) }]);
      expect(router.state.historyAction).toBe('REPLACE');
    } else {
      expect(within(main()).getByRole('heading', { level: 1, name: 'Playlists' })).toBeTruthy();
      expect(fake.callsOf('get_playlist_tracks')).toEqual([]);
    }
  });

  it('a later open on the same page opens nothing', async () => {
    const fake = installFakeBridge();
    fake.answer('get_playlists', [playlist(5)]);
    const { router } = renderApp('/playlists');
    await settle();
    await act(() => router.navigate('/playlists?open=5'));
    await settle();
    expect(fake.callsOf('get_playlist_tracks')).toEqual([]);
    expect(within(main()).getByRole('heading', { level: 1, name: 'Playlists' })).toBeTruthy();
  });
});

describe('playlist list and detail', () => {
  it('shows the cards, opens one with its length, and a failed track load opens it empty', async () => {
    const fake = installFakeBridge();
    fake.answer('get_playlists', [playlist(1, 'Morning'), playlist(2, 'Broken')]);
    fake.answer('get_playlist_tracks', ({ playlistId }) => {
      if (playlistId === 2) throw 'database is locked';
      return [
        makeTrack(1, { duration_ms: 1_800_000 }),
        makeTrack(2, { duration_ms: 1_860_000 }),
        makeTrack(3, { duration_ms: 0 }),
      ];
    });
    renderApp('/playlists');
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Morning' }));
    await settle();
    expect(screen.getByText('3 tracks · 1h 1m')).toBeTruthy();
    expect(within(screen.getByRole('table', { name: 'Morning' })).getAllByRole('row')).toHaveLength(4);
    const loads = fake.callsOf('get_playlists').length;
    fireEvent.click(screen.getByRole('button', { name: /Back to Playlists/ }));
    await settle();
    expect(fake.callsOf('get_playlists')).toHaveLength(loads + 1);
    fireEvent.click(screen.getByRole('button', { name: 'Broken' }));
    await settle();
    expect(screen.getByText('0 tracks')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'This playlist is empty' })).toBeTruthy();
  });

  it('with no playlists, the empty text and the create card', async () => {
    installFakeBridge();
    renderApp('/playlists');
    await settle();
    expect(screen.getByRole('heading', { name: 'No playlists yet' })).toBeTruthy();
    expect(screen.getByText('Create a playlist to start organizing your music.')).toBeTruthy();
    expect(screen.getByRole('button', { name: /Create Playlist\s*Add a new collection/ })).toBeTruthy();
  });

  it('deletes only after the question is confirmed, then loads the list again', async () => {
    const fake = installFakeBridge();
    fake.answer('get_playlists', [playlist(3, 'Old')]);
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    renderApp('/playlists');
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Delete playlist Old' }));
    await settle();
    expect(confirm).toHaveBeenCalledWith('Delete this playlist?');
    expect(fake.callsOf('delete_playlist')).toEqual([]);
    confirm.mockReturnValue(true);
    fake.answer('get_playlists', []);
    fireEvent.click(screen.getByRole('button', { name: 'Delete playlist Old' }));
    await settle();
    expect(fake.callsOf('delete_playlist')).toEqual([{ id: 3 }]);
    expect(screen.queryByRole('button', { name: 'Old' })).toBeNull();
  });

  it('an error stays, in both views, until the next creation attempt clears it', async () => {
    const fake = installFakeBridge();
    fake.answer('get_playlists', [playlist(3, 'Old')]);
    fake.fail('delete_playlist', 'Playlist not found');
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    renderApp('/playlists');
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Delete playlist Old' }));
    await settle();
    expect(within(main()).getByRole('alert').textContent).toBe('Playlist not found');
    fireEvent.click(screen.getByRole('button', { name: 'Old' }));
    await settle();
    expect(within(main()).getByRole('alert').textContent).toBe('Playlist not found');
    fireEvent.click(screen.getByRole('button', { name: /Back to Playlists/ }));
    await settle();
    expect(within(main()).getByRole('alert')).toBeTruthy();
    fake.answer('create_playlist', playlist(4, 'Road Trip'));
    fireEvent.click(screen.getByRole('button', { name: /Create Playlist\s*Add a new collection/ }));
    fireEvent.change(screen.getByPlaceholderText('My awesome playlist...'), { target: { value: '  Road Trip  ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create' }));
    await settle();
    expect(fake.callsOf('create_playlist')).toEqual([{ name: 'Road Trip' }]);
    expect(within(main()).queryByRole('alert')).toBeNull();
  });

  it('a failed creation shows the command text as received', async () => {
    const fake = installFakeBridge();
    fake.fail('create_playlist', 'UNIQUE constraint failed: playlists.name');
    renderApp('/playlists');
    await settle();
    fireEvent.click(screen.getByRole('button', { name: /Create Playlist\s*Add a new collection/ }));
    fireEvent.change(screen.getByPlaceholderText('My awesome playlist...'), { target: { value: 'Dup' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create' }));
    await settle();
    expect(within(main()).getByRole('alert').textContent).toBe('UNIQUE constraint failed: playlists.name');
  });
});

describe('add-tracks picker', () => {
  const library = [makeTrack(1, { title: 'One' }), makeTrack(2, { title: 'Two' }), makeTrack(3, { title: 'Three' })];

  async function openPicker(fake: FakeBridge, inPlaylist: Track[] = [library[0]]) {
    let contents = [...inPlaylist];
    fake.answer('get_playlists', [playlist(1, 'Mix')]);
    fake.answer('get_playlist_tracks', () => contents);
    fake.answer('get_recently_added', library);
    fake.answer('add_track_to_playlist', ({ trackId }) => {
      contents = [...contents, library.find((t) => t.id === trackId)!];
      return null;
    });
    renderApp('/playlists?open=1');
    await settle();
    fireEvent.click(screen.getByRole('button', { name: /Add Tracks/ }));
    await settle();
    return screen.getByRole('dialog', { name: 'Add Tracks' });
  }

  const field = () => screen.getByPlaceholderText('Search your library...');
  const entry = (dialog: HTMLElement, title: string) =>
    within(dialog).getByRole('button', { name: new RegExp(`^${title}`) });

  it('asks for recent tracks when opened or blank, and searches with the text as typed', async () => {
    const fake = installFakeBridge();
    await openPicker(fake);
    expect(fake.callsOf('get_recently_added')).toEqual([{ limit: 50 }]);
    fireEvent.change(field(), { target: { value: '   ' } });
    await settle();
    expect(fake.callsOf('get_recently_added')).toHaveLength(2);
    fireEvent.change(field(), { target: { value: ' rock' } });
    await settle();
    expect(fake.callsOf('search_tracks')).toEqual([{ query: ' rock', filters: null }]);
    fireEvent.change(field(), { target: { value: '' } });
    await settle();
    expect(fake.callsOf('get_recently_added')).toHaveLength(3);
  });

  it('a track already present shows "Added" and cannot be chosen; an added one joins it', async () => {
    const fake = installFakeBridge();
    const dialog = await openPicker(fake);
    const one = entry(dialog, 'One');
    expect(one.textContent).toContain('Added');
    expect((one as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(entry(dialog, 'Two'));
    await settle();
    expect(fake.callsOf('add_track_to_playlist')).toEqual([{ playlistId: 1, trackId: 2 }]);
    expect(fake.callsOf('get_playlist_tracks')).toHaveLength(2);
    expect(entry(dialog, 'Two').textContent).toContain('Added');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Done' }));
    expect(screen.getByText(/^2 tracks · /)).toBeTruthy();
  });

  it('one add at a time: a second choice while one runs sends nothing', async () => {
    const fake = installFakeBridge();
    const dialog = await openPicker(fake);
    const held = fake.hold('add_track_to_playlist');
    fireEvent.click(entry(dialog, 'Two'));
    await settle();
    expect(entry(dialog, 'Two').textContent).toContain('Adding...');
    fireEvent.click(entry(dialog, 'Three'));
    await settle();
    expect(held.waiting).toBe(1);
    await act(() => held.release());
    await settle();
    expect(fake.callsOf('add_track_to_playlist')).toEqual([{ playlistId: 1, trackId: 2 }]);
  });

  it('a failed add shows its text in the banner and frees the picker', async () => {
    const fake = installFakeBridge();
    const dialog = await openPicker(fake);
    fake.fail('add_track_to_playlist', 'Track not found');
    fireEvent.click(entry(dialog, 'Two'));
    await settle();
    expect(within(main()).getByRole('alert').textContent).toBe('Track not found');
    expect((entry(dialog, 'Two') as HTMLButtonElement).disabled).toBe(false);
  });

  it('drops a stale answer; failures and empty answers show their texts', async () => {
    const fake = installFakeBridge();
    const dialog = await openPicker(fake);
    let releaseSlow: (value: unknown) => void = () => undefined;
    const slow = new Promise((resolve) => (releaseSlow = resolve));
    fake.answer('search_tracks', ({ query }) => {
      if (query === 'a') return slow;
      if (query === 'ab') return [library[2]];
      throw 'database is locked';
    });
    fireEvent.change(field(), { target: { value: 'a' } });
    fireEvent.change(field(), { target: { value: 'ab' } });
    await settle();
    await act(async () => releaseSlow([library[1]]));
    await settle();
    expect(
      within(dialog)
        .getAllByRole('listitem')
        .map((item) => item.textContent),
    ).toEqual([expect.stringContaining('Three')]);
    fireEvent.change(field(), { target: { value: 'abc' } });
    await settle();
    expect(within(dialog).getByText('No tracks found')).toBeTruthy();
    fake.answer('get_recently_added', []);
    fireEvent.change(field(), { target: { value: '' } });
    await settle();
    expect(within(dialog).getByText('Your library is empty. Add music in Settings first.')).toBeTruthy();
  });

  it('starts afresh at each opening', async () => {
    const fake = installFakeBridge();
    let dialog = await openPicker(fake);
    fake.answer('search_tracks', [library[2]]);
    fireEvent.change(field(), { target: { value: 'thr' } });
    await settle();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }));
    fireEvent.click(screen.getByRole('button', { name: /Add Tracks/ }));
    await settle();
    dialog = screen.getByRole('dialog', { name: 'Add Tracks' });
    expect((field() as HTMLInputElement).value).toBe('');
    expect(within(dialog).getAllByRole('listitem')).toHaveLength(3);
  });
});

describe('one list of playlists for every view', () => {
  it('a playlist created in the sidebar shows on the open page, with nothing passed between them', async () => {
    const fake = installFakeBridge();
    let stored = [playlist(1, 'Morning')];
    fake.answer('get_playlists', () => stored);
    fake.answer('create_playlist', (args) => {
      stored = [...stored, playlist(5, String(args.name))];
      return stored[1];
    });
    // The sidebar and the page share nothing but the data cache.
    render(
      <DataProvider>
        <MemoryRouter initialEntries={['/playlists']}>
          <Sidebar />
          <main>
            <Routes>
              <Route path="/playlists" element={<PlaylistsPage />} />
            </Routes>
          </main>
        </MemoryRouter>
      </DataProvider>,
    );
    await within(main()).findByRole('button', { name: 'Morning' });
    const loads = fake.callsOf('get_playlists').length;
    fireEvent.click(screen.getByRole('button', { name: 'Create Playlist' }));
    fireEvent.change(screen.getByPlaceholderText('My awesome playlist...'), { target: { value: 'Road Trip' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create' }));
    await within(main()).findByRole('button', { name: 'Road Trip' });
    expect(screen.getByRole('link', { name: 'Road Trip' })).toBeTruthy();
    // One load serves the sidebar and the page.
    expect(fake.callsOf('get_playlists')).toHaveLength(loads + 1);
  });

  it('a playlist shown again shows its last tracks at once while they load afresh', async () => {
    const fake = installFakeBridge();
    fake.answer('get_playlists', [playlist(1, 'Morning')]);
    fake.answer('get_playlist_tracks', [makeTrack(1, { title: 'Dawn' })]);
    renderApp('/playlists');
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Morning' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: /Back to Playlists/ }));
    await settle();
    const held = fake.hold('get_playlist_tracks');
    fireEvent.click(screen.getByRole('button', { name: 'Morning' }));
    expect(within(screen.getByRole('table', { name: 'Morning' })).getByText('Dawn')).toBeTruthy();
    await waitFor(() => expect(held.waiting).toBe(1));
    await act(() => held.release([makeTrack(1, { title: 'Dawn' }), makeTrack(2, { title: 'Noon' })]));
    expect(within(screen.getByRole('table', { name: 'Morning' })).getByText('Noon')).toBeTruthy();
  });

  it("a playlist's track menu says when sending to a device failed", async () => {
    const fake = installFakeBridge();
    const device: DeviceProfile = {
      id: 3,
      name: 'Walkman',
      root_path: '/media/Walkman',
      supported_formats: ['mp3'],
      folder_template: '{artist}/{album}',
      preset_id: null,
      created_at: '',
    };
    fake.answer('get_playlists', [playlist(1, 'Morning')]);
    fake.answer('get_playlist_tracks', [makeTrack(1, { title: 'Dawn' })]);
    fake.answer('list_device_profiles', [device]);
    fake.fail('create_transfer_job', 'Device not found');
    renderApp('/playlists?open=1');
    const table = await screen.findByRole('table', { name: 'Morning' });
    fireEvent.click(within(table).getByRole('button', { name: 'Track options' }));
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Send to device' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Walkman' }));
    expect(await screen.findByText('Failed to send to Walkman')).toBeTruthy();
  });
});
