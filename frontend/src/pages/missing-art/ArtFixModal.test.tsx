import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ArtFixJob, ArtFixProgress } from '../../bridge/types';
import { flushPromises, installFakeBridge, type FakeBridge } from '../../test/fake-bridge';
import { ArtFixModal } from './ArtFixModal';
import { zeroProgress } from './artFix';

const EVENT = 'art-fix-progress';
const settle = () => act(flushPromises);
const wait = (ms: number) => act(async () => void vi.advanceTimersByTime(ms));
/** Runs the timers poll by poll, letting each poll's answer arrive before the next. */
async function pollByPoll(ms: number) {
  for (let passed = 0; passed < ms; passed += 2000) await wait(Math.min(2000, ms - passed));
}
const button = (name: string) => screen.queryByRole('button', { name }) as HTMLButtonElement | null;
const headline = () => screen.getByRole('status').textContent;
const percent = () => screen.getByRole('progressbar').getAttribute('aria-valuenow');

const progress = (over: Partial<ArtFixProgress>): ArtFixProgress => ({ ...zeroProgress('albums'), ...over });
const job = (over: Partial<ArtFixJob> = {}): ArtFixJob => ({
  id: 9,
  status: 'running',
  options_json: '{}',
  created_at: '2026-01-01 00:00:00',
  updated_at: '2026-01-01 00:00:00',
  progress_json: JSON.stringify(zeroProgress('starting')),
  ...over,
});

function setup(configure: (fake: FakeBridge) => void = () => undefined) {
  const fake = installFakeBridge().answer('start_art_fix', job()).answer('get_art_fix_status', job());
  configure(fake);
  const onClose = vi.fn();
  const onComplete = vi.fn();
  const onReviewReady = vi.fn();
  const view = render(<ArtFixModal isOpen onClose={onClose} onComplete={onComplete} onReviewReady={onReviewReady} />);
  return { fake, onClose, onComplete, onReviewReady, view };
}

