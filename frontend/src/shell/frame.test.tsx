import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { installFakeBridge } from '../test/fake-bridge';
import { renderApp } from '../test/render-app';
import { isLinkActive } from './Sidebar';

const playlist = (id: number, name: string) => ({ id, name, created_at: '2026-01-01 00:00:00' });

describe('frame', () => {
  it('draws the sidebar, top bar, main region and player slot', async () => {
    installFakeBridge();
    const { container } = renderApp('/');
    expect(screen.getByRole('img', { name: 'Solvaret' }).getAttribute('src')).toBe('/logo.png');
    expect(screen.getByRole('heading', { name: 'Solvaret' })).toBeTruthy();
    const nav = screen.getByRole('navigation', { name: 'Main navigation' });
    expect(
      within(nav)
        .getAllByRole('link')
        .map((a) => [a.textContent, a.getAttribute('href')]),
    ).toEqual([
      ['Library', '/'],
      ['Missing Art', '/missing-art'],
      ['Playlists', '/playlists'],
      ['Devices', '/devices'],
      ['Settings', '/settings'],
    ]);
    expect(screen.getByPlaceholderText('Search tracks, artists, albums...').id).toBe('global-search-input');
    expect(screen.getByRole('search', { name: 'Search' })).toBeTruthy();
    expect(screen.getByText('Ready')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'User profile' })).toBeTruthy();
    expect(container.querySelector('main.main-content')).toBeTruthy();
    expect(container.querySelector('.player-bar-slot')).toBeTruthy();
  });

  it('keeps the frame and leaves the main region empty on an unknown path', () => {
    installFakeBridge();
    const { container } = renderApp('/no/such/page');
    expect(screen.getByRole('navigation', { name: 'Main navigation' })).toBeTruthy();
    expect(container.querySelector('main.main-content')?.childElementCount).toBe(0);
  });

  it.each([
    ['/', '/', true],
    ['/', '/playlists', false],
    ['/playlists', '/playlists', true],
    ['/playlists', '/playlists/7', true],
    ['/devices', '/devices', true],
    ['/devices', '/', false],
    ['/missing-art', '/missing-art', true],
  ])('link %s is active on %s: %s', (link, path, active) => {
    expect(isLinkActive(link, path)).toBe(active);
  });

  it('opens each page at the top of the main region, however far the last one was scrolled', async () => {
    installFakeBridge();
    const { container } = renderApp('/');
    const main = container.querySelector('main') as HTMLElement;
    main.scrollTop = 900;
    fireEvent.click(screen.getByRole('link', { name: 'Settings' }));
    await waitFor(() =>
      expect(screen.getByRole('link', { name: 'Settings' }).getAttribute('aria-current')).toBe('page'),
    );
    expect(main.scrollTop).toBe(0);
  });

  it('marks the current link for assistive technology', () => {
    installFakeBridge();
    renderApp('/settings');
    expect(screen.getByRole('link', { name: 'Settings' }).getAttribute('aria-current')).toBe('page');
    expect(screen.getByRole('link', { name: 'Library' }).getAttribute('aria-current')).toBeNull();
  });
});

