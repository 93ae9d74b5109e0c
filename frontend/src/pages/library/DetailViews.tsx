// The library's album view and artist view: a picture, the type word, the
// name, a line of figures, the art actions and the tracks.
import type { ReactNode } from 'react';
import { ArrowLeft, ImagePlus, RefreshCw, Trash2, type LucideIcon } from 'lucide-react';
import type { Album, Artist, Track } from '../../bridge/types';
import { AlbumArt } from '../../art/AlbumArt';
import { ArtistImage } from '../../art/ArtistImage';
import { TrackList } from '../../tracks/TrackList';
import { albumHasArt, artistHasImage, tracksText } from './labels';
import { AlbumLine } from '../../text/AlbumLine';
import '../cards.css';

interface DetailProps {
  art: ReactNode;
  type: 'Album' | 'Artist';
  name: string;
  line: ReactNode;
  busy: boolean;
  /** The art buttons (DetailAction). */
  actions: ReactNode;
  tracks: Track[];
  showAlbum: boolean;
  onBack: () => void;
}

// What both views show: the way back, the header and the tracks.
function Detail({ art, type, name, line, busy, actions, tracks, showAlbum, onBack }: DetailProps) {
  return (
    <div className="detail-view">
      <button type="button" className="back-link" onClick={onBack}>
        <ArrowLeft size={16} aria-hidden="true" />
        Back to Library
      </button>
      <header className="detail-header">
        {art}
        <div className="detail-info">
          <span className="detail-type">{type}</span>
          <h1 className="detail-title" dir="auto">
            {name}
          </h1>
          <p className="detail-line">{line}</p>
          <div className="detail-actions" aria-busy={busy || undefined}>
            {actions}
          </div>
        </div>
      </header>
      <TrackList tracks={tracks} showAlbum={showAlbum} label={name} />
    </div>
  );
}

interface DetailActionProps {
  icon: LucideIcon;
  title: string;
  label: string;
  busy: boolean;
  onClick: () => void;
}

function DetailAction({ icon: Icon, title, label, busy, onClick }: DetailActionProps) {
  return (
    <button type="button" className="btn btn-secondary btn-small" title={title} disabled={busy} onClick={onClick}>
      <Icon size={15} aria-hidden="true" />
      {label}
    </button>
  );
}

export interface AlbumViewProps {
  album: Album;
  tracks: Track[];
  busy: boolean;
  onBack: () => void;
  onRescan: () => void;
  onChange: () => void;
  onRemove: () => void;
}

export function AlbumView({ album, tracks, busy, onBack, onRescan, onChange, onRemove }: AlbumViewProps) {
  return (
    <Detail
      art={
        <AlbumArt
          artName={album.art_cache_name}
          artSource={album.art_source}
          version={album.art_hash}
          className="detail-art"
          iconSize={64}
        />
      }
      type="Album"
      name={album.name}
      line={
        <>
          <AlbumLine album={album} /> · {tracksText(tracks.length)}
        </>
      }
      busy={busy}
      actions={
        <>
          <DetailAction icon={RefreshCw} title="Rescan Art" label="Rescan" busy={busy} onClick={onRescan} />
          <DetailAction icon={ImagePlus} title="Change Art" label="Change" busy={busy} onClick={onChange} />
          {albumHasArt(album) && (
            <DetailAction icon={Trash2} title="Remove Art" label="Remove" busy={busy} onClick={onRemove} />
          )}
        </>
      }
      tracks={tracks}
      showAlbum={false}
      onBack={onBack}
    />
  );
}

export interface ArtistViewProps {
  artist: Artist;
  tracks: Track[];
  version: number;
  busy: boolean;
  onBack: () => void;
  onChange: () => void;
  onRemove: () => void;
}

export function ArtistView({ artist, tracks, version, busy, onBack, onChange, onRemove }: ArtistViewProps) {
  return (
    <Detail
      art={
        <ArtistImage
          imageName={artist.image_cache_name}
          imageSource={artist.image_source}
          version={version}
          className="detail-art"
          iconSize={64}
        />
      }
      type="Artist"
      name={artist.name}
      line={tracksText(tracks.length)}
      busy={busy}
      actions={
        <>
          <DetailAction icon={ImagePlus} title="Change Image" label="Change Image" busy={busy} onClick={onChange} />
          {artistHasImage(artist) && (
            <DetailAction icon={Trash2} title="Remove Image" label="Remove" busy={busy} onClick={onRemove} />
          )}
        </>
      }
      tracks={tracks}
      showAlbum
      onBack={onBack}
    />
  );
}