async function start() {
  fireEvent.click(button('Start')!);
  await settle();
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('ArtFixModal options', () => {
  it('offers the options in order with their defaults, Advanced folded', () => {
    setup();
    const switches = () =>
      screen.getAllByRole('switch').map((s) => [s.getAttribute('aria-label'), s.getAttribute('aria-checked')]);
    expect(switches()).toEqual([
      ['Fix Album Art', 'true'],
      ['Fix Artist Images', 'true'],
      ['Only replace missing', 'true'],
      ['Ask when uncertain', 'true'],
    ]);
    fireEvent.click(button('Advanced')!);
    expect(switches().slice(4)).toEqual([
      ['Replace low-res art', 'false'],
      ['Limit network usage', 'false'],
    ]);
  });

  it('takes the focus when it opens, and closes with Escape', () => {
    const { onClose } = setup();
    expect(document.activeElement).toBe(screen.getByRole('dialog'));
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('disables Start while both fix options are off', () => {
    setup();
    fireEvent.click(screen.getByRole('switch', { name: 'Fix Album Art' }));
    expect(button('Start')!.disabled).toBe(false);
    fireEvent.click(screen.getByRole('switch', { name: 'Fix Artist Images' }));
    expect(button('Start')!.disabled).toBe(true);
  });

  it('closes from Cancel, the close button and the backdrop', () => {
    const { onClose } = setup();
    fireEvent.click(button('Cancel')!);
    fireEvent.click(button('Close')!);
    fireEvent.mouseDown(document.querySelector('.modal-overlay')!);
    expect(onClose).toHaveBeenCalledTimes(3);
  });
});

describe('ArtFixModal start', () => {
  it('sends no start before the subscription is confirmed, then the options as chosen', async () => {
    const { fake, onClose } = setup((f) => f.holdSubscriptions());
    fireEvent.click(button('Advanced')!);
    fireEvent.click(screen.getByRole('switch', { name: 'Limit network usage' }));
    await start();
    expect(fake.subscriptions).toEqual([EVENT]);
    expect(fake.callsOf('start_art_fix')).toEqual([]);
    expect(button('Start')!.disabled).toBe(true);
    await act(() => fake.confirmSubscriptions());
    expect(fake.callsOf('start_art_fix')).toEqual([
      {
        options: {
          fix_albums: true,
          fix_artists: true,
          only_replace_missing: true,
          ask_when_uncertain: true,
          replace_low_res: false,
          limit_network: true,
        },
      },
    ]);
    expect(headline()).toBe('Processing starting...');
    expect(percent()).toBe('0');
    expect(button('Close')).toBeNull();
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.mouseDown(document.querySelector('.modal-overlay')!);
    expect(onClose).not.toHaveBeenCalled();
  });

  it('starts once for a double click', async () => {
    const { fake } = setup();
    fireEvent.click(button('Start')!);
    fireEvent.click(button('Start')!);
    await settle();
    expect(fake.subscriptions).toEqual([EVENT]);
    expect(fake.callsOf('start_art_fix')).toHaveLength(1);
  });

  it('polls every 2000 ms from the answer and follows the events', async () => {
    const { fake } = setup();
    await start();
    await act(() => fake.emit(EVENT, progress({ total_albums: 4, processed: 1, current_item: 'Alba - Dawn' })));
    expect(headline()).toBe('Processing albums...');
    expect(percent()).toBe('25');
    expect(screen.getByText('Alba - Dawn')).toBeTruthy();
    expect(fake.callsOf('get_art_fix_status')).toEqual([]);
    await wait(2000);
    await wait(2000);
    expect(fake.callsOf('get_art_fix_status')).toEqual([{ jobId: 9 }, { jobId: 9 }]);
  });

  it('keeps an ending event that came before the start answered, then opens the review', async () => {
    const { fake, onComplete, onReviewReady } = setup();
    const held = fake.hold('start_art_fix');
    await start();
    await act(() =>
      fake.emit(EVENT, progress({ phase: 'completed', total_artists: 2, processed: 2, needs_review: 2 })),
    );
    expect(onComplete).not.toHaveBeenCalled();
    await act(() => held.release(job({ id: 31 })));
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(onReviewReady).toHaveBeenCalledWith(31);
  });

  it('returns to the options with the error text when the start fails, subscription ended', async () => {
    const { fake, onComplete } = setup((f) => f.fail('start_art_fix', 'poisoned lock: another task failed inside'));
    await start();
    expect(screen.getByRole('alert').textContent).toBe('poisoned lock: another task failed inside');
    expect(button('Start')).not.toBeNull();
    expect(fake.listenerCount(EVENT)).toBe(0);
    await wait(10_000);
    expect(fake.callsOf('get_art_fix_status')).toEqual([]);
    expect(onComplete).not.toHaveBeenCalled();
  });
});

describe('ArtFixModal end', () => {
  it('runs the finish step once when both event and poll see the end; the poll keeps it ended', async () => {
    const stored = progress({ phase: 'artists', total_albums: 1, total_artists: 2, processed: 3, fixed: 2, failed: 1 });
    const { fake, onComplete, onReviewReady } = setup();
    await start();
    await act(() => fake.emit(EVENT, { ...stored, phase: 'completed', current_item: null }));
    expect(onComplete).toHaveBeenCalledTimes(1);
    fake.answer('get_art_fix_status', job({ status: 'completed', progress_json: JSON.stringify(stored) }));
    await wait(2000);
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(onReviewReady).not.toHaveBeenCalled();
    expect(headline()).toBe('Complete');
    expect(screen.getByText('2 fixed')).toBeTruthy();
    expect(screen.getByText('1 failed')).toBeTruthy();
    expect(button('Done')).not.toBeNull();
    await wait(20_000);
    expect(fake.callsOf('get_art_fix_status')).toHaveLength(1);
  });

  it('ends by the poll alone, with the stored progress under the status', async () => {
    const stored = progress({ phase: 'albums', total_albums: 2, processed: 2, fixed: 2 });
    const { fake, onComplete } = setup();
    await start();
    fake.answer('get_art_fix_status', job({ status: 'completed', progress_json: JSON.stringify(stored) }));
    await wait(2000);
    expect(headline()).toBe('Complete');
    expect(percent()).toBe('100');
    expect(onComplete).toHaveBeenCalledTimes(1);
  });

  it('keeps the counters when the stored progress is unreadable', async () => {
    const { fake } = setup();
    await start();
    await act(() => fake.emit(EVENT, progress({ total_albums: 2, processed: 1, fixed: 1 })));
    fake.answer('get_art_fix_status', job({ status: 'cancelled', progress_json: '{oops' }));
    await wait(2000);
    expect(headline()).toBe('Cancelled');
    expect(screen.getByText('1 fixed')).toBeTruthy();
    expect(percent()).toBe('50');
  });

  it.each([
    [progress({ phase: 'completed' }), 'Nothing to fix', '100', true],
    [progress({ phase: 'cancelled' }), 'Cancelled', '0', false],
    [progress({ phase: 'failed', total_albums: 2, processed: 1 }), 'Failed', '50', false],
  ])('an ending event %# reads %s at %s %%', async (ended, text, shownPercent, upToDate) => {
    const { fake } = setup();
    await start();
    await act(() => fake.emit(EVENT, ended));
    expect(headline()).toBe(text);
    expect(percent()).toBe(shownPercent);
    expect(screen.queryByText('All artwork in your library is already up to date.') !== null).toBe(upToDate);
    expect(button('Done')).not.toBeNull();
  });

  it.each([
    ['its last event', 'event'],
    ['the status poll', 'poll'],
  ])('a job that could not reach the services shows why, from %s', async (_name, way) => {
    const reason = 'Could not reach the online services: Could not resolve host: musicbrainz.org';
    const ended = progress({ phase: 'failed', total_albums: 30, error: reason });
    const { fake, onComplete } = setup();
    await start();
    expect(screen.queryByRole('alert')).toBeNull();
    if (way === 'event') {
      await act(() => fake.emit(EVENT, ended));
    } else {
      fake.answer('get_art_fix_status', job({ status: 'failed', progress_json: JSON.stringify(ended) }));
      await wait(2000);
    }
    expect(headline()).toBe('Failed');
    expect(screen.getByRole('alert').textContent).toBe(reason);
    expect(screen.getByText('0 failed')).toBeTruthy();
    expect(button('Done')).not.toBeNull();
    expect(onComplete).toHaveBeenCalledTimes(1);
  });

  it('shows no reason for a failed view without one', async () => {
    const { fake } = setup();
    await start();
    await act(() => fake.emit(EVENT, progress({ phase: 'failed', error: '' })));
    expect(headline()).toBe('Failed');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('opens the review for a job that leaves items, and offers the Review button', async () => {
    const { fake, onReviewReady } = setup();
    await start();
    await act(() =>
      fake.emit(EVENT, progress({ phase: 'completed', total_artists: 2, processed: 2, needs_review: 2 })),
    );
    expect(onReviewReady).toHaveBeenCalledWith(9);
    fireEvent.click(button('Review 2 items')!);
    expect(onReviewReady).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['"Job not found"', (f: FakeBridge) => f.fail('get_art_fix_status', 'Job not found'), 2000],
    ['three failed polls', (f: FakeBridge) => f.fail('get_art_fix_status', 'database is locked'), 6000],
  ])('%s ends the view as "Failed" with "Done"', async (_name, configure, after) => {
    const { fake, onComplete, onReviewReady } = setup();
    await start();
    configure(fake);
    await pollByPoll(after - 2000);
    if (after > 2000) expect(headline()).toBe('Processing starting...');
    await wait(2000);
    expect(headline()).toBe('Failed');
    expect(button('Done')).not.toBeNull();
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(onReviewReady).not.toHaveBeenCalled();
    const polls = fake.callsOf('get_art_fix_status').length;
    await wait(10_000);
    expect(fake.callsOf('get_art_fix_status')).toHaveLength(polls);
  });
});

describe('ArtFixModal controls', () => {
  it('Pause and Resume follow the flag set on success; Cancel changes nothing here', async () => {
    const { fake } = setup();
    await start();
    await act(() => fake.emit(EVENT, progress({ phase: 'artists', total_artists: 3 })));
    fake.fail('pause_art_fix', 'Job not found or completed');
    fireEvent.click(button('Pause')!);
    await settle();
    expect(button('Pause')).not.toBeNull();
    fake.answer('pause_art_fix', null);
    fireEvent.click(button('Pause')!);
    await settle();
    expect(fake.callsOf('pause_art_fix')).toEqual([{ jobId: 9 }, { jobId: 9 }]);
    expect(button('Resume')).not.toBeNull();
    expect(headline()).toBe('Processing artists...');
    fireEvent.click(button('Resume')!);
    await settle();
    expect(fake.callsOf('resume_art_fix')).toEqual([{ jobId: 9 }]);
    expect(button('Pause')).not.toBeNull();
    fireEvent.click(button('Cancel')!);
    await settle();
    expect(fake.callsOf('cancel_art_fix')).toEqual([{ jobId: 9 }]);
    expect(headline()).toBe('Processing artists...');
    expect(button('Close')).toBeNull();
  });

  it('lets the user close after 60 s without news, but not while paused', async () => {
    const { fake } = setup();
    await start();
    await wait(59_000);
    await act(() => fake.emit(EVENT, progress({ total_albums: 5 })));
    await wait(59_000);
    expect(button('Close')).toBeNull();
    fireEvent.click(button('Pause')!);
    await settle();
    await wait(120_000);
    expect(button('Close')).toBeNull();
    fireEvent.click(button('Resume')!);
    await settle();
    await wait(60_000);
    expect(button('Close')).not.toBeNull();
  });

  it('a polled job that changes counts as news', async () => {
    let polls = 0;
    const { fake } = setup();
    fake.answer('get_art_fix_status', () =>
      job({ progress_json: JSON.stringify(progress({ processed: (polls += 1) })) }),
    );
    await start();
    await pollByPoll(120_000);
    expect(button('Close')).toBeNull();
    fake.answer('get_art_fix_status', job());
    await pollByPoll(62_000);
    expect(button('Close')).not.toBeNull();
  });

  it('after closing, nothing more is called or shown however far the timers run', async () => {
    const { fake, onClose, onComplete } = setup();
    await start();
    await wait(60_000);
    fireEvent.click(button('Close')!);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(fake.listenerCount(EVENT)).toBe(0);
    const calls = fake.calls.length;
    await wait(600_000);
    expect(fake.calls).toHaveLength(calls);
    expect(button('Start')).not.toBeNull();
    expect(onComplete).not.toHaveBeenCalled();
  });

  it('after unmounting, nothing more is called however far the timers run', async () => {
    const { fake, view } = setup();
    await start();
    view.unmount();
    expect(fake.listenerCount(EVENT)).toBe(0);
    const calls = fake.calls.length;
    await wait(600_000);
    expect(fake.calls).toHaveLength(calls);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a start answer that comes after closing starts no poll', async () => {
    const { fake } = setup();
    const held = fake.hold('start_art_fix');
    await start();
    await act(() => fake.emit(EVENT, progress({ phase: 'cancelled' })));
    fireEvent.click(button('Done')!);
    await act(() => held.release(job()));
    await wait(10_000);
    expect(fake.callsOf('get_art_fix_status')).toEqual([]);
    expect(button('Start')).not.toBeNull();
  });
});
