import { act, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, installFakeBridge } from '../test/fake-bridge';
import { renderApp } from '../test/render-app';
import { makeTracks } from '../test/tracks';
import { resultCountText } from './SearchPage';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const wait = (ms: number) =>
  act(async () => {
    vi.advanceTimersByTime(ms);
    await flushPromises();
  });
const main = () => document.querySelector('main') as HTMLElement;
const status = () => within(main()).getByRole('status').textContent;

describe('search page', () => {
  it('searches 250 ms after opening, with q trimmed', async () => {
    const fake = installFakeBridge().answer('search_tracks', makeTracks(2));
    renderApp('/search?q=%20song%20');
    await wait(249);
    expect(fake.callsOf('search_tracks')).toEqual([]);
    expect(status()).toBe('Showing matches from your library');
    await wait(1);
    expect(fake.callsOf('search_tracks')).toEqual([{ query: 'song', filters: null }]);
    expect(within(main()).getByRole('heading', { name: 'Results for “ song ”' })).toBeTruthy();
    expect(status()).toBe('2 tracks found');
    expect(
      within(screen.getByRole('table', { name: 'Search results' })).getByRole('columnheader', { name: 'Album' }),
    ).toBeTruthy();
  });

  it('two changes of q within 250 ms run one search, for the last text; "Searching..." until it answers', async () => {
    const fake = installFakeBridge();
    const held = fake.hold('search_tracks');
    const { router } = renderApp('/search?q=a');
    await wait(100);
    await act(() => router.navigate('/search?q=ab%20'));
    await wait(249);
    expect(held.waiting).toBe(0);
    await wait(1);
    expect(fake.callsOf('search_tracks')).toEqual([{ query: 'ab', filters: null }]);
    expect(status()).toBe('Searching...');
    await act(() => held.release(makeTracks(1)));
    expect(status()).toBe('1 track found');
  });

  it('leaving before 250 ms sends nothing', async () => {
    const fake = installFakeBridge();
    const { router } = renderApp('/search?q=song');
    await wait(200);
    await act(() => router.navigate('/settings'));
    await wait(1000);
    expect(fake.callsOf('search_tracks')).toEqual([]);
  });

  it('an answer for an older text is dropped', async () => {
    const fake = installFakeBridge();
    const held = fake.hold('search_tracks');
    const { router } = renderApp('/search?q=old');
    await wait(250);
    await act(() => router.navigate('/search?q=new'));
    await act(() => held.release(makeTracks(3)));
    expect(within(main()).queryByRole('table')).toBeNull();
    fake.answer('search_tracks', makeTracks(1));
    await wait(250);
    expect(status()).toBe('1 track found');
  });

  it('a failure and an empty answer both show "No results"', async () => {
    for (const setup of [
      (fake: ReturnType<typeof installFakeBridge>) => fake.fail('search_tracks', 'database is locked'),
      (fake: ReturnType<typeof installFakeBridge>) => fake.answer('search_tracks', []),
    ]) {
      const fake = installFakeBridge();
      setup(fake);
      const view = renderApp('/search?q=zzz');
      await wait(250);
      expect(within(main()).getByRole('heading', { name: 'No results' })).toBeTruthy();
      expect(
        within(main()).getByText(
          (_, el) => el?.tagName === 'P' && el.textContent === 'No tracks matched “zzz” in your library.',
        ),
      ).toBeTruthy();
      expect(status()).toBe('0 tracks found');
      view.unmount();
    }
  });

  it('a blank q sends nothing; no q shows the search prompt', async () => {
    const fake = installFakeBridge();
    const view = renderApp('/search?q=%20%20');
    await wait(500);
    expect(fake.callsOf('search_tracks')).toEqual([]);
    expect(status()).toBe('Showing matches from your library');
    view.unmount();
    renderApp('/search');
    await wait(300);
    expect(within(main()).getByRole('heading', { name: 'Search your library' })).toBeTruthy();
  });

  it.each([
    [0, '0 tracks found'],
    [1, '1 track found'],
    [2, '2 tracks found'],
    [199, '199 tracks found'],
    // A full answer: the limit, not the library, ended it.
    [200, 'Showing the first 200 matches'],
  ])('count %i → %s', (count, text) => {
    expect(resultCountText(count)).toBe(text);
  });
});
