import { useEffect, useId, useRef, useState, type FormEvent } from 'react';
import { ListPlus, X } from 'lucide-react';
import { ModalOverlay } from './ModalOverlay';

export const PLAYLIST_NAME_MAX = 100;

interface Props {
  open: boolean;
  onClose: () => void;
  onCreate: (name: string) => void;
}

export function CreatePlaylistModal({ open, onClose, onCreate }: Props) {
  const [name, setName] = useState('');
  const input = useRef<HTMLInputElement>(null);
  const titleId = useId();

  // Each opening starts empty; the focus follows once the dialog is drawn.
  useEffect(() => {
    if (!open) return;
    setName('');
    const timer = window.setTimeout(() => input.current?.focus(), 50);
    return () => window.clearTimeout(timer);
  }, [open]);

  if (!open) return null;

  const trimmed = name.trim();
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (trimmed === '') return;
    onCreate(trimmed);
    onClose();
  };

  return (
    <ModalOverlay onDismiss={onClose}>
      <div className="modal modal-narrow" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <button type="button" className="modal-close icon-button" aria-label="Close" onClick={onClose}>
          <X size={18} aria-hidden="true" />
        </button>
        <form onSubmit={submit}>
          <div className="modal-header">
            <span className="modal-header-icon" aria-hidden="true">
              <ListPlus size={22} />
            </span>
            <h2 id={titleId}>Create Playlist</h2>
          </div>
          <input
            ref={input}
            className="text-input"
            type="text"
            placeholder="My awesome playlist..."
            maxLength={PLAYLIST_NAME_MAX}
            value={name}
            onChange={(event) => setName(event.target.value.slice(0, PLAYLIST_NAME_MAX))}
            aria-label="Playlist name"
          />
          <div className="modal-actions">
            <button type="button" className="btn btn-secondary" onClick={onClose}>
              Cancel
            </button>
            <button type="submit" className="btn btn-primary" disabled={trimmed === ''}>
              Create
            </button>
          </div>
        </form>
      </div>
    </ModalOverlay>
  );
}
