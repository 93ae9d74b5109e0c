import type { ReactNode } from 'react';
import './sections.css';

interface SectionProps {
  /** The heading's id; the section is labelled by it. */
  id: string;
  icon?: ReactNode;
  title: string;
  /** When given, the heading and the actions share a header of this class. */
  headerClassName?: string;
  actions?: ReactNode;
  children: ReactNode;
}

/** A titled section whose content sits on one card. */
export function Section({ id, icon, title, headerClassName, actions, children }: SectionProps) {
  const heading = (
    <h2 className="settings-section-title" id={id}>
      {icon && <span aria-hidden="true">{icon}</span>}
      {title}
    </h2>
  );
  return (
    <section className="settings-section" aria-labelledby={id}>
      {headerClassName ? (
        <div className={headerClassName}>
          {heading}
          {actions}
        </div>
      ) : (
        heading
      )}
      <div className="settings-card">{children}</div>
    </section>
  );
}
