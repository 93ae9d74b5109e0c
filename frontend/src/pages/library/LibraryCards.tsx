// The home view's pieces: count cards, album cards and artist cards.
import { memo, type ReactNode } from 'react';
import { Play } from 'lucide-react';
import type { Album, Artist } from '../../bridge/types';
import { AlbumArt } from '../../art/AlbumArt';
import { ArtistImage } from '../../art/ArtistImage';
import { albumLine } from './labels';
import { Name, Truncated } from '../../text/Name';

/** The album artist (in its own direction), then " · " and the year when set. */
export function AlbumLine({ album }: { album: Pick<Album, 'album_artist' | 'year'> }) {
  return (
    <>
      <Name>{album.album_artist}</Name>
      {album.year ? ` · ${album.year}` : null}
    </>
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
        <AlbumArt albumId={album.id} artSource={album.art_source} version={album.art_hash} />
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
        <ArtistImage artistId={artist.id} imageSource={artist.image_source} version={version} />
      </div>
      <Truncated className="media-card-title" text={artist.name} />
      <span className="media-card-subtitle">Artist</span>
    </button>
  );
});
