import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeDataTransfer } from '../../test/data-transfer';
import { content, makeDevice, makeEntry } from '../../test/device-content';
import { flushPromises, installFakeBridge } from '../../test/fake-bridge';
import { makeAlbum } from '../../test/library';
import { TRACK_DRAG_TYPE } from '../../tracks/drag';
import { DeviceContentBrowser } from './DeviceContentBrowser';

const device = makeDevice();
const songA = makeEntry('a.flac', { title: 'Song A', artist: 'Alba', album: 'Dawn', file_size: 1536 });
const songB = makeEntry('b.flac', { title: 'Song B', artist: 'Alba', album: 'Dawn', file_size: 1536 });
const nameless = makeEntry('c.mp3', {
  title: null,
  artist: null,
  album: null,
  dest_path: '/media/pocket/Music/x/03 Gone.mp3',
});

const settle = () => act(flushPromises);
const wait = (ms: number) => act(async () => void vi.advanceTimersByTime(ms));
// jsdom has no DragEvent: a mouse event of the drag's type carries relatedTarget.
const dragLeave = (target: Element, relatedTarget: EventTarget | null) =>
  act(() => void target.dispatchEvent(new MouseEvent('dragleave', { bubbles: true, relatedTarget })));
const subtitle = () => document.querySelector('.page-subtitle')?.textContent;
const errorBanner = () => screen.queryByRole('alert')?.textContent ?? null;
const successBanner = () => document.querySelector('.settings-banner-success')?.textContent ?? null;

