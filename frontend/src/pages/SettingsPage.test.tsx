import { act, fireEvent, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ArtCacheDiagnostics, MusicFolder, ScanResponse } from '../bridge/types';
import { flushPromises, installFakeBridge, type FakeBridge } from '../test/fake-bridge';
import { renderApp } from '../test/render-app';
import { diagnosisBanner, scanErrorLines } from './SettingsPage';

afterEach(() => vi.restoreAllMocks());

const folder = (id: number, path: string): MusicFolder => ({ id, path, created_at: '' });
const scan = (over: Partial<ScanResponse> = {}): ScanResponse => ({
  files_found: 120,
  files_indexed: 118,
  files_skipped: 2,
  files_removed: 0,
  art_found: 14,
  errors: [],
  ...over,
});
const diagnosis = (over: Partial<ArtCacheDiagnostics> = {}): ArtCacheDiagnostics => ({
  cache_dir: '/home/u/.local/share/velquin/art_cache',
  exists: true,
  writable: true,
  file_count: 42,
  error: null,
  ...over,
});

const settle = async () => {
  await act(flushPromises);
  await act(flushPromises);
};
const main = () => document.querySelector('main') as HTMLElement;
const button = (name: string | RegExp) => within(main()).getByRole('button', { name });
const alertText = () => within(main()).queryByRole('alert')?.textContent ?? null;

/** A library that keeps its folders, so the page's reloads show what the commands did. */
function folderStore(fake: FakeBridge, initial: MusicFolder[] = []) {
  let folders = [...initial];
  fake.answer('list_music_folders', () => folders);
  fake.answer('add_music_folder', ({ path }) => {
    const added = folder(folders.length + 1, path as string);
    folders = [...folders, added];
    return added;
  });
  fake.answer('remove_music_folder', ({ id }) => {
    folders = folders.filter((f) => f.id !== id);
    return null;
  });
}

