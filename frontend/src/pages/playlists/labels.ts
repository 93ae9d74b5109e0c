// The playlist view's figures.
import type { Track } from '../../bridge/types';

/** Total length in whole minutes rounded down: "42 min" below an hour, else "2h 5m". */
export function playlistLength(tracks: readonly Pick<Track, 'duration_ms'>[]): string {
  let totalMs = 0;
  for (const track of tracks) {
    const ms = track.duration_ms;
    if (typeof ms === 'number' && Number.isFinite(ms) && ms > 0) totalMs += ms;
  }
  const minutes = Math.floor(totalMs / 60_000);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
}

/** "3 tracks · 1h 1m"; an empty playlist reads just "0 tracks". */
export function playlistLine(tracks: readonly Pick<Track, 'duration_ms'>[]): string {
  const count = `${tracks.length} tracks`;
  return tracks.length > 0 ? `${count} · ${playlistLength(tracks)}` : count;
}

/** The `open` query parameter as a playlist id, or null when it is not a whole number. */
export function parseOpenParam(value: string | null): number | null {
  if (value === null || value.trim() === '') return null;
  const id = Number(value);
  return Number.isInteger(id) ? id : null;
}
