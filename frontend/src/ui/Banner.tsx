// A line at the top of a view that tells the user how something went: its
// tone sets the colours and the icon, its role how a screen reader says it.
import type { ReactNode } from 'react';
import { AlertCircle, AlertTriangle, CheckCircle2, Info, type LucideIcon } from 'lucide-react';
import './Banner.css';

export type BannerTone = 'info' | 'success' | 'warning' | 'error';

/** "alert" interrupts, "status" is read when it changes, "note" is read in its place. */
export type BannerRole = 'alert' | 'status' | 'note';

const TONES: Record<BannerTone, { icon: LucideIcon; role: BannerRole }> = {
  info: { icon: Info, role: 'note' },
  success: { icon: CheckCircle2, role: 'status' },
  warning: { icon: AlertTriangle, role: 'note' },
  error: { icon: AlertCircle, role: 'alert' },
};

export interface BannerProps {
  tone: BannerTone;
  /** The tone's role unless given. */
  role?: BannerRole;
  /** The tone's icon unless given; null for none. */
  icon?: LucideIcon | null;
  iconSize?: number;
  /** Classes of the view the banner stands in, after the banner's own. */
  className?: string;
  children: ReactNode;
}

export function Banner({ tone, role, icon, iconSize = 18, className, children }: BannerProps) {
  const Icon = icon === undefined ? TONES[tone].icon : icon;
  return (
    <div className={`banner banner-${tone}${className ? ` ${className}` : ''}`} role={role ?? TONES[tone].role}>
      {Icon && <Icon size={iconSize} aria-hidden="true" />}
      <span>{children}</span>
    </div>
  );
}
