import { describe, expect, it } from 'vitest';
import type { SyncProgressEvent } from '../../bridge/types';
import {
  actionLabel,
  endHeadline,
  onDeviceLine,
  progressPercent,
  runEnd,
  shortDestination,
  syncPlanInput,
} from './syncLabels';

const choice = {
  deviceId: 7,
  playlistIds: [] as number[],
  albumIds: [] as number[],
  deleteExtras: false,
  transcodeIfNeeded: true,
  includeAlbumArt: false,
};

describe('syncPlanInput', () => {
  it.each([
    ['albums only', { albumIds: [3, 1] }, ['device_id', 'album_ids', 'options']],
    ['playlists only', { playlistIds: [2] }, ['device_id', 'playlist_ids', 'options']],
    ['both', { playlistIds: [2], albumIds: [3] }, ['device_id', 'playlist_ids', 'album_ids', 'options']],
  ])('%s: keys in order, never track_ids', (_name, picked, keys) => {
    const input = syncPlanInput({ ...choice, ...picked });
    expect(Object.keys(input)).toEqual(keys);
    expect(JSON.stringify(input.options)).toBe(
      '{"delete_extras":false,"transcode_if_needed":true,"include_album_art":false}',
    );
  });

  it('copies the selections in their order', () => {
    const albumIds = [5, 2, 9];
    const input = syncPlanInput({ ...choice, albumIds });
    expect(input.album_ids).toEqual([5, 2, 9]);
    expect(input.album_ids).not.toBe(albumIds);
  });
});

describe('plan labels', () => {
  it.each([
    ['COPY', 'COPY'],
    ['TRANSCODE_COPY', 'TRANSCODE COPY'],
    ['SKIP', 'SKIP'],
    ['DELETE', 'DELETE'],
    ['CREATE_PLAYLIST_M3U', 'CREATE PLAYLIST_M3U'],
    ['COPY_ART', 'COPY ART'],
  ])('%s reads "%s"', (word, label) => {
    expect(actionLabel(word)).toBe(label);
  });

  it.each([
    ['/media/DAP/Music/Harbor Moths/Paper Lighthouse/01 - Fog.mp3', 'Paper Lighthouse/01 - Fog.mp3'],
    ['/media/DAP/Playlists/Road Trip.m3u', 'Playlists/Road Trip.m3u'],
    ['/media/DAP/Music/A/B/cover.jpg', 'B/cover.jpg'],
    ['cover.jpg', 'cover.jpg'],
  ])('destination %s shows as %s', (dst, short) => {
    expect(shortDestination(dst)).toBe(short);
  });

  it.each([
    [0, null],
    [1, '1 track currently on device'],
    [3, '3 tracks currently on device'],
  ])('%d tracks on the device: %s', (count, line) => {
    expect(onDeviceLine(count)).toBe(line);
  });
});

describe('run progress', () => {
  const event = (over: Partial<SyncProgressEvent>): SyncProgressEvent => ({
    job_id: 1,
    action_index: 0,
    total_actions: 3,
    current_action: 'COPY',
    current_file: '/d/Music/a/b/x.mp3',
    bytes_done: 0,
    bytes_total: 0,
    status: 'in_progress',
    error: null,
    ...over,
  });

  it.each([
    ['before the first event', null, 0],
    ['the first action', event({}), 0],
    ['one of three finished', event({ action_index: 1 }), 33],
    ['two of three', event({ action_index: 2, status: 'completed' }), 67],
    ['DONE', event({ action_index: 3, current_action: 'DONE', status: 'completed' }), 100],
    ['ERROR, 0 of 0', event({ action_index: 0, total_actions: 0, current_action: 'ERROR', status: 'failed' }), 0],
    [
      'an empty plan DONE',
      event({ action_index: 0, total_actions: 0, current_action: 'DONE', status: 'completed' }),
      0,
    ],
  ])('%s', (_name, last, percent) => {
    expect(progressPercent(last)).toBe(percent);
  });

  it.each([
    [event({ current_action: 'DONE', status: 'completed' }), 'completed'],
    [event({ status: 'cancelled' }), 'cancelled'],
    [event({ current_action: 'ERROR', status: 'failed', error: 'gone' }), 'failed'],
    [event({ status: 'failed', error: 'disk full' }), null],
    [event({ status: 'completed' }), null],
    [event({ status: 'in_progress' }), null],
  ])('%j ends the run as %s', (last, end) => {
    expect(runEnd(last)).toBe(end);
  });

  it.each([
    ['completed', 0, 'Sync complete'],
    ['completed', 1, 'Sync complete, 1 action failed'],
    ['completed', 2, 'Sync complete, 2 actions failed'],
    ['cancelled', 0, 'Sync cancelled'],
    ['failed', 0, 'Sync failed'],
  ] as const)('a %s run with %d failed actions says "%s"', (end, failed, text) => {
    expect(endHeadline(end, failed)).toBe(text);
  });
});
