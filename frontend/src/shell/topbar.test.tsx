import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../test/fake-bridge';
import { renderApp } from '../test/render-app';

beforeEach(() => {
  vi.useFakeTimers();
  installFakeBridge();
});
afterEach(() => vi.useRealTimers());

const field = () => screen.getByPlaceholderText('Search tracks, artists, albums...') as HTMLInputElement;
const type = (value: string) => fireEvent.change(field(), { target: { value } });
const wait = (ms: number) => act(async () => void vi.advanceTimersByTime(ms));

const start = (path = '/') => renderApp(path);

describe('top bar search', () => {
  it('goes to /search with the trimmed, encoded text 300 ms after the last change', async () => {
    const { where } = start();
    type('  abc ');
    await wait(299);
    expect(where()).toBe('/');
    await wait(1);
    expect(where()).toBe('/search?q=abc');
    type('rock & roll/2?');
    await wait(300);
    expect(where()).toBe('/search?q=rock%20%26%20roll%2F2%3F');
  });

  it('two changes within 300 ms make one navigation, each a new history entry', async () => {
    const { router, where } = start('/settings');
    type('a');
    await wait(200);
    type('ab');
    await wait(200);
    expect(where()).toBe('/settings');
    await wait(100);
    expect(where()).toBe('/search?q=ab');
    expect(router.state.historyAction).toBe('PUSH');
    await act(() => router.navigate(-1));
    expect(where()).toBe('/settings');
  });

  it('blank text goes nowhere, by timer or by Enter', async () => {
    const { where } = start('/settings');
    type('   ');
    await wait(1000);
    fireEvent.submit(field().form!);
    await wait(0);
    expect(where()).toBe('/settings');
  });

  it('Enter goes at once and cancels the pending timer', async () => {
    const { router, where } = start('/');
    type('jazz');
    fireEvent.submit(field().form!);
    await wait(0);
    expect(where()).toBe('/search?q=jazz');
    const key = router.state.location.key;
    await wait(1000);
    expect(router.state.location.key).toBe(key);
  });

  it('a route change cancels the pending search, and leaving /search empties the field', async () => {
    const { where } = start('/');
    type('abc');
    await wait(300);
    expect(where()).toBe('/search?q=abc');
    type('abcd');
    await wait(100);
    fireEvent.click(screen.getByRole('link', { name: 'Settings' }));
    await wait(1000);
    expect(where()).toBe('/settings');
    expect(field().value).toBe('');
  });

  it('shows the text of a search reached through the history, and keeps what is being typed', async () => {
    const { router } = start('/');
    type('ab');
    await wait(300);
    type('abc ');
    await wait(300);
    expect(field().value).toBe('abc ');
    await act(() => router.navigate(-1));
    expect(field().value).toBe('ab');
    await act(() => router.navigate(-1));
    expect(field().value).toBe('');
    await act(() => router.navigate('/search?q=from%20elsewhere'));
    expect(field().value).toBe('from elsewhere');
  });

  it('shows the shortcut hint only while the field is not focused', async () => {
    start('/');
    expect(screen.getByText(/K$/)).toBeTruthy();
    fireEvent.focus(field());
    expect(screen.queryByText(/K$/)).toBeNull();
  });
});