describe('settings: folders', () => {
  it('with no folder: the hint, and "Scan Library" disabled', async () => {
    installFakeBridge();
    renderApp('/settings');
    await settle();
    expect(within(main()).getByText('No music folders added yet. Click "Add Folder" to get started.')).toBeTruthy();
    expect((button('Scan Library') as HTMLButtonElement).disabled).toBe(true);
  });

  it('adds through the folder picker, a cancelled picker changes nothing, and removes without asking', async () => {
    const fake = installFakeBridge();
    folderStore(fake);
    const confirm = vi.spyOn(window, 'confirm');
    renderApp('/settings');
    await settle();
    fake.dialogAnswer = null;
    fireEvent.click(button('Add Folder'));
    await settle();
    expect(fake.callsOf('add_music_folder')).toEqual([]);
    expect(alertText()).toBeNull();
    fake.dialogAnswer = '/home/u/Music';
    fireEvent.click(button('Add Folder'));
    await settle();
    expect(fake.dialogs.at(-1)).toMatchObject({ directory: true, multiple: false });
    expect(fake.callsOf('add_music_folder')).toEqual([{ path: '/home/u/Music' }]);
    expect(within(main()).getByText('/home/u/Music')).toBeTruthy();
    expect((button('Scan Library') as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(button('Remove folder /home/u/Music'));
    await settle();
    expect(fake.callsOf('remove_music_folder')).toEqual([{ id: 1 }]);
    expect(confirm).not.toHaveBeenCalled();
    expect(within(main()).queryByText('/home/u/Music')).toBeNull();
  });

  it.each([
    ['add', 'add_music_folder', 'Path is not a directory'],
    ['remove', 'remove_music_folder', 'Folder not found'],
  ])('a failed %s shows the command text; the next action clears it', async (action, command, text) => {
    const fake = installFakeBridge();
    folderStore(fake, [folder(1, '/m')]);
    fake.fail(command, text);
    fake.dialogAnswer = '/x';
    renderApp('/settings');
    await settle();
    const press = () => fireEvent.click(action === 'add' ? button('Add Folder') : button('Remove folder /m'));
    press();
    await settle();
    expect(alertText()).toBe(text);
    folderStore(fake, [folder(1, '/m')]);
    press();
    await settle();
    expect(alertText()).toBeNull();
  });

  it('outside the desktop app: the preview notice, and a typed path fails with "Not running in desktop app"', async () => {
    const fake = installFakeBridge();
    fake.isDesktopShell = false;
    const prompt = vi.spyOn(window, 'prompt').mockReturnValue('/typed/path');
    renderApp('/settings');
    await settle();
    expect(within(main()).getByText(/You're viewing the web preview\./)).toBeTruthy();
    fireEvent.click(button('Add Folder'));
    await settle();
    expect(prompt).toHaveBeenCalledWith('Enter folder path (desktop app uses native dialog):');
    expect(alertText()).toBe('Not running in desktop app');
    expect(fake.calls.filter((c) => c.cmd === 'add_music_folder')).toEqual([]);
  });
});

describe('settings: scan', () => {
  async function readyToScan(fake: FakeBridge) {
    folderStore(fake, [folder(1, '/m')]);
    renderApp('/settings');
    await settle();
  }

  it('scans, shows the exact result, keeps the diagnosis and loads the folders again', async () => {
    const fake = installFakeBridge();
    await readyToScan(fake);
    const held = fake.hold('scan_library');
    fake.answer('get_art_cache_diagnostics', diagnosis());
    fireEvent.click(button('Scan Library'));
    await settle();
    const scanning = button('Scanning...') as HTMLButtonElement;
    expect(scanning.disabled).toBe(true);
    expect(within(main()).getByRole('progressbar', { name: 'Scanning' })).toBeTruthy();
    const folderLoads = fake.callsOf('list_music_folders').length;
    await act(() => held.release(scan()));
    await settle();
    expect(
      within(main()).getByText('Scan complete: 120 found, 118 indexed, 2 skipped, 0 removed. Album art cached: 14.'),
    ).toBeTruthy();
    expect(fake.commandNames().filter((n) => n === 'scan_library' || n === 'get_art_cache_diagnostics')).toEqual([
      'scan_library',
      'get_art_cache_diagnostics',
    ]);
    expect(fake.callsOf('list_music_folders')).toHaveLength(folderLoads + 1);
    expect((button('Scan Library') as HTMLButtonElement).disabled).toBe(false);
    expect(within(main()).queryByText(/Art cache location/)).toBeNull();
  });

  it.each([
    ['the scan', 'scan_library', false],
    ['the diagnosis', 'get_art_cache_diagnostics', true],
    ['the folder list', 'list_music_folders', true],
  ])(
    'a failure of %s shows its text, keeps a shown result and clears the scanning flag',
    async (_name, command, resultShown) => {
      const fake = installFakeBridge();
      await readyToScan(fake);
      fake.answer('scan_library', scan());
      fake.answer('get_art_cache_diagnostics', diagnosis());
      fake.fail(command, 'disk I/O error');
      fireEvent.click(button('Scan Library'));
      await settle();
      expect(alertText()).toBe('disk I/O error');
      expect(within(main()).queryByText(/^Scan complete:/) !== null).toBe(resultShown);
      expect(within(main()).queryByText('Scanning...')).toBeNull();
    },
  );

  it('twelve errors list the first ten and "...and 2 more"', async () => {
    const fake = installFakeBridge();
    await readyToScan(fake);
    const errors = Array.from({ length: 12 }, (_, i) => `/m/bad${i + 1}.flac: unreadable`);
    fake.answer('scan_library', scan({ errors }));
    fireEvent.click(button('Scan Library'));
    await settle();
    expect(within(main()).getByText('12 error(s):')).toBeTruthy();
    const lines = within(main())
      .getAllByRole('listitem')
      .filter((li) => li.closest('.scan-errors'));
    expect(lines.map((li) => li.textContent)).toEqual([...errors.slice(0, 10), '...and 2 more']);
  });

  it.each([
    [[], []],
    [['a'], ['a']],
    [Array(10).fill('e'), Array(10).fill('e')],
    [Array(11).fill('e'), [...Array(10).fill('e'), '...and 1 more']],
  ])('error lines of %j', (errors, lines) => {
    expect(scanErrorLines(errors)).toEqual(lines);
  });

  it.each([
    ['no diagnosis', null, scan({ art_found: 0 }), null],
    [
      'an issue',
      diagnosis({ error: 'Permission denied' }),
      scan({ art_found: 0 }),
      'Art cache issue: Permission denied',
    ],
    [
      'an issue after art was cached',
      diagnosis({ error: 'Permission denied' }),
      scan({ art_found: 3 }),
      'Art cache issue: Permission denied',
    ],
    [
      'no art cached',
      diagnosis(),
      scan({ art_found: 0 }),
      'Art cache location: /home/u/.local/share/velquin/art_cache (42 cached files)',
    ],
    ['art cached', diagnosis(), scan({ art_found: 3 }), null],
  ])('diagnosis banner: %s', (_name, diagnosed, scanned, text) => {
    expect(diagnosisBanner(diagnosed, scanned)?.text ?? null).toBe(text);
  });
});

describe('settings: themes and fixed rows', () => {
  it('switches the theme from its card and marks the current one', async () => {
    installFakeBridge();
    renderApp('/settings');
    await settle();
    const ocean = button('Switch to Ocean theme');
    fireEvent.click(ocean);
    expect(document.documentElement.getAttribute('data-theme')).toBe('ocean');
    expect(ocean.getAttribute('aria-pressed')).toBe('true');
    expect(button('Switch to Midnight theme').getAttribute('aria-pressed')).toBe('false');
    expect(within(main()).getByText('~/.local/share/velquin/library.db')).toBeTruthy();
    expect(within(main()).getByText('Version 0.1.0 · Own your music. Sync your devices.')).toBeTruthy();
    fireEvent.click(button('Switch to Midnight theme'));
  });
});
