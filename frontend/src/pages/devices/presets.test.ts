import { describe, expect, it } from 'vitest';
import catalogue from '../../../../src/device/dap_presets.json';
import { BUILTIN_PRESETS, confidenceLabel, groupPresets } from './presets';

describe('built-in presets', () => {
  it("are the catalogue file's 40 presets, in order, without its version", () => {
    expect(BUILTIN_PRESETS).toHaveLength(40);
    expect(BUILTIN_PRESETS).toEqual(catalogue.presets);
    expect(Object.keys(BUILTIN_PRESETS[0])).toEqual([
      'id',
      'brand',
      'model',
      'supported_formats',
      'transcode_target',
      'folder_template',
      'confidence',
    ]);
  });

  it('group by brand in locale order, each group in catalogue order', () => {
    const groups = groupPresets(BUILTIN_PRESETS, '');
    expect(groups.map((g) => g.brand)).toEqual([
      'AGPTEK',
      'Apple',
      'Astell&Kern',
      'Cayin',
      'Cowon',
      'FiiO',
      'Generic',
      'HiBy',
      'Hidizs',
      'iBasso',
      'Lotoo',
      'SanDisk',
      'Shanling',
      'Sony',
      'Surfans',
      'TempoTec',
    ]);
    expect(groups.flatMap((g) => g.presets)).toHaveLength(40);
    const fiio = groups.find((g) => g.brand === 'FiiO')!;
    expect(fiio.presets.map((p) => p.id)).toEqual(['fiio_m11_plus', 'fiio_m15s', 'fiio_m7', 'fiio_m6', 'fiio_m3k']);
  });
});

describe('preset search', () => {
  const ids = (search: string) => groupPresets(BUILTIN_PRESETS, search).flatMap((g) => g.presets.map((p) => p.id));
  const sony = ['sony_nw_a306', 'sony_nw_zx707', 'sony_nw_wm1am2', 'sony_nw_a55'];

  it.each([
    ['walkman', sony],
    ['WALKMAN', sony],
    ['sony', sony],
    [' walkman', sony],
    ['ka17', ['astell_kern_ka17']],
    ['ipod ', ['apple_ipod_classic', 'apple_ipod_nano', 'apple_ipod_touch', 'apple_ipod_shuffle']],
    ['ipod  ', []],
    ['zzz', []],
  ])('"%s"', (search, expected) => {
    expect(ids(search)).toEqual(expected);
  });

  it('a blank search shows everything', () => {
    expect(ids('   ')).toHaveLength(40);
    expect(ids('')).toHaveLength(40);
  });
});

describe('confidence labels', () => {
  it.each([
    ['high', 'Verified', 'var(--accent)'],
    ['medium', 'Likely correct', 'var(--warning)'],
    ['low', 'Generic — verify on device', 'var(--mark-danger)'],
    ['beta', 'beta', 'var(--text-secondary)'],
  ])('%s', (confidence, text, color) => {
    expect(confidenceLabel(confidence)).toEqual({ text, color });
  });
});
