import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, installFakeBridge } from '../test/fake-bridge';
import { renderApp } from '../test/render-app';
import { LEAVE_DURING_SYNC_QUESTION } from './navigation';

afterEach(() => vi.restoreAllMocks());

type Step = { click: string } | { history: number } | { button: 'Go back' | 'Go forward' } | { keys: 'p' };

interface Case {
  name: string;
  syncing: boolean;
  entries: string[];
  index?: number;
  step: Step;
  answer: boolean;
  asked: boolean;
  endsAt: string;
}

const CASES: Case[] = [
  {
    name: 'no sync: a link just goes',
    syncing: false,
    entries: ['/devices'],
    step: { click: 'Library' },
    answer: false,
    asked: false,
    endsAt: '/',
  },
  {
    name: 'sync, link away, no',
    syncing: true,
    entries: ['/devices'],
    step: { click: 'Library' },
    answer: false,
    asked: true,
    endsAt: '/devices',
  },
  {
    name: 'sync, link away, yes',
    syncing: true,
    entries: ['/devices'],
    step: { click: 'Settings' },
    answer: true,
    asked: true,
    endsAt: '/settings',
  },
  {
    name: 'sync, link to /devices itself',
    syncing: true,
    entries: ['/devices'],
    step: { click: 'Devices' },
    answer: false,
    asked: false,
    endsAt: '/devices',
  },
  {
    name: 'sync, leaving another page',
    syncing: true,
    entries: ['/settings'],
    step: { click: 'Library' },
    answer: false,
    asked: false,
    endsAt: '/',
  },
  {
    name: 'sync, system back, no',
    syncing: true,
    entries: ['/', '/devices'],
    step: { history: -1 },
    answer: false,
    asked: true,
    endsAt: '/devices',
  },
  {
    name: 'sync, system back, yes',
    syncing: true,
    entries: ['/', '/devices'],
    step: { history: -1 },
    answer: true,
    asked: true,
    endsAt: '/',
  },
  {
    name: 'sync, system forward, no',
    syncing: true,
    entries: ['/devices', '/playlists'],
    index: 0,
    step: { history: 1 },
    answer: false,
    asked: true,
    endsAt: '/devices',
  },
  {
    name: 'sync, back button, no',
    syncing: true,
    entries: ['/settings', '/devices'],
    step: { button: 'Go back' },
    answer: false,
    asked: true,
    endsAt: '/devices',
  },
  {
    name: 'sync, forward button, yes',
    syncing: true,
    entries: ['/devices', '/missing-art'],
    index: 0,
    step: { button: 'Go forward' },
    answer: true,
    asked: true,
    endsAt: '/missing-art',
  },
  {
    name: 'no sync, back button',
    syncing: false,
    entries: ['/settings', '/devices'],
    step: { button: 'Go back' },
    answer: false,
    asked: false,
    endsAt: '/settings',
  },
  {
    name: 'sync, Ctrl+P on /devices, no',
    syncing: true,
    entries: ['/devices'],
    step: { keys: 'p' },
    answer: false,
    asked: true,
    endsAt: '/devices',
  },
  {
    name: 'sync, Ctrl+P on /devices, yes',
    syncing: true,
    entries: ['/devices'],
    step: { keys: 'p' },
    answer: true,
    asked: true,
    endsAt: '/playlists',
  },
];

