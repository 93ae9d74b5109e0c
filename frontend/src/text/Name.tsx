// Names and titles from the user's library shown in the page. A name may be
// written in any direction: set apart from the text around it, an Arabic
// artist never pulls " · 1971" to its other side. Text cut with an ellipsis
// keeps its whole text: on hover (title) and in the page, where screen
// readers read it.
import type { AriaRole, ReactNode } from 'react';

/** A name inside a line of other text, with its own direction. */
export function Name({ children }: { children: ReactNode }) {
  return <bdi>{children}</bdi>;
}

export interface TruncatedProps {
  /** The whole text: shown, cut to the width when it is too long. */
  text: string | null | undefined;
  className?: string;
  as?: 'span' | 'div' | 'code';
  id?: string;
  role?: AriaRole;
  'aria-hidden'?: boolean;
  /** What stands in the line instead of `text` (parts of it isolated); `text` is still the hover text. */
  children?: ReactNode;
}

/**
 * One line that may be cut with an ellipsis. A single name takes its own
 * direction (so an Arabic title is cut at its end, not its start); a line
 * made of parts keeps the page's direction and isolates its names itself.
 */
export function Truncated({ text, className, as: Tag = 'span', id, role, children, ...rest }: TruncatedProps) {
  const whole = text ?? '';
  return (
    <Tag
      className={className ? `${className} truncate` : 'truncate'}
      dir={children === undefined ? 'auto' : undefined}
      title={whole === '' ? undefined : whole}
      id={id}
      role={role}
      aria-hidden={rest['aria-hidden']}
    >
      {children ?? whole}
    </Tag>
  );
}
