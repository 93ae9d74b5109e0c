// A progress bar: a fill from 0 to 100 percent, or, with no value, a bar that
// runs to and fro while the end is unknown.
import './ProgressBar.css';

export interface ProgressBarProps {
  /** The bar's accessible name. */
  label: string;
  /** Percent done, 0 to 100; undefined while unknown. */
  value?: number;
  className?: string;
}

export function ProgressBar({ label, value, className }: ProgressBarProps) {
  const classes = ['progress-bar', value === undefined && 'indeterminate', className].filter(Boolean).join(' ');
  if (value === undefined) return <div className={classes} role="progressbar" aria-label={label} />;
  return (
    <div
      className={classes}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={value}
    >
      <div className="progress-bar-fill" style={{ width: `${value}%` }} />
    </div>
  );
}
