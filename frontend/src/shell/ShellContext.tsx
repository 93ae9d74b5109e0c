// Page-wide functions the frame offers every page.
import { createContext, useContext } from 'react';

export type ToastType = 'info' | 'success' | 'error';
/** Shows a short notice at the top right; "info" when no type is given. */
export type ToastFn = (message: string, type?: ToastType) => void;

export interface ShellFunctions {
  onToast: ToastFn;
}

export const ShellContext = createContext<ShellFunctions>({
  onToast: () => undefined,
});

/** The frame's notices; outside the frame (a view on its own in a test) they go nowhere. */
export function useToast(): ToastFn {
  return useContext(ShellContext).onToast;
}
