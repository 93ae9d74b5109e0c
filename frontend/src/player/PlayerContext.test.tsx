import { act, fireEvent, render, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, installFakeBridge, type FakeBridge } from '../test/fake-bridge';
import { StubAudio } from '../test/stub-audio';
import { makeTracks } from '../test/tracks';
import { PlayerBar } from './PlayerBar';
import { PlayerProvider, usePlayer, type PlayerContextValue } from './PlayerContext';

const PORT = 5151;
const urlOf = (path: string) => `http://127.0.0.1:${PORT}/${encodeURIComponent(path)}`;

interface Setup {
  fake: FakeBridge;
  audio: StubAudio;
  player: () => PlayerContextValue;
  unmount: () => void;
}

function setup(options: { random?: () => number; children?: ReactNode; port?: number | null } = {}): Setup {
  const fake = installFakeBridge();
  fake.answer('get_audio_server_port', options.port === undefined ? PORT : options.port);
  const audio = new StubAudio();
  let latest: PlayerContextValue | null = null;
  function Probe() {
    latest = usePlayer();
    return null;
  }
  const view = render(
    <PlayerProvider createAudio={() => audio} random={options.random}>
      <Probe />
      <PlayerBar />
      {options.children}
    </PlayerProvider>,
  );
  return { fake, audio, player: () => latest!, unmount: view.unmount };
}

async function run(action: () => void) {
  await act(async () => {
    action();
    await flushPromises();
  });
}

const tracks = makeTracks(4);

afterEach(() => {
  vi.restoreAllMocks();
});

