// The home view's pieces: count cards, album cards, artist cards, and the
// grid that draws only the cards near the visible part of a large library.
import { memo, useRef, type ReactNode } from 'react';
import { Play } from 'lucide-react';
import type { Album, Artist } from '../../bridge/types';
import { AlbumArt } from '../../art/AlbumArt';
import { ArtistImage } from '../../art/ArtistImage';
import { useGridWindow, type GridShape } from '../../tracks/useRowWindow';
import { albumLine } from './labels';
import { AlbumLine } from '../../text/AlbumLine';
import { Truncated } from '../../text/Name';
import '../cards.css';
import './library.css';

/** The shape of `.card-grid` (auto-fill columns of at least 170 px, 20 px gaps). */
export const CARD_GRID: GridShape = { minColumnWidth: 170, gap: 20, estimatedCardHeight: 250 };

export interface CardGridProps<T> {
  /** Names the grid, so it keeps its measured card height when drawn again. */
  name: string;
  items: T[];
  renderCard: (item: T) => ReactNode;
}

// A grid of equal cards; a large one draws the rows near the visible part
// and keeps the space of the others, so the page scrolls as if all were there.
export function CardGrid<T>({ name, items, renderCard }: CardGridProps<T>) {
  const grid = useRef<HTMLDivElement>(null);
  const range = useGridWindow(grid, name, items.length, CARD_GRID);
  const shown = range ? items.slice(range.start, range.end) : items;
  return (
    <div
      ref={grid}
      className="card-grid"
      style={range ? { paddingTop: range.padTop, paddingBottom: range.padBottom } : undefined}
    >
      {shown.map(renderCard)}
    </div>
  );
}

export function StatCard({ icon, value, label }: { icon: ReactNode; value: number; label: string }) {
  return (
    <div className="stat-card">
      <span className="stat-icon" aria-hidden="true">
        {icon}
      </span>
      <div>
        <div className="stat-value">{value.toLocaleString('en-US')}</div>
        <div className="stat-label">{label}</div>
      </div>
    </div>
  );
}

export const AlbumCard = memo(function AlbumCard({ album, onOpen }: { album: Album; onOpen: (album: Album) => void }) {
  return (
    <button type="button" className="media-card album-card" onClick={() => onOpen(album)} title={album.name}>
      <div className="media-card-art">
        <AlbumArt artName={album.art_cache_name} artSource={album.art_source} version={album.art_hash} />
        <span className="play-badge" aria-hidden="true">
          <Play size={18} fill="currentColor" />
        </span>
      </div>
      <Truncated className="media-card-title" text={album.name} />
      <Truncated className="media-card-subtitle" text={albumLine(album)}>
        <AlbumLine album={album} />
      </Truncated>
    </button>
  );
});

export const ArtistCard = memo(function ArtistCard({
  artist,
  version,
  onOpen,
}: {
  artist: Artist;
  version: number;
  onOpen: (artist: Artist) => void;
}) {
  return (
    <button type="button" className="media-card artist-card" onClick={() => onOpen(artist)} title={artist.name}>
      <div className="media-card-art">
        <ArtistImage imageName={artist.image_cache_name} imageSource={artist.image_source} version={version} />
      </div>
      <Truncated className="media-card-title" text={artist.name} />
      <span className="media-card-subtitle">Artist</span>
    </button>
  );
});
