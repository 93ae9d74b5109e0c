// The built-in DAP catalogue as the preset picker shows it: grouped by brand,
// searched by brand, model or id. The picker's own copy is the back end's
// catalogue file itself, so the two cannot drift apart.
import type { DapPreset } from '../../bridge/types';
import catalogue from '../../../../src/device/dap_presets.json';

/** The catalogue's 40 presets in catalogue order (its `version` is left out). */
export const BUILTIN_PRESETS: readonly DapPreset[] = Object.freeze(
  (catalogue.presets as DapPreset[]).map((preset) => Object.freeze({ ...preset })),
);

export interface PresetGroup {
  brand: string;
  presets: DapPreset[];
}

/** True when the search is blank or its lower-case text (as typed) occurs in the brand, model or id. */
export function presetMatches(preset: DapPreset, search: string): boolean {
  if (search.trim() === '') return true;
  const needle = search.toLowerCase();
  return [preset.brand, preset.model, preset.id].some((field) => field.toLowerCase().includes(needle));
}

/** Groups of the matching presets, catalogue order inside, brands in locale order. */
export function groupPresets(presets: readonly DapPreset[], search: string): PresetGroup[] {
  const groups = new Map<string, DapPreset[]>();
  for (const preset of presets) {
    if (!presetMatches(preset, search)) continue;
    const group = groups.get(preset.brand);
    if (group) group.push(preset);
    else groups.set(preset.brand, [preset]);
  }
  return [...groups.entries()]
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([brand, members]) => ({ brand, presets: members }));
}

export interface ConfidenceLabel {
  text: string;
  color: string;
}

export function confidenceLabel(confidence: string): ConfidenceLabel {
  switch (confidence) {
    case 'high':
      return { text: 'Verified', color: 'var(--accent)' };
    case 'medium':
      return { text: 'Likely correct', color: 'var(--warning)' };
    case 'low':
      return { text: 'Generic — verify on device', color: 'var(--mark-danger)' };
    default:
      return { text: confidence, color: 'var(--text-secondary)' };
  }
}