describe('player', () => {
  it('starts with volume 0.7, nothing current, and the bar says so', () => {
    const { audio } = setup();
    expect(audio.volume).toBe(0.7);
    const bar = screen.getByRole('contentinfo', { name: 'Now playing' });
    expect(bar.textContent).toContain('No track playing');
    expect(bar.textContent).toContain('Select a track to begin');
    for (const name of ['Shuffle', 'Previous track', 'Play', 'Next track', 'Repeat: off', 'Mute', 'Full screen']) {
      expect(screen.getByRole('button', { name })).toBeTruthy();
    }
    expect(screen.getByRole('slider', { name: 'Playback position' }).getAttribute('aria-valuenow')).toBe('0');
    expect(screen.getByRole('slider', { name: 'Volume' }).getAttribute('aria-valuenow')).toBe('70');
  });

  it('plays a track with the list as the queue and shows it in the bar', async () => {
    const { audio, player } = setup();
    await run(() => player().playTrack(tracks[2], tracks));
    expect(player().queue).toBe(tracks);
    expect(player().queueIndex).toBe(2);
    expect(audio.src).toBe(urlOf(tracks[2].path));
    expect(screen.getByText('Track 3')).toBeTruthy();
    expect(screen.getByText('Artist 3')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Pause' })).toBeTruthy();
  });

  it('plays the first entry when the track is not in the list', async () => {
    const { player } = setup();
    await run(() => player().playTrack(makeTracks(1, 99)[0], tracks));
    expect(player().queueIndex).toBe(0);
    expect(player().currentTrack?.id).toBe(1);
  });

  it('sees a repeat mode changed after mount when a track ends', async () => {
    const { audio, player } = setup();
    await run(() => player().playTrack(tracks[1], tracks));
    await run(() => player().cycleRepeat());
    await run(() => player().cycleRepeat());
    expect(player().repeatMode).toBe('one');
    audio.currentTime = 170;
    await run(() => audio.finish());
    expect(player().currentTrack?.id).toBe(2);
    expect(audio.currentTime).toBe(0);
    expect(audio.sources).toHaveLength(1);
    expect(player().isPlaying).toBe(true);
    // "Next track" still moves on under repeat one.
    await run(() => player().nextTrack());
    expect(player().currentTrack?.id).toBe(3);
  });

  it('goes on to the next entry at the end, and stops after the last with repeat off', async () => {
    const { audio, player } = setup();
    await run(() => player().playTrack(tracks[2], tracks));
    await run(() => audio.finish());
    expect(player().currentTrack?.id).toBe(4);
    expect(audio.src).toBe(urlOf(tracks[3].path));
    await run(() => audio.finish());
    expect(player().currentTrack?.id).toBe(4);
    expect(player().isPlaying).toBe(false);
    expect(screen.getByRole('button', { name: 'Play' })).toBeTruthy();
    expect(screen.getByText('Track 4')).toBeTruthy();
    // The user's next wraps round.
    await run(() => player().nextTrack());
    expect(player().currentTrack?.id).toBe(1);
  });

  it('shows "Play" and no notice when starting is refused', async () => {
    const { audio, player } = setup();
    audio.refusePlay = true;
    await run(() => player().playTrack(tracks[0], tracks));
    expect(player().currentTrack?.id).toBe(1);
    expect(player().isPlaying).toBe(false);
    expect(screen.getByRole('button', { name: 'Play' })).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('keeps the track shown, not playing, when there is no audio URL', async () => {
    const { audio, player, fake } = setup({ port: 0 });
    await run(() => player().playTrack(tracks[0], tracks));
    expect(fake.callsOf('get_audio_server_port')).toHaveLength(1);
    expect(screen.getByText('Track 1')).toBeTruthy();
    expect(audio.src).toBe('');
    expect(audio.playCalls).toBe(0);
    expect(player().isPlaying).toBe(false);
  });

  it('asks for the URL again on "Play" after the port request failed', async () => {
    const { audio, player, fake } = setup();
    fake.fail('get_audio_server_port', 'poisoned lock: another task failed inside');
    await run(() => player().playTrack(tracks[0], tracks));
    expect(audio.src).toBe('');
    expect(player().isPlaying).toBe(false);
    fake.answer('get_audio_server_port', PORT);
    await run(() => fireEvent.click(screen.getByRole('button', { name: 'Play' })));
    expect(audio.src).toBe(urlOf(tracks[0].path));
    expect(player().isPlaying).toBe(true);
  });

  it('plays the later choice when two URLs arrive in reverse order', async () => {
    const { fake, audio, player } = setup();
    const pending = new Map<string, (url: string) => void>();
    vi.spyOn(fake.bridge, 'audioUrl').mockImplementation(
      (path) => new Promise((resolve) => pending.set(path, (url) => resolve(url))),
    );
    await run(() => player().playTrack(tracks[0], tracks));
    await run(() => player().playTrack(tracks[1], tracks));
    await run(() => pending.get(tracks[1].path)!(urlOf(tracks[1].path)));
    await run(() => pending.get(tracks[0].path)!(urlOf(tracks[0].path)));
    expect(player().currentTrack?.id).toBe(2);
    expect(audio.sources).toEqual([urlOf(tracks[1].path)]);
    expect(screen.getByText('Track 2')).toBeTruthy();
  });

  it('writes an element error to the console only', async () => {
    const { audio, player } = setup();
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await run(() => player().playTrack(tracks[0], tracks));
    await run(() => audio.fail());
    expect(log).toHaveBeenCalledWith('Audio playback error:', audio.error);
    expect(player().currentTrack?.id).toBe(1);
    expect(audio.sources).toHaveLength(1);
  });

  it('restarts above 3 s and steps back at 3 s or less, from the first to the last', async () => {
    const { audio, player } = setup();
    await run(() => player().playTrack(tracks[1], tracks));
    audio.currentTime = 3.2;
    await run(() => player().prevTrack());
    expect(audio.currentTime).toBe(0);
    expect(player().currentTrack?.id).toBe(2);
    audio.currentTime = 3;
    await run(() => player().prevTrack());
    expect(player().currentTrack?.id).toBe(1);
    await run(() => player().prevTrack());
    expect(player().currentTrack?.id).toBe(4);
  });

  it('shuffles from the current entry and wraps with repeat all without reshuffling', async () => {
    const random = vi.fn(() => 0);
    const { audio, player } = setup({ random });
    await run(() => player().playTrack(tracks[1], tracks));
    await run(() => player().toggleShuffle());
    // Rest [0, 2, 3] with j = 0 each time: i=2 -> [3, 2, 0]; i=1 -> [2, 3, 0]. Order [1, 2, 3, 0].
    expect(random).toHaveBeenCalledTimes(2);
    await run(() => player().nextTrack());
    expect(player().currentTrack?.id).toBe(3);
    await run(() => player().cycleRepeat());
    await run(() => audio.finish());
    await run(() => audio.finish());
    expect(player().currentTrack?.id).toBe(1);
    await run(() => audio.finish());
    expect(player().currentTrack?.id).toBe(2);
    expect(random).toHaveBeenCalledTimes(2);
  });

  it('builds no order when shuffle is switched on with an empty queue', async () => {
    const random = vi.fn(() => 0.5);
    const { audio, player } = setup({ random });
    await run(() => player().toggleShuffle());
    expect(player().shuffleOn).toBe(true);
    expect(random).not.toHaveBeenCalled();
    await run(() => player().nextTrack());
    expect(player().currentTrack).toBeNull();
    expect(audio.sources).toEqual([]);
  });

  it.each([
    [500, 200],
    [-4, 0],
    [50, 50],
  ])('seeks %s s to %s s of a 200-s track', async (target, landed) => {
    const { audio, player } = setup();
    await run(() => player().playTrack(tracks[0], tracks));
    await run(() => audio.setDuration(200));
    await run(() => player().seek(target));
    expect(audio.currentTime).toBe(landed);
  });

  it('seeks to 0 while the duration is unknown or not finite', async () => {
    const { audio, player } = setup();
    await run(() => player().seek(30));
    expect(audio.currentTime).toBe(0);
    audio.duration = Infinity;
    await run(() => player().seek(30));
    expect(audio.currentTime).toBe(0);
  });

  it('clamps the volume, keeps the muted flag, and shows 0 while muted', async () => {
    const { audio, player } = setup();
    await run(() => player().setVolume(1.5));
    expect(audio.volume).toBe(1);
    await run(() => player().setVolume(-1));
    expect(audio.volume).toBe(0);
    await run(() => player().toggleMute());
    await run(() => player().setVolume(0.4));
    expect(audio.muted).toBe(true);
    expect(player().isMuted).toBe(true);
    expect(screen.getByRole('slider', { name: 'Volume' }).getAttribute('aria-valuenow')).toBe('0');
    expect(screen.getByRole('button', { name: 'Unmute' })).toBeTruthy();
    await run(() => player().toggleMute());
    expect(screen.getByRole('slider', { name: 'Volume' }).getAttribute('aria-valuenow')).toBe('40');
  });

  it('labels the buttons after the state and drives the player from them', async () => {
    const { audio, player } = setup();
    await run(() => player().playTrack(tracks[0], tracks));
    fireEvent.click(screen.getByRole('button', { name: 'Pause' }));
    expect(audio.paused).toBe(true);
    expect(screen.getByRole('button', { name: 'Play' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    expect(audio.paused).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Repeat: off' }));
    fireEvent.click(screen.getByRole('button', { name: 'Repeat: all' }));
    expect(screen.getByRole('button', { name: 'Repeat: one' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Shuffle' }));
    expect(screen.getByRole('button', { name: 'Shuffle' }).getAttribute('aria-pressed')).toBe('true');
    await run(() => fireEvent.click(screen.getByRole('button', { name: 'Next track' })));
    expect(player().currentTrack).not.toBeNull();
    // The inert button does nothing.
    fireEvent.click(screen.getByRole('button', { name: 'Full screen' }));
  });

  it('shows the position and duration as they change', async () => {
    const { audio, player } = setup();
    await run(() => player().playTrack(tracks[0], tracks));
    await run(() => audio.setDuration(200));
    await run(() => audio.advance(50));
    const slider = screen.getByRole('slider', { name: 'Playback position' });
    expect(slider.getAttribute('aria-valuenow')).toBe('25');
    const bar = screen.getByRole('contentinfo', { name: 'Now playing' });
    expect(bar.textContent).toContain('0:50');
    expect(bar.textContent).toContain('3:20');
  });

  it('starts a stream that stopped moving again without the bar ever showing a pause', async () => {
    vi.useFakeTimers();
    try {
      const { audio, player } = setup();
      await run(() => player().playTrack(tracks[1], tracks));
      await run(() => audio.advance(0.01));
      const presses: string[] = [];
      audio.addEventListener('pause', () => presses.push('pause'));
      audio.addEventListener('play', () => presses.push('play'));
      // Stuck: paused and played again after a few seconds; the bar stays on Pause.
      await act(async () => vi.advanceTimersByTime(4000));
      expect(presses).toEqual(['pause', 'play']);
      expect(screen.getByRole('button', { name: 'Pause' })).toBeTruthy();
      // Still stuck: the same source loaded again from where it stood.
      await act(async () => vi.advanceTimersByTime(3000));
      expect(audio.sources).toEqual([urlOf(tracks[1].path), urlOf(tracks[1].path)]);
      expect(audio.currentTime).toBe(0.01);
      expect(player().isPlaying).toBe(true);
      // A paused player is left alone.
      fireEvent.click(screen.getByRole('button', { name: 'Pause' }));
      await act(async () => vi.advanceTimersByTime(10000));
      expect(audio.sources).toHaveLength(2);
      expect(screen.getByRole('button', { name: 'Play' })).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it('removes its listeners, pauses and clears the source when it ends', async () => {
    const { audio, player, unmount } = setup();
    await run(() => player().playTrack(tracks[0], tracks));
    expect(audio.listenerTotal).toBeGreaterThan(0);
    unmount();
    expect(audio.listenerTotal).toBe(0);
    expect(audio.paused).toBe(true);
    expect(audio.src).toBe('');
  });
});
