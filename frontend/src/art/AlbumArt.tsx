// Album art from the media server's cache, or a placeholder disc. A picture
// that fails to load keeps the placeholder for the life of its element; a new
// `version` (the album's art_hash) makes a new element, so replaced art shows
// at once and a fresh load is tried.
import { useState } from 'react';
import { Disc3 } from 'lucide-react';
import { usePictureUrl } from './usePictureUrl';
import './pictures.css';

export interface AlbumArtProps {
  /** The album's art_cache_name; null (no album) shows the placeholder. */
  artName: string | null;
  /** The album's art_source; "none" shows the placeholder and requests nothing. */
  artSource: string;
  className?: string;
  /** Size of the placeholder's disc icon. */
  iconSize?: number;
  /** Changes when the album's art is replaced (its art_hash). */
  version?: string | number | null;
}

export function AlbumArt(props: AlbumArtProps) {
  return <AlbumArtElement key={`${props.artName ?? ''}:${props.version ?? ''}`} {...props} />;
}

function AlbumArtElement({ artName, artSource, className, iconSize = 40 }: AlbumArtProps) {
  const [failed, setFailed] = useState(false);
  const url = usePictureUrl(artSource !== 'none' && !failed ? artName : null);
  const classes = `picture album-art${className ? ` ${className}` : ''}`;
  if (url === null) {
    return (
      <div className={`${classes} picture-placeholder`} data-testid="album-art-placeholder">
        <Disc3 size={iconSize} strokeWidth={1.5} aria-hidden="true" />
      </div>
    );
  }
  return (
    <div className={classes}>
      <img src={url} alt="Album art" loading="lazy" decoding="async" onError={() => setFailed(true)} />
    </div>
  );
}
