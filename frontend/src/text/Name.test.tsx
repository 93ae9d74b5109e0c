import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { AlbumCard } from '../pages/library/LibraryCards';
import { makeAlbum } from '../test/library';
import { Name, Truncated } from './Name';

const ARABIC_BAND = 'فرقة النور';

describe('names in any direction', () => {
  it('a cut name takes its own direction and keeps its whole text for hover and screen readers', () => {
    const long = 'A Very Long Title That Only Differs At The End — Part Three';
    render(<Truncated as="div" className="track-title" text={long} />);
    const cell = screen.getByText(long);
    expect(cell.className).toBe('track-title truncate');
    expect(cell.getAttribute('dir')).toBe('auto');
    expect(cell.getAttribute('title')).toBe(long);
    expect(cell.textContent).toBe(long); // cut by the style only, never in the text
  });

  it('an empty or missing text has no hover text', () => {
    const { container } = render(
      <>
        <Truncated text="" />
        <Truncated text={null} />
      </>,
    );
    for (const span of container.querySelectorAll('span')) expect(span.hasAttribute('title')).toBe(false);
  });

  it('a line of parts keeps the page direction and isolates each name', () => {
    const { container } = render(
      <Truncated className="line" text={`${ARABIC_BAND} · 1971`}>
        <Name>{ARABIC_BAND}</Name> · 1971
      </Truncated>,
    );
    const line = container.querySelector('.line') as HTMLElement;
    expect(line.hasAttribute('dir')).toBe(false);
    expect(line.getAttribute('title')).toBe(`${ARABIC_BAND} · 1971`);
    expect(line.querySelector('bdi')?.textContent).toBe(ARABIC_BAND);
    expect(line.textContent).toBe(`${ARABIC_BAND} · 1971`);
  });

  it('an album card isolates a right-to-left artist from the year', () => {
    const album = makeAlbum(1, { name: 'النور', album_artist: ARABIC_BAND, year: 1971 });
    const { container } = render(<AlbumCard album={album} onOpen={() => {}} />);
    const subtitle = container.querySelector('.media-card-subtitle') as HTMLElement;
    expect(subtitle.querySelector('bdi')?.textContent).toBe(ARABIC_BAND);
    expect(subtitle.textContent).toBe(`${ARABIC_BAND} · 1971`);
    const title = container.querySelector('.media-card-title') as HTMLElement;
    expect(title.getAttribute('dir')).toBe('auto');
    expect(title.getAttribute('title')).toBe('النور');
  });
});
