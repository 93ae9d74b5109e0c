// The player bar, drawn by the frame in the window's bottom row (the grid cell
// and its background belong to the frame). Placeholder until the player lands.
export function PlayerBar() {
  return null;
}