describe('sidebar playlists', () => {
  it('lists playlists in answered order, links them, and reloads on each path change', async () => {
    const fake = installFakeBridge();
    fake.answer('get_playlists', [playlist(3, 'Road Trip'), playlist(1, 'Chill <b>')]);
    const { where } = renderApp('/');
    const entry = await screen.findByRole('link', { name: 'Road Trip' });
    expect(entry.getAttribute('href')).toBe('/playlists?open=3');
    expect(screen.getByRole('link', { name: 'Chill <b>' })).toBeTruthy();
    expect(fake.callsOf('get_playlists')).toEqual([{}]);
    fireEvent.click(screen.getByRole('link', { name: 'Settings' }));
    await waitFor(() => expect(fake.callsOf('get_playlists')).toHaveLength(2));
    fireEvent.click(entry);
    expect(where()).toBe('/playlists?open=3');
  });

  it('shows no playlists when loading fails', async () => {
    const fake = installFakeBridge();
    fake.answer('get_playlists', [playlist(1, 'Old')]);
    renderApp('/');
    await screen.findByRole('link', { name: 'Old' });
    fake.fail('get_playlists', 'database is locked');
    fireEvent.click(screen.getByRole('link', { name: 'Devices' }));
    await waitFor(() => expect(screen.queryByRole('link', { name: 'Old' })).toBeNull());
  });

  it('a slow earlier answer does not overwrite a newer one', async () => {
    const fake = installFakeBridge();
    fake.answer('get_playlists', [playlist(1, 'Old')]);
    renderApp('/');
    await screen.findByRole('link', { name: 'Old' });
    const slow = fake.hold('get_playlists');
    fireEvent.click(screen.getByRole('link', { name: 'Settings' }));
    await waitFor(() => expect(slow.waiting).toBe(1));
    fake.answer('get_playlists', [playlist(2, 'New')]);
    const fast = fake.hold('get_playlists');
    fireEvent.click(screen.getByRole('link', { name: 'Devices' }));
    await waitFor(() => expect(fast.waiting).toBe(1));
    await act(() => fast.release());
    await screen.findByRole('link', { name: 'New' });
    await act(() => slow.release([playlist(1, 'Stale')]));
    expect(screen.getByRole('link', { name: 'New' })).toBeTruthy();
    expect(screen.queryByRole('link', { name: 'Stale' })).toBeNull();
  });

  it('creates a trimmed playlist, reloads the list and goes to /playlists', async () => {
    const fake = installFakeBridge();
    const lists = [[], [playlist(5, 'Road Trip')]];
    fake.answer('get_playlists', () => lists.shift() ?? [playlist(5, 'Road Trip')]);
    fake.answer('create_playlist', (args) => playlist(5, String(args.name)));
    const { where } = renderApp('/settings');
    fireEvent.click(screen.getByRole('button', { name: 'Create Playlist' }));
    const dialog = screen.getByRole('dialog', { name: 'Create Playlist' });
    fireEvent.change(within(dialog).getByPlaceholderText('My awesome playlist...'), {
      target: { value: '  Road Trip  ' },
    });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    await screen.findByRole('link', { name: 'Road Trip' });
    await waitFor(() => expect(where()).toBe('/playlists'));
    expect(fake.callsOf('create_playlist')).toEqual([{ name: 'Road Trip' }]);
  });

  it('created while a playlist is open on /playlists: the page goes to its list, which holds the new one', async () => {
    const fake = installFakeBridge();
    let lists = [playlist(1, 'Old')];
    fake.answer('get_playlists', () => lists);
    fake.answer('create_playlist', (args) => {
      lists = [...lists, playlist(2, String(args.name))];
      return lists[1];
    });
    renderApp('/playlists?open=1');
    const main = document.querySelector('main') as HTMLElement;
    // The first opening of a page loads its module: slow on a loaded machine.
    await within(main).findByRole('heading', { name: 'Old' }, { timeout: 15000 });
    fireEvent.click(screen.getByRole('button', { name: 'Create Playlist' }));
    const dialog = screen.getByRole('dialog', { name: 'Create Playlist' });
    fireEvent.change(within(dialog).getByPlaceholderText('My awesome playlist...'), { target: { value: 'New' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create' }));
    await within(main).findByRole('button', { name: 'New' }, { timeout: 15000 });
    expect(within(main).queryByRole('heading', { name: 'Old' })).toBeNull();
  });

  it('a playlist created from the sidebar shows on the Playlists page already open', async () => {
    const fake = installFakeBridge();
    let stored = [playlist(1, 'Morning')];
    fake.answer('get_playlists', () => stored);
    fake.answer('create_playlist', (args) => {
      stored = [...stored, playlist(5, String(args.name))];
      return stored[1];
    });
    renderApp('/playlists');
    const main = document.querySelector('.main-content') as HTMLElement;
    await waitFor(() => expect(within(main).getByRole('button', { name: 'Morning' })).toBeTruthy());
    fireEvent.click(screen.getByRole('button', { name: 'Create Playlist' }));
    const dialog = screen.getByRole('dialog', { name: 'Create Playlist' });
    fireEvent.change(within(dialog).getByPlaceholderText('My awesome playlist...'), { target: { value: 'Road Trip' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create' }));
    await waitFor(() => expect(within(main).getByRole('button', { name: 'Road Trip' })).toBeTruthy());
    expect(screen.getByRole('link', { name: 'Road Trip' })).toBeTruthy();
  });

  it('a failed creation shows nothing and stays', async () => {
    const fake = installFakeBridge();
    fake.fail('create_playlist', 'UNIQUE constraint failed');
    const { where } = renderApp('/settings');
    fireEvent.click(screen.getByRole('button', { name: 'Create Playlist' }));
    fireEvent.change(screen.getByPlaceholderText('My awesome playlist...'), { target: { value: 'X' } });
    fireEvent.submit((screen.getByPlaceholderText('My awesome playlist...') as HTMLInputElement).form!);
    await waitFor(() => expect(fake.callsOf('create_playlist')).toHaveLength(1));
    await act(async () => undefined);
    expect(where()).toBe('/settings');
    expect(screen.queryByText(/UNIQUE/)).toBeNull();
  });
});
