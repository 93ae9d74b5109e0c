// The library's album view and artist view: a picture, the type word, the
// name, a line of figures, the art actions and the tracks.
import { ArrowLeft, ImagePlus, RefreshCw, Trash2 } from 'lucide-react';
import type { Album, Artist, Track } from '../../bridge/types';
import { AlbumArt } from '../../art/AlbumArt';
import { ArtistImage } from '../../art/ArtistImage';
import type { ToastFn } from '../../shell/ShellContext';
import { TrackList } from '../../tracks/TrackList';
import { albumHasArt, albumViewLine, artistHasImage, tracksText } from './labels';

function BackToLibrary({ onBack }: { onBack: () => void }) {
  return (
    <button type="button" className="back-link" onClick={onBack}>
      <ArrowLeft size={16} aria-hidden="true" />
      Back to Library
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
  onToast: ToastFn;
}

export function AlbumView({ album, tracks, busy, onBack, onRescan, onChange, onRemove, onToast }: AlbumViewProps) {
  return (
    <div className="detail-view">
      <BackToLibrary onBack={onBack} />
      <header className="detail-header">
        <AlbumArt albumId={album.id} artSource={album.art_source} version={album.art_hash} className="detail-art" iconSize={64} />
        <div className="detail-info">
          <span className="detail-type">Album</span>
          <h1 className="detail-title">{album.name}</h1>
          <p className="detail-line">{albumViewLine(album, tracks.length)}</p>
          <div className="detail-actions" aria-busy={busy || undefined}>
            <button type="button" className="btn btn-secondary btn-small" title="Rescan Art" disabled={busy} onClick={onRescan}>
              <RefreshCw size={15} aria-hidden="true" />
              Rescan
            </button>
            <button type="button" className="btn btn-secondary btn-small" title="Change Art" disabled={busy} onClick={onChange}>
              <ImagePlus size={15} aria-hidden="true" />
              Change
            </button>
            {albumHasArt(album) && (
              <button type="button" className="btn btn-secondary btn-small" title="Remove Art" disabled={busy} onClick={onRemove}>
                <Trash2 size={15} aria-hidden="true" />
                Remove
              </button>
            )}
          </div>
        </div>
      </header>
      <TrackList tracks={tracks} showAlbum={false} onToast={onToast} label={album.name} />
    </div>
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
  onToast: ToastFn;
}

export function ArtistView({ artist, tracks, version, busy, onBack, onChange, onRemove, onToast }: ArtistViewProps) {
  return (
    <div className="detail-view">
      <BackToLibrary onBack={onBack} />
      <header className="detail-header">
        <ArtistImage
          artistId={artist.id}
          imageSource={artist.image_source}
          version={version}
          className="detail-art"
          iconSize={64}
        />
        <div className="detail-info">
          <span className="detail-type">Artist</span>
          <h1 className="detail-title">{artist.name}</h1>
          <p className="detail-line">{tracksText(tracks.length)}</p>
          <div className="detail-actions" aria-busy={busy || undefined}>
            <button type="button" className="btn btn-secondary btn-small" title="Change Image" disabled={busy} onClick={onChange}>
              <ImagePlus size={15} aria-hidden="true" />
              Change Image
            </button>
            {artistHasImage(artist) && (
              <button type="button" className="btn btn-secondary btn-small" title="Remove Image" disabled={busy} onClick={onRemove}>
                <Trash2 size={15} aria-hidden="true" />
                Remove
              </button>
            )}
          </div>
        </div>
      </header>
      <TrackList tracks={tracks} showAlbum onToast={onToast} label={artist.name} />
    </div>
  );
}
