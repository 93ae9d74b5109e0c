import type { ToastFn } from '../shell/ShellContext';

export interface SearchPageProps {
  onToast: ToastFn;
}

export function SearchPage(_props: SearchPageProps) {
  return null;
}
