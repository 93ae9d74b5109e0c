// Page-wide functions the frame offers every page.
import { createContext, useContext } from 'react';

export type ToastType = 'info' | 'success' | 'error';
/** Shows a short notice at the top right; "info" when no type is given. */
export type ToastFn = (message: string, type?: ToastType) => void;

export interface ShellFunctions {
  onToast: ToastFn;
  /** Tells the sidebar to reload its playlists (after a page created, renamed or deleted one). */
  playlistsChanged: () => void;
}

export const ShellContext = createContext<ShellFunctions>({
  onToast: () => undefined,
  playlistsChanged: () => undefined,
});

export function useShell(): ShellFunctions {
  return useContext(ShellContext);
}

export function useToast(): ToastFn {
  return useContext(ShellContext).onToast;
}
