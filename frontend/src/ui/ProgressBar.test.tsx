import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ProgressBar } from './ProgressBar';

const fill = (bar: HTMLElement) => bar.querySelector<HTMLElement>('.progress-bar-fill');

describe('ProgressBar', () => {
  it.each([0, 37, 100])('at %i%% says so to a screen reader and fills that much', (value) => {
    render(<ProgressBar label="Sync progress" value={value} className="sync-progress-bar" />);
    const bar = screen.getByRole('progressbar', { name: 'Sync progress' });
    expect(bar.className).toBe('progress-bar sync-progress-bar');
    expect([
      bar.getAttribute('aria-valuemin'),
      bar.getAttribute('aria-valuemax'),
      bar.getAttribute('aria-valuenow'),
    ]).toEqual(['0', '100', String(value)]);
    expect(fill(bar)?.style.width).toBe(`${value}%`);
  });

  it('with no value runs to and fro, and claims no figure', () => {
    render(<ProgressBar label="Scanning" />);
    const bar = screen.getByRole('progressbar', { name: 'Scanning' });
    expect(bar.className).toBe('progress-bar indeterminate');
    expect(bar.hasAttribute('aria-valuenow')).toBe(false);
    expect(fill(bar)).toBeNull();
  });
});
