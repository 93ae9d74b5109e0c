// Page-wide functions the frame offers every page.
import { createContext, useContext } from 'react';

export type ToastType = 'info' | 'success' | 'error';
/** Shows a short notice at the top right; "info" when no type is given. */
export type ToastFn = (message: string, type?: ToastType) => void;

export interface ShellFunctions {
  onToast: ToastFn;
  /**
   * Says that playlists were created, renamed or deleted (from a page or the
   * sidebar): every view that lists playlists loads them again.
   */
  playlistsChanged: () => void;
  /** Grows with every playlistsChanged(); views that list playlists reload when it changes. */
  playlistsVersion: number;
}

export const ShellContext = createContext<ShellFunctions>({
  onToast: () => undefined,
  playlistsChanged: () => undefined,
  playlistsVersion: 0,
});

export function useShell(): ShellFunctions {
  return useContext(ShellContext);
}

export function useToast(): ToastFn {
  return useContext(ShellContext).onToast;
}
