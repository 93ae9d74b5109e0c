import { Profiler } from 'react';
import { act, fireEvent, render, within } from '@testing-library/react';
import { createMemoryRouter } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../App';
import type { Playlist, SyncPlan, SyncProgressEvent } from '../bridge/types';
import { appRoutes, ROUTER_FUTURE } from '../routes';
import { makeAction, makeEvent, makePlan, makeProfile, makeVolume } from '../test/devices';
import { flushPromises, installFakeBridge, type FakeBridge } from '../test/fake-bridge';
import { makeAlbum } from '../test/library';
import { renderApp } from '../test/render-app';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const settle = async () => {
  await act(flushPromises);
  await act(flushPromises);
};
/** One animation frame: the run's view is drawn at most once per frame. */
const frame = () => act(async () => void vi.advanceTimersByTime(20));
const main = () => document.querySelector('main') as HTMLElement;
const button = (name: string | RegExp) => within(main()).getByRole('button', { name });
const queryButton = (name: string | RegExp) => within(main()).queryByRole('button', { name });
const text = (t: string | RegExp) => within(main()).queryByText(t);
const heading = () => within(main()).getByRole('heading', { level: 1 }).textContent;
const checkbox = (name: string | RegExp) => within(main()).getByRole('checkbox', { name }) as HTMLInputElement;
const alerts = () =>
  within(main())
    .queryAllByRole('alert')
    .map((a) => a.textContent);
const percent = () => main().querySelector('.sync-progress-percent')?.textContent;
const statusLine = () => main().querySelector('.sync-progress-action')?.textContent;
const subtitle = () => main().querySelector('.page-subtitle')?.textContent;

const playlist = (id: number, name: string): Playlist => ({ id, name, created_at: '' });
const DEVICE = makeProfile(1, 'FAKEDAP');

const PLAN: SyncPlan = makePlan([
  makeAction('COPY', '/media/u/FAKEDAP/Music/Harbor Moths/Paper Lighthouse/01 - Fog.mp3', { bytes: 1536 }),
  makeAction('TRANSCODE_COPY', '/media/u/FAKEDAP/Music/Harbor Moths/Paper Lighthouse/02 - Tide.mp3', { bytes: 1024 }),
  makeAction('SKIP', '/media/u/FAKEDAP/Music/Harbor Moths/Paper Lighthouse/03 - Calm.mp3', {
    reason: 'Already on device',
  }),
  makeAction('DELETE', '/media/u/FAKEDAP/Music/Old/Gone/stray.mp3', { reason: 'Not in selection' }),
  makeAction('CREATE_PLAYLIST_M3U', '/media/u/FAKEDAP/Playlists/Road Trip.m3u', { bytes: 0 }),
  makeAction('COPY_ART', '/media/u/FAKEDAP/Music/Harbor Moths/Paper Lighthouse/cover.jpg', { bytes: 512 }),
]);

function library(fake: FakeBridge) {
  fake.answer('list_detected_volumes', [makeVolume('FAKEDAP')]);
  fake.answer('list_device_profiles', [DEVICE]);
  fake.answer('get_playlists', [playlist(1, 'Road Trip'), playlist(2, 'Focus'), playlist(3, 'Late')]);
  fake.answer('get_album_list', [
    makeAlbum(10, { name: 'Paper Lighthouse', year: 1979 }),
    makeAlbum(11, { year: null }),
  ]);
  fake.answer('check_ffmpeg_available', true);
  fake.answer('get_synced_content_ids', { album_ids: [10], playlist_ids: [2], track_count: 3 });
  fake.answer('build_sync_plan', PLAN);
  fake.answer('run_sync_plan', { id: 11, device_id: 1, status: 'pending', created_at: '', updated_at: '' });
}

async function openSync() {
  const view = renderApp('/devices');
  await settle();
  fireEvent.click(button('Sync'));
  await settle();
  return view;
}

async function openPlan() {
  const view = await openSync();
  fireEvent.click(checkbox(/Paper Lighthouse/));
  fireEvent.click(button('Preview Sync Plan'));
  await settle();
  return view;
}

