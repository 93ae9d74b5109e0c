// The dialog module: the shell's native open dialog. Answers the chosen path,
// or null when the user cancels.
import { invoke } from './command';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
}

export function open(options: Readonly<OpenDialogOptions>): Promise<string | null> {
  return invoke<string | null>('__dialog', { options });
}
