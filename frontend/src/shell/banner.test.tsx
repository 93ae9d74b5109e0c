import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../test/fake-bridge';
import { compareVersions, platformOf, UpdateBanner, UPDATE_CHECK_INTERVAL_MS } from './UpdateBanner';

const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)';
const WINDOWS = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0';
const WEBKITGTK =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';

let fake: FakeBridge;
let fetchMock: ReturnType<typeof vi.fn>;

function serve(answer: () => Response | Promise<Response>) {
  fetchMock = vi.fn(async () => answer());
  vi.stubGlobal('fetch', fetchMock);
}
const releases =
  (...list: unknown[]) =>
  () =>
    new Response(JSON.stringify(list), { status: 200 });
const release = (platform: string, version: string, extra: object = {}) => ({
  platform,
  version,
  release_notes: null,
  download_url: null,
  ...extra,
});

async function mount(userAgent = WEBKITGTK) {
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(userAgent);
  const view = render(<UpdateBanner />);
  await act(async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  });
  return view;
}

const bannerText = () => screen.queryByText(/is available!$/)?.textContent ?? null;

beforeEach(() => {
  localStorage.clear();
  fake = installFakeBridge();
  fake.answer('__config', { version: '0.1.0', releaseBaseUrl: 'http://127.0.0.1:4321/' });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('versions and platforms', () => {
  it.each([
    [MAC, 'macos'],
    [WINDOWS, 'windows'],
    [WEBKITGTK, 'linux'],
  ])('%s is %s', (ua, platform) => expect(platformOf(ua)).toBe(platform));

  it.each([
    ['0.1.0', '0.1.0', 0],
    ['0.0.9', '0.1.0', -1],
    ['0.1.1', '0.1.0', 1],
    ['0.10.0', '0.9.9', 1],
    ['1', '0.1.0', 1],
    ['0.2.1-beta', '0.2.0', 0],
    ['0.1', '0.1.0', 0],
  ])('%s against %s: %i', (a, b, sign) => expect(compareVersions(a, b)).toBe(sign));
});

describe('update banner', () => {
  it('asks the release service under the configured base', async () => {
    serve(releases());
    await mount();
    expect(fetchMock).toHaveBeenCalledWith('http://127.0.0.1:4321/api/versions/latest');
  });

  it.each([
    ['0.1.0', null],
    ['0.0.9', null],
    ['0.1.1', 'Solvaret v0.1.1 is available!'],
    ['0.10.0', 'Solvaret v0.10.0 is available!'],
    ['1', 'Solvaret v1 is available!'],
    ['0.2.1-beta', 'Solvaret v0.2.1-beta is available!'],
  ])('release %s against the app 0.1.0 shows %j', async (version, text) => {
    serve(releases(release('linux', version)));
    await mount();
    expect(bannerText()).toBe(text);
  });

  it.each([
    [MAC, 'macos', '0.3.0'],
    [WINDOWS, 'windows', '0.4.0'],
    [WEBKITGTK, 'linux', '0.5.0'],
  ])('takes the first release of the platform (%s)', async (ua, _platform, version) => {
    serve(
      releases(
        release('macos', '0.3.0'),
        release('windows', '0.4.0'),
        release('linux', '0.5.0'),
        release('linux', '9.9.9'),
        release('macos', '9.9.9'),
      ),
    );
    await mount(ua);
    expect(bannerText()).toBe(`Solvaret v${version} is available!`);
  });

  it('shows nothing when only another platform has a release', async () => {
    serve(releases(release('windows', '9.0.0')));
    await mount(WEBKITGTK);
    expect(bannerText()).toBeNull();
  });

  it.each([
    ['status 500', () => new Response('{"error":"x"}', { status: 500 })],
    ['bad JSON', () => new Response('<html>', { status: 200 })],
    ['no list', () => new Response('{"version":"9.0.0"}', { status: 200 })],
    ['network error', () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('fails silently on %s', async (_name, answer) => {
    serve(answer);
    const errors = vi.spyOn(console, 'error');
    const { container } = await mount();
    expect(container.childElementCount).toBe(0);
    expect(errors).not.toHaveBeenCalled();
  });

  it('dismissal is stored and holds across a restart, while a later version shows', async () => {
    serve(releases(release('linux', '0.2.0')));
    const first = await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss update notification' }));
    expect(bannerText()).toBeNull();
    expect(localStorage.getItem('solvaret_dismissed_update')).toBe('0.2.0');
    first.unmount();

    await mount();
    expect(bannerText()).toBeNull();
    expect(fetchMock).toHaveBeenCalledTimes(2);
    vi.restoreAllMocks();

    serve(releases(release('linux', '0.3.0')));
    await mount();
    expect(bannerText()).toBe('Solvaret v0.3.0 is available!');
  });

  it('checks every six hours, keeps a shown banner, and stops on unmount', async () => {
    vi.useFakeTimers();
    let answer = releases();
    serve(() => answer());
    const { unmount } = await mount();
    expect(fetchMock).toHaveBeenCalledTimes(1);
    answer = releases(release('linux', '0.2.0'));
    await act(async () => void vi.advanceTimersByTime(UPDATE_CHECK_INTERVAL_MS - 1));
    expect(fetchMock).toHaveBeenCalledTimes(1);
    await act(async () => void vi.advanceTimersByTime(1));
    expect(fetchMock).toHaveBeenCalledTimes(2);
    expect(bannerText()).toBe('Solvaret v0.2.0 is available!');
    answer = () => new Response('', { status: 500 });
    await act(async () => void vi.advanceTimersByTime(UPDATE_CHECK_INTERVAL_MS));
    expect(bannerText()).toBe('Solvaret v0.2.0 is available!');
    unmount();
    await act(async () => void vi.advanceTimersByTime(UPDATE_CHECK_INTERVAL_MS * 3));
    expect(fetchMock).toHaveBeenCalledTimes(3);
  });

  it('shows notes literally with their line breaks, toggled by the notes button', async () => {
    serve(releases(release('linux', '0.2.0', { release_notes: '<b>x</b>\nline' })));
    const { container } = await mount();
    expect(container.querySelector('b')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: "What's new?" }));
    expect(screen.getByRole('heading', { name: 'Release Notes — v0.2.0' })).toBeTruthy();
    const notes = container.querySelector('.update-notes-text')!;
    expect(notes.textContent).toBe('<b>x</b>\nline');
    expect(container.querySelector('b')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Hide notes' }));
    expect(container.querySelector('.update-notes-text')).toBeNull();
  });

  it.each([
    ['https://releases.example.com/Solvaret-0.2.0.dmg', true],
    ['javascript:alert(1)', false],
    ['http://releases.example.com/x.dmg', false],
    ['data:text/html,hi', false],
    ['not a url', false],
    [null, false],
  ])('download address %j gets a link: %s', async (address, linked) => {
    serve(releases(release('linux', '0.2.0', { download_url: address })));
    await mount();
    const link = screen.queryByRole('link', { name: /Download/ });
    expect(Boolean(link)).toBe(linked);
    if (link) {
      expect(link.getAttribute('href')).toBe(address);
      expect(link.getAttribute('target')).toBe('_blank');
      expect(link.getAttribute('rel')).toBe('noopener noreferrer');
    }
  });

  it('in the preview asks under the build value', async () => {
    const { createBridge, setBridge } = await import('../bridge/bridge');
    setBridge(
      createBridge({
        isDesktopShell: () => false,
        channel: { invoke: vi.fn(), listen: vi.fn(), openDialog: vi.fn() },
        buildConfig: { version: '0.1.0', releaseBaseUrl: 'https://releases.example.org' },
      }),
    );
    serve(releases(release('linux', '0.1.5')));
    await mount();
    expect(fetchMock).toHaveBeenCalledWith('https://releases.example.org/api/versions/latest');
    expect(bannerText()).toBe('Solvaret v0.1.5 is available!');
  });

  it('asks nothing without a release base', async () => {
    fake.answer('__config', { version: '0.1.0', releaseBaseUrl: '' });
    serve(releases(release('linux', '9.0.0')));
    await mount();
    expect(fetchMock).not.toHaveBeenCalled();
  });
});