async function startRun() {
  const view = await openPlan();
  fireEvent.click(button('Start Sync'));
  await settle();
  return view;
}

/** Whether the page holds the window's unload (asked before a reload or close). */
function unloadHeld(): boolean {
  const event = new Event('beforeunload', { cancelable: true });
  window.dispatchEvent(event);
  return event.defaultPrevented;
}

describe('sync: selection', () => {
  it('loads the three lists together, then what the player holds; pills, count line and Select All', async () => {
    const fake = installFakeBridge();
    library(fake);
    const held = fake.hold('check_ffmpeg_available');
    renderApp('/devices');
    await settle();
    fireEvent.click(button('Sync'));
    await settle();
    expect(heading()).toBe('Devices'); // the view switches once the loads are in
    expect(fake.commandNames().slice(-3)).toEqual(['get_playlists', 'get_album_list', 'check_ffmpeg_available']);
    await act(() => held.release(true));
    await settle();
    expect(fake.callsOf('get_synced_content_ids')).toEqual([{ deviceRoot: '/media/u/FAKEDAP' }]);
    expect(heading()).toBe('Sync to FAKEDAP');
    expect(text('3 tracks currently on device')).toBeTruthy();
    const synced = (name: RegExp) => within(checkbox(name).closest('label')!).queryByText('Synced') !== null;
    expect([synced(/^Road Trip/), synced(/^Focus/), synced(/^Late/)]).toEqual([false, true, false]);
    expect(text('Artist 10 (1979)')).toBeTruthy();
    expect(text('Artist 11')).toBeTruthy();
    expect(synced(/^Paper Lighthouse/)).toBe(true);
    expect(synced(/^Album 11/)).toBe(false);

    expect((button('Preview Sync Plan') as HTMLButtonElement).disabled).toBe(true);
    const playlists = within(main()).getByRole('region', { name: 'Playlists' });
    fireEvent.click(checkbox(/^Late/));
    fireEvent.click(within(playlists).getByRole('button', { name: 'Select All' }));
    expect(within(playlists).getByRole('button', { name: 'Deselect All' })).toBeTruthy();
    expect([checkbox(/^Road Trip/).checked, checkbox(/^Focus/).checked, checkbox(/^Late/).checked]).toEqual([
      true,
      true,
      true,
    ]);
    fireEvent.click(button('Preview Sync Plan'));
    await settle();
    expect(fake.callsOf('build_sync_plan')[0].input).toMatchObject({ playlist_ids: [1, 2, 3] });
    fireEvent.click(button('Back to Selection'));
    fireEvent.click(
      within(within(main()).getByRole('region', { name: 'Playlists' })).getByRole('button', { name: 'Deselect All' }),
    );
    expect(checkbox(/^Focus/).checked).toBe(false);
    expect((button('Preview Sync Plan') as HTMLButtonElement).disabled).toBe(true);
  });

  it('a failed load: empty lists with their hints, no message, nothing asked of the player', async () => {
    const fake = installFakeBridge();
    library(fake);
    fake.fail('get_album_list', 'database is locked');
    await openSync();
    expect(heading()).toBe('Sync to FAKEDAP');
    expect(text('No playlists in your library. Create some from the Playlists page.')).toBeTruthy();
    expect(text('No albums in your library. Scan music folders from the Library page.')).toBeTruthy();
    expect(queryButton('Select All')).toBeNull();
    expect(alerts()).toEqual([]);
    expect(fake.callsOf('get_synced_content_ids')).toEqual([]);
    expect(checkbox(/Transcode unsupported formats/).disabled).toBe(false); // availability unknown counts as there
  });

  it('a player that cannot be read loses only the count line and the pills', async () => {
    const fake = installFakeBridge();
    library(fake);
    fake.fail('get_synced_content_ids', 'Device root does not exist');
    await openSync();
    expect(text(/currently on device/)).toBeNull();
    expect(text('Synced')).toBeNull();
    expect(alerts()).toEqual([]);
    expect(checkbox(/^Road Trip/)).toBeTruthy();
  });

  it('options: two reset at every entry, album art kept; no FFmpeg disables transcoding with a warning', async () => {
    const fake = installFakeBridge();
    library(fake);
    await openSync();
    expect(main().querySelector('.ffmpeg-warning')).toBeNull();
    expect([
      checkbox(/Remove extra files/).checked,
      checkbox(/Transcode/).checked,
      checkbox(/Include album art/).checked,
    ]).toEqual([false, false, true]);
    fireEvent.click(checkbox(/Remove extra files/));
    fireEvent.click(checkbox(/Transcode/));
    fireEvent.click(checkbox(/Include album art/));
    fireEvent.click(button('Cancel'));
    await settle();
    fake.answer('check_ffmpeg_available', false);
    fireEvent.click(button('Sync'));
    await settle();
    expect([
      checkbox(/Remove extra files/).checked,
      checkbox(/Transcode/).checked,
      checkbox(/Include album art/).checked,
    ]).toEqual([false, false, false]);
    expect(checkbox(/Transcode/).disabled).toBe(true);
    expect(main().querySelector('.ffmpeg-warning')?.textContent).toMatch(
      /^ffmpeg not found\. It should be bundled with the app\./,
    );
    fireEvent.click(checkbox(/^Road Trip/));
    fireEvent.click(button('Preview Sync Plan'));
    await settle();
    expect(JSON.stringify(fake.callsOf('build_sync_plan')[0].input)).toBe(
      '{"device_id":1,"playlist_ids":[1],"options":{"delete_extras":false,"transcode_if_needed":false,"include_album_art":false}}',
    );
  });

  it('planning: albums only sends no playlist key; a failure keeps the selection with its fixed text', async () => {
    const fake = installFakeBridge();
    library(fake);
    await openSync();
    fireEvent.click(checkbox(/Paper Lighthouse/));
    fireEvent.click(checkbox(/Remove extra files/));
    const held = fake.hold('build_sync_plan');
    fireEvent.click(button('Preview Sync Plan'));
    await settle();
    expect((button('Planning...') as HTMLButtonElement).disabled).toBe(true);
    await act(() => held.fail('Device root does not exist. Is the device connected?'));
    await settle();
    expect(JSON.stringify(fake.callsOf('build_sync_plan')[0].input)).toBe(
      '{"device_id":1,"album_ids":[10],"options":{"delete_extras":true,"transcode_if_needed":false,"include_album_art":true}}',
    );
    expect(heading()).toBe('Sync to FAKEDAP');
    expect(alerts()).toEqual(['Failed to build sync plan']);
    expect(checkbox(/Paper Lighthouse/).checked).toBe(true);
    expect(checkbox(/Remove extra files/).checked).toBe(true);
  });
});

