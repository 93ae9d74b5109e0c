// The dimmed layer under a dialog. While `dismissable` holds, Escape anywhere
// on the page or a press on the layer beside the dialog calls `onDismiss`.
import { useEffect, type ReactNode } from 'react';
import './ModalOverlay.css';

export interface ModalOverlayProps {
  onDismiss: () => void;
  dismissable?: boolean;
  children: ReactNode;
}

export function ModalOverlay({ onDismiss, dismissable = true, children }: ModalOverlayProps) {
  useEffect(() => {
    if (!dismissable) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onDismiss();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [dismissable, onDismiss]);

  return (
    <div
      className="modal-overlay"
      onMouseDown={(event) => {
        if (dismissable && event.target === event.currentTarget) onDismiss();
      }}
    >
      {children}
    </div>
  );
}
