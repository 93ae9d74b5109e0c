import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DeviceProfile, Playlist } from '../bridge/types';
import { flushPromises, installFakeBridge, type FakeBridge } from '../test/fake-bridge';
import { makeTrack } from '../test/tracks';
import { ShellContext, type ToastFn } from '../shell/ShellContext';
import { ADDED_CLOSE_MS, NOT_AVAILABLE_CLOSE_MS, TrackMenu, menuPlacement, type TrackMenuProps } from './TrackMenu';

const track = makeTrack(7, { title: 'Blue "Moon"', path: '/music/Artist/Album/07 Blue.flac' });
const playlist = (id: number, name: string): Playlist => ({ id, name, created_at: '2026-01-01 00:00:00' });
const device = (id: number, name: string): DeviceProfile => ({
  id,
  name,
  root_path: `/media/${name}`,
  supported_formats: ['mp3'],
  folder_template: '{artist}/{album}',
  preset_id: null,
  created_at: '2026-01-01 00:00:00',
});

let fake: FakeBridge;

async function openMenu(props: Partial<TrackMenuProps> = {}, onToast?: ToastFn) {
  const onClose = vi.fn();
  const menu = <TrackMenu track={track} x={10} y={20} onClose={onClose} {...props} />;
  const view = render(onToast ? <ShellContext.Provider value={{ onToast }}>{menu}</ShellContext.Provider> : menu);
  await act(flushPromises);
  return { onClose, ...view };
}

const item = (name: string) => screen.getByRole('menuitem', { name });
const itemNames = () => screen.queryAllByRole('menuitem').map((i) => i.textContent);

beforeEach(() => {
  fake = installFakeBridge();
  fake.answer('get_playlists', [playlist(1, 'Road'), playlist(2, 'Night')]);
  fake.answer('list_device_profiles', [device(3, 'Walkman')]);
});

afterEach(() => {
  vi.useRealTimers();
});

describe('TrackMenu placement', () => {
  it.each([
    [10, 20, { left: 10, top: 20 }],
    [1270, 20, { left: 1280 - 220, top: 20 }],
    [10, 790, { left: 10, top: 800 - 300 }],
    [1279, 799, { left: 1060, top: 500 }],
  ])('at (%s, %s) in a 1280x800 window lies at %j', (x, y, expected) => {
    expect(menuPlacement(x, y, 1280, 800)).toEqual(expected);
  });

  it('is fixed to the window above the page', async () => {
    await openMenu({ x: window.innerWidth - 5, y: window.innerHeight - 5 });
    const menu = screen.getByRole('menu', { name: 'Track actions' });
    expect(menu.style.position).toBe('fixed');
    expect(menu.style.zIndex).toBe('1000');
    expect(menu.style.left).toBe(`${window.innerWidth - 220}px`);
    expect(menu.style.top).toBe(`${window.innerHeight - 300}px`);
  });
});

