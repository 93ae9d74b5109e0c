import { useEffect } from 'react';
import { CircleCheck, CircleX, Info } from 'lucide-react';
import type { ToastType } from './ShellContext';
import './ToastStack.css';

export interface Toast {
  id: number;
  message: string;
  type: ToastType;
}

export const TOAST_LIFETIME_MS = 3000;

const ICONS = { success: CircleCheck, error: CircleX, info: Info } as const;

function ToastItem({ toast, onClose }: { toast: Toast; onClose: (id: number) => void }) {
  // Each toast keeps its own timer, started when it appeared.
  useEffect(() => {
    const timer = window.setTimeout(() => onClose(toast.id), TOAST_LIFETIME_MS);
    return () => window.clearTimeout(timer);
  }, [toast.id, onClose]);

  const Icon = ICONS[toast.type];
  return (
    <div
      className={`toast toast-${toast.type}`}
      role={toast.type === 'error' ? 'alert' : 'status'}
      onClick={() => onClose(toast.id)}
    >
      <Icon size={18} aria-hidden="true" className="toast-icon" />
      <span className="toast-message">{toast.message}</span>
    </div>
  );
}

export function ToastStack({ toasts, onClose }: { toasts: Toast[]; onClose: (id: number) => void }) {
  return (
    <div className="toast-stack" aria-live="polite">
      {toasts.map((toast) => (
        <ToastItem key={toast.id} toast={toast} onClose={onClose} />
      ))}
    </div>
  );
}
