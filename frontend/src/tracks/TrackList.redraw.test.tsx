// Playback progress must not redraw track rows. Every row formats its
// duration when it draws, so counting those calls counts row draws.
import { act, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { PlayerBar } from '../player/PlayerBar';
import { PlayerProvider, usePlayer, type PlayerContextValue } from '../player/PlayerContext';
import { flushPromises, installFakeBridge } from '../test/fake-bridge';
import { StubAudio } from '../test/stub-audio';
import { makeTracks } from '../test/tracks';
import { TrackList } from './TrackList';

const formatCalls = vi.hoisted(() => [] as number[]);
vi.mock('../player/formatTime', async (importOriginal) => {
  const original = await importOriginal<typeof import('../player/formatTime')>();
  return {
    formatTime: (ms: number) => {
      formatCalls.push(ms);
      return original.formatTime(ms);
    },
  };
});

describe('track rows and the playback position', () => {
  it('redraws no row through 20 position updates', async () => {
    installFakeBridge().answer('get_audio_server_port', 5151);
    const tracks = makeTracks(30);
    const durations = new Set(tracks.map((t) => t.duration_ms));
    const rowDraws = () => formatCalls.filter((ms) => durations.has(ms)).length;
    const audio = new StubAudio();
    let player: PlayerContextValue | null = null;
    function Probe() {
      player = usePlayer();
      return null;
    }
    render(
      <PlayerProvider createAudio={() => audio}>
        <Probe />
        <TrackList tracks={tracks} />
        <PlayerBar />
      </PlayerProvider>,
    );
    await act(async () => {
      player!.playTrack(tracks[0], tracks);
      await flushPromises();
    });
    await act(async () => audio.setDuration(200));
    const before = rowDraws();
    expect(before).toBeGreaterThanOrEqual(30);
    for (let i = 0; i < 20; i += 1) await act(async () => audio.advance(0.5));
    expect(screen.getByRole('slider', { name: 'Playback position' }).getAttribute('aria-valuenow')).toBe('5');
    expect(rowDraws()).toBe(before);
  });
});
