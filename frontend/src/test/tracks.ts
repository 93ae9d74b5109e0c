// Library records for page tests.
import type { Track } from '../bridge/types';

export function makeTrack(id: number, overrides: Partial<Track> = {}): Track {
  return {
    id,
    path: `/music/Artist ${id}/Album/${id}.flac`,
    title: `Track ${id}`,
    artist: `Artist ${id}`,
    album: 'Album',
    album_artist: `Artist ${id}`,
    track_no: id,
    disc_no: 1,
    year: 2020,
    genre: null,
    duration_ms: 180_000 + id,
    codec: 'FLAC',
    bitrate: 900,
    sample_rate: 44100,
    file_size: 20_000_000,
    mtime: '2026-01-01T00:00:00Z',
    added_at: '2026-01-02 00:00:00',
    ...overrides,
  };
}

export function makeTracks(count: number, from = 1): Track[] {
  return Array.from({ length: count }, (_, i) => makeTrack(from + i));
}