describe('TrackMenu entries', () => {
  it('offers all three actions in the shell with a saved device', async () => {
    await openMenu();
    expect(itemNames()).toEqual(['Add to playlist', 'Send to device', 'Reveal in file manager']);
    expect(fake.commandNames()).toEqual(['get_playlists', 'list_device_profiles']);
  });

  it('has no "Send to device" without a saved device, or when the device list fails', async () => {
    fake.answer('list_device_profiles', []);
    const first = await openMenu();
    expect(itemNames()).toEqual(['Add to playlist', 'Reveal in file manager']);
    first.unmount();
    fake.fail('list_device_profiles', 'database is locked');
    await openMenu();
    expect(itemNames()).toEqual(['Add to playlist', 'Reveal in file manager']);
  });

  it('outside the shell offers only "Add to playlist" and asks for no devices', async () => {
    fake.isDesktopShell = false;
    vi.spyOn(globalThis, 'fetch').mockResolvedValue(new Response('[]', { status: 200 }));
    await openMenu();
    expect(itemNames()).toEqual(['Add to playlist']);
    expect(fake.callsOf('list_device_profiles')).toEqual([]);
  });

  it('shows "No playlists yet" when the playlists cannot be loaded', async () => {
    fake.fail('get_playlists', 'no');
    await openMenu();
    fireEvent.click(item('Add to playlist'));
    expect(screen.getByText('No playlists yet')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    expect(itemNames()[0]).toBe('Add to playlist');
  });
});

describe('TrackMenu keyboard', () => {
  const focusedName = () => document.activeElement?.textContent;

  it('ArrowUp in a fresh menu goes to the last entry, then back round', async () => {
    await openMenu();
    const event = fireEvent.keyDown(document, { key: 'ArrowUp' });
    expect(event).toBe(false); // default suppressed
    expect(focusedName()).toBe('Reveal in file manager');
    fireEvent.keyDown(document, { key: 'ArrowUp' });
    expect(focusedName()).toBe('Send to device');
    fireEvent.keyDown(document, { key: 'ArrowDown' });
    fireEvent.keyDown(document, { key: 'ArrowDown' });
    expect(focusedName()).toBe('Add to playlist');
  });

  it('ArrowDown in a fresh menu goes to the first entry; ArrowUp from the first to the last', async () => {
    await openMenu();
    fireEvent.keyDown(document, { key: 'ArrowDown' });
    expect(focusedName()).toBe('Add to playlist');
    fireEvent.keyDown(document, { key: 'ArrowUp' });
    expect(focusedName()).toBe('Reveal in file manager');
  });

  it('closes on Escape and on a press outside, not on a press inside', async () => {
    const { onClose } = await openMenu();
    fireEvent.mouseDown(screen.getByRole('menu'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(document.body);
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(2);
    fireEvent.keyDown(document, { key: 'a' });
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe('TrackMenu actions', () => {
  it('adds to a playlist: "Added", onTrackChange, closed after 600 ms', async () => {
    vi.useFakeTimers();
    const onTrackChange = vi.fn();
    const { onClose } = await openMenu({ onTrackChange });
    fireEvent.click(item('Add to playlist'));
    fireEvent.click(item('Night'));
    await act(flushPromises);
    expect(fake.callsOf('add_track_to_playlist')).toEqual([{ playlistId: 2, trackId: 7 }]);
    expect(screen.getByRole('status').textContent).toBe('Added');
    expect(itemNames()).toEqual([]);
    expect(onTrackChange).toHaveBeenCalledTimes(1);
    act(() => vi.advanceTimersByTime(ADDED_CLOSE_MS - 1));
    expect(onClose).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('makes no late call when it goes before the 600 ms', async () => {
    vi.useFakeTimers();
    const { onClose, unmount } = await openMenu();
    fireEvent.click(item('Add to playlist'));
    fireEvent.click(item('Road'));
    await act(flushPromises);
    unmount();
    act(() => vi.advanceTimersByTime(2000));
    expect(onClose).not.toHaveBeenCalled();
  });

  it('shows "Failed" and stays open when adding fails', async () => {
    vi.useFakeTimers();
    fake.fail('add_track_to_playlist', 'FOREIGN KEY constraint failed');
    const onTrackChange = vi.fn();
    const { onClose } = await openMenu({ onTrackChange });
    fireEvent.click(item('Add to playlist'));
    fireEvent.click(item('Road'));
    await act(flushPromises);
    expect(screen.getByRole('status').textContent).toBe('Failed');
    act(() => vi.advanceTimersByTime(5000));
    expect(onClose).not.toHaveBeenCalled();
    expect(onTrackChange).not.toHaveBeenCalled();
    expect(screen.queryByText(/FOREIGN KEY/)).toBeNull();
  });

  it('sends to a device: closes and shows the info notice of the frame', async () => {
    const onToast = vi.fn();
    const { onClose } = await openMenu({}, onToast);
    fireEvent.click(item('Send to device'));
    fireEvent.click(item('Walkman'));
    await act(flushPromises);
    expect(fake.callsOf('create_transfer_job')).toEqual([{ deviceId: 3, trackIds: [7] }]);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onToast).toHaveBeenCalledWith('Sending "Blue "Moon"" to Walkman', 'info');
  });

  it('reports a failed send as an error notice', async () => {
    fake.fail('create_transfer_job', 'Device not found');
    const onToast = vi.fn();
    const { onClose } = await openMenu({}, onToast);
    fireEvent.click(item('Send to device'));
    fireEvent.click(item('Walkman'));
    await act(flushPromises);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onToast).toHaveBeenCalledWith('Failed to send to Walkman', 'error');
  });

  it('shows no notice outside the frame', async () => {
    const { onClose } = await openMenu();
    fireEvent.click(item('Send to device'));
    fireEvent.click(item('Walkman'));
    await act(flushPromises);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('reveals the file and closes; a failure reads "Not available" for 800 ms', async () => {
    const first = await openMenu();
    fireEvent.click(item('Reveal in file manager'));
    await act(flushPromises);
    expect(fake.callsOf('reveal_in_file_manager')).toEqual([{ path: track.path }]);
    expect(first.onClose).toHaveBeenCalledTimes(1);
    first.unmount();

    vi.useFakeTimers();
    fake.fail('reveal_in_file_manager', 'Path does not exist');
    const { onClose } = await openMenu();
    fireEvent.click(item('Reveal in file manager'));
    await act(flushPromises);
    expect(screen.getByRole('status').textContent).toBe('Not available');
    act(() => vi.advanceTimersByTime(NOT_AVAILABLE_CLOSE_MS - 1));
    expect(onClose).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('loads the lists afresh at each opening', async () => {
    const first = await openMenu();
    first.unmount();
    await openMenu();
    expect(fake.callsOf('get_playlists')).toHaveLength(2);
    expect(fake.callsOf('list_device_profiles')).toHaveLength(2);
  });
});
