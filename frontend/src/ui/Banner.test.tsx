import { render, screen } from '@testing-library/react';
import { XCircle } from 'lucide-react';
import { describe, expect, it } from 'vitest';
import { Banner, type BannerRole, type BannerTone } from './Banner';

describe('Banner', () => {
  // Screen readers interrupt for an error and read a success when it shows;
  // information and warnings are read in their place.
  it.each<[BannerTone, BannerRole]>([
    ['error', 'alert'],
    ['success', 'status'],
    ['info', 'note'],
    ['warning', 'note'],
  ])('tone %s: the role %s, its classes, an icon and the text as text', (tone, role) => {
    render(<Banner tone={tone}>{'Saved "<b>A</b>"'}</Banner>);
    const banner = screen.getByRole(role);
    expect(banner.className).toBe(`banner banner-${tone}`);
    expect(banner.textContent).toBe('Saved "<b>A</b>"');
    expect(banner.querySelector('b')).toBeNull();
    expect(banner.querySelectorAll('svg[aria-hidden="true"]')).toHaveLength(1);
  });

  it("keeps the view's classes and takes a role and an icon in place of the tone's", () => {
    render(
      <>
        <Banner tone="error" role="status" icon={null} className="sync-progress-error">
          The player was removed
        </Banner>
        <Banner tone="error" icon={XCircle} className="settings-banner settings-banner-error">
          Delete failed
        </Banner>
      </>,
    );
    const quiet = screen.getByRole('status');
    expect(quiet.className).toBe('banner banner-error sync-progress-error');
    expect(quiet.querySelector('svg')).toBeNull();
    expect(quiet.textContent).toBe('The player was removed');
    const loud = screen.getByRole('alert');
    expect(loud.className).toBe('banner banner-error settings-banner settings-banner-error');
    expect(loud.querySelector('svg')?.getAttribute('class')).toContain('lucide-circle-x');
  });
});
