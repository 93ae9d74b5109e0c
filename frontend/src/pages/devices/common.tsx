// Pieces every view of the Devices page draws the same way.
import type { ReactNode } from 'react';
import { ChevronLeft } from 'lucide-react';
import { Banner } from '../../ui/Banner';
import { Section } from '../../ui/Section';

/** The page's one error banner, shared by all its views. */
export function ErrorBanner({ text }: { text: string | null }) {
  if (text === null) return null;
  return (
    <Banner tone="error" className="settings-banner settings-banner-error">
      {text}
    </Banner>
  );
}

export function SuccessBanner({ text }: { text: string | null }) {
  if (text === null) return null;
  return (
    <Banner tone="success" className="settings-banner settings-banner-success">
      {text}
    </Banner>
  );
}

export function BackLink({ label, onClick }: { label: string; onClick: () => void }) {
  return (
    <button type="button" className="back-link" onClick={onClick}>
      <ChevronLeft size={18} aria-hidden="true" />
      {label}
    </button>
  );
}

/** The view's heading; it takes the focus when the page switches views (tabIndex -1 lets it). */
export function PageHeader({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <header className="page-header">
      <h1 className="page-title view-heading" tabIndex={-1}>
        {title}
      </h1>
      {children}
    </header>
  );
}

/** A titled section in the settings style; `actions` sit at the right of its title. */
export function DeviceSection({
  icon,
  title,
  actions,
  children,
}: {
  icon?: ReactNode;
  title: string;
  actions?: ReactNode;
  children: ReactNode;
}) {
  const id = `devices-${title.toLowerCase().replace(/[^a-z0-9]+/g, '-')}`;
  return (
    <Section id={id} icon={icon} title={title} headerClassName="device-section-header" actions={actions}>
      {children}
    </Section>
  );
}
