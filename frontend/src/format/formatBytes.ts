// The page's text of a byte count: one decimal and a binary unit ("1.5 KB").
// The unit is chosen first and the decimal taken after, so 1048575 reads
// "1024.0 KB". Counts beyond the last unit stay in it instead of running off
// the list ("1024.0 EB" rather than "1.0 undefined").
const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB'] as const;

export function formatBytes(bytes: number): string {
  if (bytes === 0) return '0 B';
  const raw = Math.floor(Math.log(Math.abs(bytes)) / Math.log(1024));
  const index = Number.isFinite(raw) ? Math.min(Math.max(raw, 0), UNITS.length - 1) : 0;
  return `${(bytes / 1024 ** index).toFixed(1)} ${UNITS[index]}`;
}
