// The parts that the pickers (the DAP preset picker, the add-tracks picker)
// share: the dialog over a dimmed overlay that Escape or a click beside it
// closes (ModalOverlay), the header with its title and close button, and the search field.
import type { ReactNode, RefObject } from 'react';
import { Loader2, Search, X } from 'lucide-react';
import { ModalOverlay } from '../shell/ModalOverlay';
import './Picker.css';

export interface PickerDialogProps {
  /** Extra class names of the dialog box, after "modal picker". */
  className?: string;
  /** The id of the heading that names the dialog. */
  titleId: string;
  onClose: () => void;
  children: ReactNode;
}

export function PickerDialog({ className, titleId, onClose, children }: PickerDialogProps) {
  return (
    <ModalOverlay onDismiss={onClose}>
      <div
        className={className ? `modal picker ${className}` : 'modal picker'}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
      >
        {children}
      </div>
    </ModalOverlay>
  );
}

export function PickerHeader({ titleId, title, onClose }: { titleId: string; title: string; onClose: () => void }) {
  return (
    <div className="picker-header">
      <h2 id={titleId}>{title}</h2>
      <button type="button" className="icon-button" aria-label="Close" onClick={onClose}>
        <X size={18} aria-hidden="true" />
      </button>
    </div>
  );
}

export interface PickerSearchProps {
  inputRef: RefObject<HTMLInputElement | null>;
  /** The field's accessible name; its placeholder is this text and "...". */
  label: string;
  value: string;
  onChange: (value: string) => void;
  type?: 'search' | 'text';
  /** Shows a spinner at the field's end. */
  loading?: boolean;
}

export function PickerSearch({ inputRef, label, value, onChange, type = 'text', loading = false }: PickerSearchProps) {
  return (
    <div className="picker-search">
      <Search size={16} className="picker-search-icon" aria-hidden="true" />
      <input
        ref={inputRef}
        className="text-input"
        type={type}
        placeholder={`${label}...`}
        aria-label={label}
        value={value}
        onChange={(event) => onChange(event.target.value)}
      />
      {loading && <Loader2 size={16} className="spin picker-loading" aria-hidden="true" />}
    </div>
  );
}
