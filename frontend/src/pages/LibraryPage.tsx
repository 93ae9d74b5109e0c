import type { ToastFn } from '../shell/ShellContext';

export interface LibraryPageProps {
  onToast: ToastFn;
}

export function LibraryPage(_props: LibraryPageProps) {
  return null;
}