async function open(onBack = () => undefined) {
  const view = render(<DeviceContentBrowser device={device} onBack={onBack} />);
  await settle();
  return view;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('DeviceContentBrowser loading', () => {
  it('loads the device root on opening and shows count, groups, sizes and playlists', async () => {
    const fake = installFakeBridge().answer(
      'get_device_content',
      content([songA, songB, nameless], {
        playlists: [{ playlist_id: 3, name: 'Road', dest_path: '/media/pocket/Playlists/Road.m3u', track_count: 1 }],
      }),
    );
    await open();
    expect(fake.callsOf('get_device_content')).toEqual([{ deviceRoot: '/media/pocket' }]);
    expect(subtitle()).toBe('3 tracks on device');
    expect(screen.getByText('Playlists (1)')).toBeTruthy();
    expect(screen.getByText('Road').parentElement?.textContent).toContain('1 track');
    expect(screen.getByText('Tracks (3)')).toBeTruthy();
    const headers = screen.getAllByRole('heading', { level: 3 }).map((h) => h.textContent);
    expect(headers).toEqual(['DawnAlba2 tracks · 3.0 KB', 'Unknown AlbumUnknown Artist1 track · 1.0 KB']);
    expect(screen.getByText('03 Gone.mp3')).toBeTruthy();
  });

  it("shows the library album's picture beside its group", async () => {
    installFakeBridge()
      .answer('get_audio_server_port', 4242)
      .answer('get_album_list', [makeAlbum(8, { name: 'Dawn', album_artist: 'Alba' })])
      .answer('get_device_content', content([songA, nameless]));
    await open();
    const [dawn, unknown] = screen.getAllByRole('heading', { level: 3 });
    expect(dawn.querySelector('img')?.getAttribute('src')).toBe('http://127.0.0.1:4242/art/8_300.jpg');
    expect(within(unknown).getByTestId('album-art-placeholder')).toBeTruthy();
  });

  it.each([
    [[songA], null, '1 track on device'],
    [[songA, songB], null, '2 tracks on device'],
    [[songA], 'not a time', '1 track on device'],
  ])('heading for %#', async (tracks, lastSync, expected) => {
    installFakeBridge().answer('get_device_content', content(tracks, { last_sync: lastSync }));
    await open();
    expect(subtitle()).toBe(expected);
  });

  it('adds the local date of the last sync', async () => {
    const time = '2026-05-06T07:08:09Z';
    installFakeBridge().answer('get_device_content', content([songA], { last_sync: time }));
    await open();
    expect(subtitle()).toBe(`1 track on device · Last synced ${new Date(time).toLocaleDateString()}`);
  });

  it('says the next step on an empty player', async () => {
    installFakeBridge().answer('get_device_content', content([]));
    await open();
    expect(screen.getByText('No tracks on this device')).toBeTruthy();
    expect(screen.getByText(/drag tracks from your library and drop them here/)).toBeTruthy();
  });

  it('shows the fixed text on a failed Refresh and keeps the lists', async () => {
    const fake = installFakeBridge().answer('get_device_content', content([songA]));
    await open();
    fake.fail('get_device_content', 'Device is not mounted: /media/pocket');
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await settle();
    expect(errorBanner()).toBe('Failed to load device content');
    expect(screen.getByText('Song A')).toBeTruthy();
    expect(fake.callsOf('get_device_content')).toHaveLength(2);
  });

  it('drops a load answer that a newer load overtook, and answers after the view ended', async () => {
    const fake = installFakeBridge();
    let answerFirst: (value: unknown) => void = () => undefined;
    fake.answer('get_device_content', () => new Promise((resolve) => (answerFirst = resolve)));
    const view = render(<DeviceContentBrowser device={device} onBack={() => undefined} />);
    await settle();
    fake.answer('get_device_content', content([songB]));
    view.rerender(<DeviceContentBrowser device={{ ...device, root_path: '/media/other' }} onBack={() => undefined} />);
    await settle();
    await act(async () => answerFirst(content([songA])));
    await settle();
    expect(screen.queryByText('Song A')).toBeNull();
    expect(screen.getByText('Song B')).toBeTruthy();
    expect(fake.callsOf('get_device_content').map((a) => a.deviceRoot)).toEqual(['/media/pocket', '/media/other']);

    const late = fake.hold('get_device_content');
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    view.unmount();
    await act(() => late.release(content([])));
  });
});

describe('DeviceContentBrowser search', () => {
  it('hides playlists for any text, blanks included, and shows the matches', async () => {
    installFakeBridge().answer(
      'get_device_content',
      content([songA, nameless], {
        playlists: [{ playlist_id: 3, name: 'Road', dest_path: '/p/Road.m3u', track_count: 2 }],
      }),
    );
    await open();
    const field = screen.getByPlaceholderText('Search tracks on device...');
    fireEvent.change(field, { target: { value: '   ' } });
    expect(screen.queryByText(/Playlists/)).toBeNull();
    expect(screen.getByText('Tracks (2)')).toBeTruthy();
    fireEvent.change(field, { target: { value: 'music/x' } });
    expect(screen.getByText('Tracks (1)')).toBeTruthy();
    expect(screen.getByText('03 Gone.mp3')).toBeTruthy();
    expect(subtitle()).toBe('2 tracks on device');
    fireEvent.change(field, { target: { value: 'nothing like it' } });
    expect(screen.getByText('No matching tracks')).toBeTruthy();
  });

  it('draws only the rows near the view for a long list', async () => {
    const many = Array.from({ length: 5000 }, (_, i) =>
      makeEntry(`${i}.flac`, { title: `T${i}`, album: `Album ${i % 50}` }),
    );
    installFakeBridge().answer('get_device_content', content(many));
    await open();
    expect(screen.getByText('Tracks (5000)')).toBeTruthy();
    expect(document.querySelectorAll('.device-track-row').length).toBeLessThan(200);
  });
});

describe('DeviceContentBrowser delete', () => {
  const twice = [songA, { ...songA, track_id: 2, title: 'Song A again' }, songB];

  it('asks first; Cancel sends nothing', async () => {
    const fake = installFakeBridge().answer('get_device_content', content(twice));
    await open();
    fireEvent.click(screen.getByRole('button', { name: 'Delete Song B from device' }));
    const dialog = screen.getByRole('alertdialog');
    expect(dialog.textContent).toContain('Are you sure you want to delete this track from Pocket?');
    expect(dialog.textContent).toContain('Song B — Alba');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(fake.callsOf('delete_device_track')).toEqual([]);
  });

  it('removes every entry of the path without a reload and says so for 3000 ms', async () => {
    const fake = installFakeBridge().answer('get_device_content', content(twice));
    await open();
    fireEvent.click(screen.getByRole('button', { name: 'Delete Song A from device' }));
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete' }));
    await settle();
    expect(fake.callsOf('delete_device_track')).toEqual([{ deviceRoot: '/media/pocket', destPath: songA.dest_path }]);
    expect(screen.queryByText('Song A')).toBeNull();
    expect(screen.queryByText('Song A again')).toBeNull();
    expect(subtitle()).toBe('1 track on device');
    expect(successBanner()).toBe('Deleted "Song A"');
    expect(fake.callsOf('get_device_content')).toHaveLength(1);
    await wait(2999);
    expect(successBanner()).not.toBeNull();
    await wait(1);
    expect(successBanner()).toBeNull();
  });

  it('names a track without title by its file, and marks the row while deleting', async () => {
    const fake = installFakeBridge().answer('get_device_content', content([nameless]));
    const held = fake.hold('delete_device_track');
    await open();
    fireEvent.click(screen.getByRole('button', { name: 'Delete 03 Gone.mp3 from device' }));
    expect(screen.getByRole('alertdialog').textContent).toContain('03 Gone.mp3');
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete' }));
    await settle();
    const button = screen.getByRole('button', { name: 'Delete 03 Gone.mp3 from device' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.closest('.device-track-row')?.classList.contains('deleting')).toBe(true);
    await act(() => held.release(null));
    expect(successBanner()).toBe('Deleted "03 Gone.mp3"');
  });

  it('keeps the entry and shows the fixed text on failure', async () => {
    installFakeBridge()
      .answer('get_device_content', content([songA]))
      .fail('delete_device_track', 'Failed to delete file: busy');
    await open();
    fireEvent.click(screen.getByRole('button', { name: 'Delete Song A from device' }));
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete' }));
    await settle();
    expect(errorBanner()).toBe('Failed to delete track');
    expect(screen.getByText('Song A')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Delete Song A from device' }) as HTMLButtonElement).disabled).toBe(
      false,
    );
  });

  it('closes the dialog with Escape', async () => {
    installFakeBridge().answer('get_device_content', content([songA]));
    await open();
    fireEvent.click(screen.getByRole('button', { name: 'Delete Song A from device' }));
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });
});

describe('DeviceContentBrowser drop target', () => {
  const view = () => screen.getByTestId('device-content');
  const drop = (data: string | null) => {
    const dataTransfer = fakeDataTransfer();
    if (data !== null) dataTransfer.setData(TRACK_DRAG_TYPE, data);
    fireEvent.drop(view(), { dataTransfer });
  };

  it.each([
    ['[3,1]', [{ deviceId: 7, trackIds: [3, 1] }], 'Sending 2 tracks to Pocket...'],
    ['[5]', [{ deviceId: 7, trackIds: [5] }], 'Sending 1 track to Pocket...'],
    [null, [], null],
    ['[]', [], null],
    ['5', [], null],
    ['{}', [], null],
  ])('a drop of %j sends %j', async (data, calls, notice) => {
    const fake = installFakeBridge().answer('get_device_content', content([]));
    await open();
    drop(data);
    await settle();
    expect(fake.callsOf('create_transfer_job')).toEqual(calls);
    expect(successBanner()).toBe(notice);
    expect(errorBanner()).toBeNull();
  });

  it('shows the parser message for text that is not JSON, and sends nothing', async () => {
    const fake = installFakeBridge().answer('get_device_content', content([]));
    await open();
    drop('{');
    await settle();
    let parserMessage = '';
    try {
      JSON.parse('{');
    } catch (error) {
      parserMessage = (error as Error).message;
    }
    expect(errorBanner()).toBe(parserMessage);
    expect(fake.callsOf('create_transfer_job')).toEqual([]);
  });

  it('shows the fixed text when the transfer cannot start', async () => {
    installFakeBridge().answer('get_device_content', content([])).fail('create_transfer_job', 'Device not found');
    await open();
    drop('[1]');
    await settle();
    expect(errorBanner()).toBe('Failed to start transfer');
  });

  it('clears the sending text after 4000 ms, and no timer outlives the view', async () => {
    installFakeBridge().answer('get_device_content', content([]));
    const rendered = await open();
    drop('[1]');
    await settle();
    await wait(3999);
    expect(successBanner()).not.toBeNull();
    await wait(1);
    expect(successBanner()).toBeNull();
    drop('[2]');
    await settle();
    rendered.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('shows the overlay while a drag is over the view; leaving to a child keeps it', async () => {
    installFakeBridge().answer('get_device_content', content([songA]));
    await open();
    const dataTransfer = fakeDataTransfer();
    const over = fireEvent.dragOver(view(), { dataTransfer });
    expect(over).toBe(false); // default prevented
    expect(dataTransfer.dropEffect).toBe('copy');
    expect(screen.getByTestId('drop-overlay').textContent).toBe('Drop tracks to send to Pocket');
    dragLeave(screen.getByText('Song A'), view());
    expect(screen.queryByTestId('drop-overlay')).not.toBeNull();
    dragLeave(view(), screen.getByText('Song A'));
    expect(screen.queryByTestId('drop-overlay')).not.toBeNull();
    dragLeave(view(), document.body);
    expect(screen.queryByTestId('drop-overlay')).toBeNull();
    fireEvent.dragOver(view(), { dataTransfer });
    dragLeave(view(), null);
    expect(screen.queryByTestId('drop-overlay')).toBeNull();
  });

  it('a desktop file drop does nothing', async () => {
    const fake = installFakeBridge().answer('get_device_content', content([]));
    await open();
    const dataTransfer = fakeDataTransfer();
    dataTransfer.setData('Files', '');
    const result = fireEvent.drop(view(), { dataTransfer });
    await settle();
    expect(result).toBe(false);
    expect(fake.callsOf('create_transfer_job')).toEqual([]);
    expect(errorBanner()).toBeNull();
  });

  it('goes back with the back link', async () => {
    installFakeBridge().answer('get_device_content', content([]));
    const onBack = vi.fn();
    await open(onBack);
    fireEvent.click(screen.getByRole('button', { name: 'Back to Devices' }));
    expect(onBack).toHaveBeenCalledTimes(1);
  });
});
