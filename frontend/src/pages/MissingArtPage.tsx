export function MissingArtPage() {
  return null;
}
