import './sections.css';

/** An on/off switch; `label` is its accessible name. */
export function Switch({ label, on, onToggle }: { label: string; on: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={on ? 'switch on' : 'switch'}
      onClick={onToggle}
    >
      <span className="switch-knob" />
    </button>
  );
}
