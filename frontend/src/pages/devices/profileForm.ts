// The profile form's fixed lists and rules: which formats a player may be
// given, how a preset fills the form, and how the folder template previews.
import type { DapPreset, DetectedVolume, DeviceProfile } from '../../bridge/types';

/** What a new profile starts with; the back end falls back to the same list. */
export const DEFAULT_FORMATS: readonly string[] = Object.freeze(['mp3', 'flac', 'm4a', 'ogg', 'wav']);

/** The only formats the form offers, in the order of its pills. */
export const FORMAT_CHOICES: readonly string[] = Object.freeze([
  'mp3',
  'flac',
  'm4a',
  'aac',
  'ogg',
  'opus',
  'wav',
  'wma',
  'aiff',
]);

export const DEFAULT_TEMPLATE = '{artist}/{album}';

export const TEMPLATE_CHOICES: readonly string[] = Object.freeze([
  '{artist}/{album}',
  '{genre}/{artist}/{album}',
  '{artist} - {album}',
  'Music/{artist}/{album}',
]);

const SAMPLE_VALUES: readonly (readonly [string, string])[] = [
  ['{artist}', 'Harbor Moths'],
  ['{album}', 'Paper Lighthouse'],
  ['{genre}', 'Rock'],
  ['{year}', '1979'],
];

/** A selected format leaves the list; an unselected one joins at its end (the first format is the transcode target). */
export function toggleFormat(formats: readonly string[], format: string): string[] {
  return formats.includes(format) ? formats.filter((f) => f !== format) : [...formats, format];
}

/** The preset's formats with its transcode target first, limited to the form's choices. */
export function presetFormats(preset: Pick<DapPreset, 'supported_formats' | 'transcode_target'>): string[] {
  const formats = [...preset.supported_formats];
  const at = formats.indexOf(preset.transcode_target);
  if (at >= 0) formats.splice(at, 1);
  formats.unshift(preset.transcode_target);
  return formats.filter((format) => FORMAT_CHOICES.includes(format));
}

/** Where a sample track would go: only the first occurrence of each placeholder is filled in. */
export function templatePreview(mountPoint: string, template: string): string {
  let filled = template;
  for (const [placeholder, sample] of SAMPLE_VALUES) filled = filled.replace(placeholder, () => sample);
  return `Preview: ${mountPoint}/${filled}/track.mp3`;
}

/**
 * The layout syncs and transfers write whatever the template says:
 * Music/<artist>/<album>/<NN> - <title>.<ext>.
 */
export const DEVICE_LAYOUT = 'Music/{artist}/{album}/NN - {title}';

/** Where a sync really puts the preview's sample track (track 1, "track"). */
export function syncedTrackPath(mountPoint: string): string {
  return `${mountPoint}/Music/Harbor Moths/Paper Lighthouse/01 - track.mp3`;
}

/** The line under the preview: what the player actually gets. */
export function syncedTrackLine(mountPoint: string): string {
  return `A sync writes it to: ${syncedTrackPath(mountPoint)}. The template is kept with the profile; syncs use the fixed layout ${DEVICE_LAYOUT}.`;
}

/** "Saved" and "Connected" compare the paths as texts, exactly. */
export function isSavedVolume(volume: DetectedVolume, profiles: readonly DeviceProfile[]): boolean {
  return profiles.some((profile) => profile.root_path === volume.mount_point);
}

export function isConnected(profile: DeviceProfile, volumes: readonly DetectedVolume[]): boolean {
  return volumes.some((volume) => volume.mount_point === profile.root_path);
}

/** A profile's formats as the page lists them: ".mp3, .flac". */
export function formatList(formats: readonly string[]): string {
  return formats.map((format) => `.${format}`).join(', ');
}

/** The muted note after a chosen preset's name; none for a verified one. */
export function confidenceNote(confidence: string): string | null {
  if (confidence === 'high') return null;
  return confidence === 'medium' ? 'likely correct' : 'verify on device';
}