describe('sync guard', () => {
  it.each(CASES)('$name', async ({ syncing, entries, index, step, answer, asked, endsAt }) => {
    installFakeBridge();
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(answer);
    const { router, where } = renderApp(entries[0], { entries, index, syncing });
    await act(async () => {
      if ('click' in step) fireEvent.click(screen.getByRole('link', { name: step.click }));
      else if ('button' in step) fireEvent.click(screen.getByRole('button', { name: step.button }));
      else if ('keys' in step) fireEvent.keyDown(document.body, { key: step.keys, ctrlKey: true });
      else await router.navigate(step.history);
    });
    await act(async () => undefined);
    expect(confirm.mock.calls).toEqual(asked ? [[LEAVE_DURING_SYNC_QUESTION]] : []);
    expect(where()).toBe(endsAt);
  });

  it('after a refused back step the history still holds the earlier entry', async () => {
    installFakeBridge();
    vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    const { router, where } = renderApp('/', { entries: ['/settings', '/devices'], syncing: true });
    await act(() => router.navigate(-1));
    await act(async () => undefined);
    expect(where()).toBe('/devices');
    await act(() => router.navigate(-1));
    await act(async () => undefined);
    expect(where()).toBe('/settings');
  });

  it('the flag clears when the run ends, so leaving no longer asks', async () => {
    const fake = installFakeBridge();
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    const { where } = renderApp('/devices', { syncing: true });
    await act(async () => undefined);
    expect(fake.listenerCount('sync-progress')).toBe(1);
    await act(() =>
      fake.emit('sync-progress', {
        job_id: 1,
        action_index: 0,
        total_actions: 2,
        current_action: 'COPY',
        current_file: '/v/a',
        bytes_done: 0,
        bytes_total: 0,
        status: 'failed',
        error: 'disk full',
      }),
    );
    expect(fake.listenerCount('sync-progress')).toBe(1);
    await act(() =>
      fake.emit('sync-progress', {
        job_id: 1,
        action_index: 2,
        total_actions: 2,
        current_action: 'DONE',
        current_file: '',
        bytes_done: 0,
        bytes_total: 0,
        status: 'completed',
        error: null,
      }),
    );
    expect(fake.listenerCount('sync-progress')).toBe(0);
    fireEvent.click(screen.getByRole('link', { name: 'Library' }));
    await act(async () => undefined);
    expect(confirm).not.toHaveBeenCalled();
    expect(where()).toBe('/');
  });
});

describe('shortcuts', () => {
  it('Ctrl+K and Meta+K focus the search field, also from another field, and suppress the default', () => {
    installFakeBridge();
    renderApp('/');
    const other = document.createElement('input');
    document.body.appendChild(other);
    other.focus();
    const event = new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true, cancelable: true });
    other.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(document.activeElement?.id).toBe('global-search-input');
    other.focus();
    fireEvent.keyDown(other, { key: 'K', metaKey: true });
    expect(document.activeElement?.id).toBe('global-search-input');
    other.remove();
  });

  it('Ctrl+P goes to /playlists with the default suppressed; plain keys do nothing', async () => {
    installFakeBridge();
    const { where } = renderApp('/settings');
    fireEvent.keyDown(document.body, { key: 'p' });
    expect(where()).toBe('/settings');
    const event = new KeyboardEvent('keydown', { key: 'p', ctrlKey: true, bubbles: true, cancelable: true });
    await act(async () => {
      document.body.dispatchEvent(event);
    });
    expect(event.defaultPrevented).toBe(true);
    expect(where()).toBe('/playlists');
  });

  it('are removed with the frame', () => {
    installFakeBridge();
    const { unmount } = renderApp('/');
    unmount();
    const event = new KeyboardEvent('keydown', { key: 'p', ctrlKey: true, bubbles: true, cancelable: true });
    document.body.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(false);
  });
});

describe('closing the window while a run goes on', () => {
  it.each([
    [true, 'leave'],
    [false, 'stay'],
  ])('tells the shell it asks, asks the guard question, then answers (confirmed: %s)', async (confirmed, word) => {
    const fake = installFakeBridge();
    let toldBeforeAsking = false;
    const confirm = vi.spyOn(window, 'confirm').mockImplementation(() => {
      toldBeforeAsking = fake.callsOf('__close').length === 1;
      return confirmed;
    });
    renderApp('/settings');
    await act(flushPromises);
    await act(() => fake.emit('close-requested', { sync: [], transfer: [4], art_fix: [] }));
    await act(flushPromises);
    expect(confirm.mock.calls).toEqual([[LEAVE_DURING_SYNC_QUESTION]]);
    expect(toldBeforeAsking).toBe(true);
    expect(fake.callsOf('__close')).toEqual([{ answer: 'asking' }, { answer: word }]);
  });
});
