// The page-wide player. This placeholder passes its children through until
// the player (audio element, queue, shuffle and repeat) is built here; the
// frame wraps everything it draws in <PlayerProvider>.
import type { ReactNode } from 'react';

export function PlayerProvider({ children }: { children: ReactNode }) {
  return <>{children}</>;
}