describe('sync: plan', () => {
  it('shows the cards above zero, the transfer size, the delete warning and each action', async () => {
    const fake = installFakeBridge();
    library(fake);
    await openPlan();
    expect(heading()).toBe('Sync Plan');
    expect(text('Review what will happen on "FAKEDAP"')).toBeTruthy();
    const cards = Array.from(main().querySelectorAll('.sync-summary-card')).map((c) => c.textContent);
    expect(cards).toEqual(['1Copy', '1Transcode', '1Skip', '1Delete', '1Playlists', '1Art', '3.0 KBTransfer']);
    expect(text('1 file(s) on the device will be deleted (not in your sync selection).')).toBeTruthy();
    expect(text(/nothing to sync/)).toBeNull();
    expect(within(main()).getByRole('heading', { name: 'Actions (6)' })).toBeTruthy();
    const rows = within(within(main()).getByRole('list', { name: 'Actions' })).getAllByRole('listitem');
    expect(
      rows.map((r) => [
        r.querySelector('.sync-action-label')?.textContent,
        r.querySelector('.sync-action-dst')?.textContent,
      ]),
    ).toEqual([
      ['COPY', 'Paper Lighthouse/01 - Fog.mp3'],
      ['TRANSCODE COPY', 'Paper Lighthouse/02 - Tide.mp3'],
      ['SKIP', 'Paper Lighthouse/03 - Calm.mp3'],
      ['DELETE', 'Gone/stray.mp3'],
      ['CREATE PLAYLIST_M3U', 'Playlists/Road Trip.m3u'],
      ['COPY ART', 'Paper Lighthouse/cover.jpg'],
    ]);
    expect(within(rows[2]).getByText('Already on device')).toBeTruthy();
    expect((button('Start Sync') as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(button('Back'));
    expect(heading()).toBe('Sync to FAKEDAP');
    expect(checkbox(/Paper Lighthouse/).checked).toBe(true);
  });

  it.each([
    [
      'every action a SKIP',
      makePlan([makeAction('SKIP', '/d/Music/a/b/1.mp3'), makeAction('SKIP', '/d/Music/a/b/2.mp3')]),
    ],
    ['an empty plan', makePlan([])],
  ])('%s: "Start Sync" disabled, "Transfer" 0 B', async (_name, plan) => {
    const fake = installFakeBridge();
    library(fake);
    fake.answer('build_sync_plan', plan);
    await openPlan();
    expect((button('Start Sync') as HTMLButtonElement).disabled).toBe(true);
    expect(Array.from(main().querySelectorAll('.sync-summary-card')).at(-1)?.textContent).toBe('0 BTransfer');
    expect(text(/will be deleted/)).toBeNull();
    expect(text(/is already up to date: there is nothing to sync/)).not.toBeNull();
  });

  it('while another run goes on (the page was left and opened again), "Start Sync" stays disabled', async () => {
    const fake = installFakeBridge();
    library(fake);
    renderApp('/devices', { syncing: true });
    await settle();
    fireEvent.click(button('Sync'));
    await settle();
    fireEvent.click(checkbox(/Paper Lighthouse/));
    fireEvent.click(button('Preview Sync Plan'));
    await settle();
    expect((button('Start Sync') as HTMLButtonElement).disabled).toBe(true);
    await act(() =>
      fake.emit(
        'sync-progress',
        makeEvent({ action_index: 4, total_actions: 4, current_action: 'DONE', status: 'completed' }),
      ),
    );
    expect((button('Start Sync') as HTMLButtonElement).disabled).toBe(false);
  });

  it('a plan of 50,000 actions draws only the rows near the view', async () => {
    const fake = installFakeBridge();
    library(fake);
    const actions = Array.from({ length: 50_000 }, (_, i) => makeAction('COPY', `/d/Music/A/B/${i}.mp3`));
    fake.answer('build_sync_plan', makePlan(actions));
    await openPlan();
    expect(within(main()).getByRole('heading', { name: 'Actions (50000)' })).toBeTruthy();
    const rows = main().querySelectorAll('.sync-action');
    expect(rows.length).toBeGreaterThan(0);
    expect(rows.length).toBeLessThan(200);
    expect(rows[0].getAttribute('aria-setsize')).toBe('50000');
  });
});

describe('sync: run', () => {
  it('subscribes before starting: no run_sync_plan until the subscription is confirmed', async () => {
    const fake = installFakeBridge();
    library(fake);
    await openPlan();
    fake.holdSubscriptions();
    fireEvent.click(button('Start Sync'));
    await settle();
    expect(heading()).toBe('Syncing to FAKEDAP');
    expect(statusLine()).toBe('Preparing...');
    expect(percent()).toBe('0%');
    expect(fake.subscriptions).toContain('sync-progress');
    expect(fake.callsOf('run_sync_plan')).toEqual([]);
    expect(unloadHeld()).toBe(true);
    await act(() => fake.confirmSubscriptions());
    await settle();
    expect(fake.callsOf('run_sync_plan')).toHaveLength(1);
    expect(fake.callsOf('run_sync_plan')[0].plan).toEqual(PLAN);
  });

  it('events that come before the answer are kept and applied for the answered job', async () => {
    const fake = installFakeBridge();
    library(fake);
    await openPlan();
    const held = fake.hold('run_sync_plan');
    fireEvent.click(button('Start Sync'));
    await settle();
    await act(() => fake.emit('sync-progress', makeEvent({ job_id: 4, action_index: 3, current_action: 'DELETE' }))); // another job
    await act(() => fake.emit('sync-progress', makeEvent({ action_index: 0, total_actions: 4 })));
    await act(() => fake.emit('sync-progress', makeEvent({ action_index: 0, total_actions: 4, status: 'completed' })));
    await act(() =>
      fake.emit(
        'sync-progress',
        makeEvent({
          action_index: 1,
          total_actions: 4,
          current_action: 'COPY_ART',
          current_file: '/d/Music/A/B/cover.jpg',
        }),
      ),
    );
    await frame();
    expect(statusLine()).toBe('Preparing...');
    expect((button('Cancel') as HTMLButtonElement).disabled).toBe(true);
    await act(() => held.release());
    await frame();
    expect(statusLine()).toBe('COPY_ART...');
    expect(percent()).toBe('25%');
    expect(text('2 / 4: cover.jpg')).toBeTruthy();
    expect(subtitle()).toBe('Syncing files to your device...');
    expect((button('Cancel') as HTMLButtonElement).disabled).toBe(false);
  });

  it('a run whose last event came before the answer ends at once', async () => {
    const fake = installFakeBridge();
    library(fake);
    await openPlan();
    const held = fake.hold('run_sync_plan');
    fireEvent.click(button('Start Sync'));
    await settle();
    await act(() =>
      fake.emit(
        'sync-progress',
        makeEvent({ action_index: 4, total_actions: 4, current_action: 'DONE', status: 'completed' }),
      ),
    );
    await act(() => held.release());
    expect(percent()).toBe('100%');
    expect(subtitle()).toBe('Sync complete');
    expect(unloadHeld()).toBe(false);
  });

  it.each<[string, SyncProgressEvent[], string, string, string, string[]]>([
    [
      'DONE',
      [makeEvent({ action_index: 4, total_actions: 4, current_action: 'DONE', status: 'completed', current_file: '' })],
      '100%',
      'Sync complete',
      'Done',
      [],
    ],
    [
      'DONE after two failed actions',
      [
        makeEvent({ action_index: 1, status: 'failed', error: 'Permission denied' }),
        makeEvent({ action_index: 2, status: 'failed', error: 'No space left' }),
        makeEvent({ action_index: 4, total_actions: 4, current_action: 'DONE', status: 'completed', current_file: '' }),
      ],
      '100%',
      'Sync complete, 2 actions failed',
      'Done',
      [],
    ],
    ['cancelled', [makeEvent({ action_index: 2, status: 'cancelled' })], '50%', 'Sync cancelled', 'Cancelled', []],
    [
      'ERROR',
      [
        makeEvent({ action_index: 1 }),
        makeEvent({
          action_index: 0,
          total_actions: 0,
          current_action: 'ERROR',
          status: 'failed',
          current_file: '',
          error: 'Device root does not exist. Is the device connected?',
        }),
      ],
      '0%',
      'Sync failed',
      'Failed',
      ['Device root does not exist. Is the device connected?'],
    ],
  ])('ends on %s', async (_name, events, shownPercent, headline, status, pageAlerts) => {
    const fake = installFakeBridge();
    library(fake);
    await startRun();
    await act(() => fake.emit('sync-progress', makeEvent({ action_index: 0 })));
    await frame();
    expect(unloadHeld()).toBe(true);
    for (const event of events) await act(() => fake.emit('sync-progress', event));
    await frame();
    expect(percent()).toBe(shownPercent);
    expect(subtitle()).toBe(headline);
    expect(statusLine()).toBe(status);
    expect(alerts()).toEqual(pageAlerts);
    expect(main().querySelector('.sync-progress-error')?.textContent ?? null).toBe(pageAlerts[0] ?? null);
    expect(queryButton('Cancel')).toBeNull();
    expect(unloadHeld()).toBe(false);
    expect(fake.listenerCount('sync-progress')).toBe(0);
    fireEvent.click(button('Done'));
    await settle();
    expect(heading()).toBe('Devices');
  });

  it('a failed action shows its message and the run goes on', async () => {
    const fake = installFakeBridge();
    library(fake);
    await startRun();
    await act(() =>
      fake.emit('sync-progress', makeEvent({ action_index: 1, status: 'failed', error: 'Permission denied' })),
    );
    await frame();
    expect(main().querySelector('.sync-progress-error')?.textContent).toBe('Permission denied');
    expect(subtitle()).toBe('Syncing files to your device...');
    await act(() => fake.emit('sync-progress', makeEvent({ action_index: 2 })));
    await frame();
    expect(main().querySelector('.sync-progress-error')).toBeNull();
    expect(percent()).toBe('50%');
  });

  it('Cancel asks the back end once the job id is known; its failure is ignored', async () => {
    const fake = installFakeBridge();
    library(fake);
    await startRun();
    fake.fail('cancel_sync_job', 'Job not found or already completed');
    fireEvent.click(button('Cancel'));
    await settle();
    expect(fake.callsOf('cancel_sync_job')).toEqual([{ jobId: 11 }]);
    expect(alerts()).toEqual([]);
    expect(heading()).toBe('Syncing to FAKEDAP');
    await act(() => fake.emit('sync-progress', makeEvent({ action_index: 1, status: 'cancelled' })));
    expect(subtitle()).toBe('Sync cancelled');
    expect(percent()).toBe('25%');
  });

  it.each([
    ['run_sync_plan fails', (fake: FakeBridge) => void fake.fail('run_sync_plan', 'FOREIGN KEY constraint failed')],
    [
      'the subscription fails',
      (fake: FakeBridge) => void vi.spyOn(fake.bridge, 'onSyncProgress').mockRejectedValueOnce('no bus'),
    ],
  ])('a failed start (%s): fixed text, back to the same plan, not syncing, unsubscribed', async (_name, breakIt) => {
    const fake = installFakeBridge();
    library(fake);
    await openPlan();
    breakIt(fake);
    fireEvent.click(button('Start Sync'));
    await settle();
    expect(heading()).toBe('Sync Plan');
    expect(alerts()).toEqual(['Failed to start sync']);
    expect((button('Start Sync') as HTMLButtonElement).disabled).toBe(false);
    expect(unloadHeld()).toBe(false);
    expect(fake.listenerCount('sync-progress')).toBe(0);
    fake.answer('run_sync_plan', { id: 12, device_id: 1, status: 'pending', created_at: '', updated_at: '' });
    fireEvent.click(button('Start Sync'));
    await settle();
    expect(fake.callsOf('run_sync_plan').at(-1)?.plan).toEqual(PLAN);
    expect(heading()).toBe('Syncing to FAKEDAP');
  });

  it('leaving mid-run asks first; once the run ends, leaving asks nothing and a new sync can start', async () => {
    const fake = installFakeBridge();
    library(fake);
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    const { router, where } = await startRun();
    await act(() => router.navigate('/'));
    await settle();
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(where()).toBe('/');
    expect(unloadHeld()).toBe(false); // the page and its unload prompt are gone
    await act(() =>
      fake.emit(
        'sync-progress',
        makeEvent({ action_index: 4, total_actions: 4, current_action: 'DONE', status: 'completed' }),
      ),
    );
    await act(() => router.navigate('/devices'));
    await settle();
    await act(() => router.navigate('/settings'));
    await settle();
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(where()).toBe('/settings');
    expect(fake.listenerCount('sync-progress')).toBe(0);
  });

  it('left mid-run and opened again, the page follows the run, then shows its result until Done', async () => {
    const fake = installFakeBridge();
    library(fake);
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const { router } = await startRun();
    await act(() => router.navigate('/'));
    await settle();
    await act(() => fake.emit('sync-progress', makeEvent({ action_index: 2 })));
    await act(() => router.navigate('/devices'));
    await settle();
    await frame();
    expect(heading()).toBe('Syncing to FAKEDAP');
    expect(percent()).toBe('50%');
    await act(() => fake.emit('sync-progress', makeEvent({ action_index: 3 })));
    await frame();
    expect(percent()).toBe('75%');
    await act(() => router.navigate('/'));
    await settle();
    await act(() =>
      fake.emit('sync-progress', makeEvent({ action_index: 4, current_action: 'DONE', status: 'completed' })),
    );
    await act(() => router.navigate('/devices'));
    await settle();
    expect(subtitle()).toBe('Sync complete');
    fireEvent.click(button('Done'));
    await settle();
    expect(queryButton('Done')).toBeNull();
    expect(button('Sync')).toBeTruthy();
  });

  it('a cancelled run seen, left, and the page opened again before its result was dropped: the devices show', async () => {
    const fake = installFakeBridge();
    library(fake);
    const { router } = await startRun();
    fireEvent.click(button('Cancel'));
    await act(() => fake.emit('sync-progress', makeEvent({ action_index: 1, status: 'cancelled' })));
    expect(subtitle()).toBe('Sync cancelled');
    // Back on Devices before the left page's drop of the result has come
    // round (a loaded machine runs it late): the new page starts on the
    // result, then loses it.
    await act(() => router.navigate('/'));
    await act(() => router.navigate('/devices'));
    await settle();
    await act(async () => void vi.advanceTimersByTime(0));
    await settle();
    expect(heading()).toBe('Devices');
    expect(within(main()).getByRole('list', { name: 'Saved devices' }).textContent).toContain('FAKEDAP');
    expect(button('Sync')).toBeTruthy();
  });

  it('a run that a worker still carries out when the page starts (a reload) is taken up by its job id', async () => {
    const fake = installFakeBridge();
    library(fake);
    fake.answer('__live_jobs', { sync: [21], transfer: [], art_fix: [] });
    renderApp('/devices');
    await settle();
    expect(heading()).toBe('Syncing to your device');
    await act(() => fake.emit('sync-progress', makeEvent({ job_id: 3, action_index: 1 })));
    await act(() => fake.emit('sync-progress', makeEvent({ job_id: 21, action_index: 3 })));
    await frame();
    expect(percent()).toBe('75%');
    await act(() =>
      fake.emit(
        'sync-progress',
        makeEvent({ job_id: 21, action_index: 4, current_action: 'DONE', status: 'completed' }),
      ),
    );
    expect(subtitle()).toBe('Sync complete');
  });

  it('a start whose answer comes after the page was left still clears the flag when it fails', async () => {
    const fake = installFakeBridge();
    library(fake);
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const { router } = await openPlan();
    const held = fake.hold('run_sync_plan');
    fireEvent.click(button('Start Sync'));
    await settle();
    await act(() => router.navigate('/'));
    await settle();
    await act(() => held.fail('database is locked'));
    await settle();
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    await act(() => router.navigate('/devices'));
    await settle();
    await act(() => router.navigate('/settings'));
    await settle();
    expect(confirm).not.toHaveBeenCalled();
  });

  it('10,000 events at once are drawn in a few renders and end in the right view', async () => {
    const fake = installFakeBridge();
    library(fake);
    let renders = 0;
    const router = createMemoryRouter(appRoutes, { initialEntries: ['/devices'], future: ROUTER_FUTURE });
    render(
      <Profiler id="app" onRender={() => void (renders += 1)}>
        <App router={router} />
      </Profiler>,
    );
    await settle();
    fireEvent.click(button('Sync'));
    await settle();
    fireEvent.click(checkbox(/Paper Lighthouse/));
    fireEvent.click(button('Preview Sync Plan'));
    await settle();
    fireEvent.click(button('Start Sync'));
    await settle();
    await frame();
    renders = 0;
    await act(async () => {
      for (let i = 0; i < 5000; i += 1) {
        await fake.emit('sync-progress', makeEvent({ action_index: i, total_actions: 5000 }));
        await fake.emit(
          'sync-progress',
          makeEvent({ action_index: i, total_actions: 5000, status: i % 1000 === 7 ? 'failed' : 'completed' }),
        );
      }
    });
    await frame();
    expect(renders).toBeLessThan(10);
    expect(percent()).toBe('100%');
    expect(text('5000 / 5000: 01 - One.mp3')).toBeTruthy();
    await act(() =>
      fake.emit(
        'sync-progress',
        makeEvent({ action_index: 5000, total_actions: 5000, current_action: 'DONE', status: 'completed' }),
      ),
    );
    expect(subtitle()).toBe('Sync complete, 5 actions failed');
  });
});
