import { describe, expect, it } from 'vitest';
import type { DetectedVolume, DeviceProfile } from '../../bridge/types';
import { isConnected, isSavedVolume, presetFormats, templatePreview, toggleFormat } from './profileForm';

describe('presetFormats', () => {
  it.each([
    [
      'the catalogue example: target moved first, "ape" and "dsd" dropped',
      ['mp3', 'flac', 'm4a', 'aac', 'ogg', 'wav', 'aiff', 'wma', 'ape', 'dsd'],
      'flac',
      ['flac', 'mp3', 'm4a', 'aac', 'ogg', 'wav', 'aiff', 'wma'],
    ],
    ['target already first keeps the order', ['mp3', 'wav', 'wma'], 'mp3', ['mp3', 'wav', 'wma']],
    ['absent target is put in front', ['mp3', 'm4a', 'wav', 'aiff'], 'aac', ['aac', 'mp3', 'm4a', 'wav', 'aiff']],
    ['a target outside the choices is dropped too', ['mp3', 'flac'], 'ape', ['mp3', 'flac']],
    ['only "ape" and "dsd": nothing but the target', ['ape', 'dsd', 'flac'], 'flac', ['flac']],
  ])('%s', (_name, supported, target, expected) => {
    const preset = { supported_formats: supported, transcode_target: target };
    expect(presetFormats(preset)).toEqual(expected);
    expect(preset.supported_formats).toEqual(supported); // the preset itself is not changed
  });
});

describe('toggleFormat', () => {
  it('removes a selected format and appends an unselected one at the end', () => {
    const start = ['mp3', 'flac', 'm4a'];
    expect(toggleFormat(start, 'flac')).toEqual(['mp3', 'm4a']);
    expect(toggleFormat(start, 'aac')).toEqual(['mp3', 'flac', 'm4a', 'aac']);
    expect(toggleFormat(toggleFormat(start, 'mp3'), 'mp3')).toEqual(['flac', 'm4a', 'mp3']);
    expect(start).toEqual(['mp3', 'flac', 'm4a']);
  });
});

describe('templatePreview', () => {
  it.each([
    ['{artist}/{album}', 'Preview: /media/DAP/Harbor Moths/Paper Lighthouse/track.mp3'],
    ['{genre}/{artist}/{album}', 'Preview: /media/DAP/Rock/Harbor Moths/Paper Lighthouse/track.mp3'],
    ['{artist} - {album} ({year})', 'Preview: /media/DAP/Harbor Moths - Paper Lighthouse (1979)/track.mp3'],
    ['{artist}/{artist}', 'Preview: /media/DAP/Harbor Moths/{artist}/track.mp3'],
    ['Music/{Artist}/$&', 'Preview: /media/DAP/Music/{Artist}/$&/track.mp3'],
    ['', 'Preview: /media/DAP//track.mp3'],
  ])('%s', (template, preview) => {
    expect(templatePreview('/media/DAP', template)).toBe(preview);
  });
});

describe('saved and connected', () => {
  const volume = (mount_point: string): DetectedVolume => ({
    name: 'DAP',
    mount_point,
    total_bytes: 0,
    free_bytes: 0,
    is_removable: true,
    is_writable: true,
    filesystem: 'unknown',
  });
  const profile = (root_path: string): DeviceProfile => ({
    id: 1,
    name: 'DAP',
    root_path,
    supported_formats: [],
    folder_template: '',
    preset_id: null,
    created_at: '',
  });

  it.each([
    ['/media/u/DAP', '/media/u/DAP', true],
    ['/media/u/DAP/', '/media/u/DAP', false],
    ['/media/u/dap', '/media/u/DAP', false],
  ])('profile root %s against volume %s: %s', (root, mount, same) => {
    expect(isSavedVolume(volume(mount), [profile(root)])).toBe(same);
    expect(isConnected(profile(root), [volume(mount)])).toBe(same);
  });
});
