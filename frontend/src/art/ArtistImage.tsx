// An artist's image from the media server's cache, or a placeholder. A
// picture that fails to load keeps the placeholder for the life of its
// element; the page bumps `version` after an image action so the new image
// gets a new element and shows at once.
import { useState } from 'react';
import { Users } from 'lucide-react';
import { usePictureUrl } from './usePictureUrl';
import './pictures.css';

export interface ArtistImageProps {
  /** The artist's image_cache_name. */
  imageName: string;
  /** The artist's image_source; null, "" or "none" show the placeholder and request nothing. */
  imageSource: string | null;
  className?: string;
  iconSize?: number;
  /** Changes after the artist's image was set or removed. */
  version?: string | number | null;
}

export function ArtistImage(props: ArtistImageProps) {
  return <ArtistImageElement key={`${props.imageName}:${props.version ?? ''}`} {...props} />;
}

function ArtistImageElement({ imageName, imageSource, className, iconSize = 40 }: ArtistImageProps) {
  const [failed, setFailed] = useState(false);
  const hasImage = !!imageSource && imageSource !== 'none';
  const url = usePictureUrl(hasImage && !failed ? imageName : null);
  const classes = `picture artist-image${className ? ` ${className}` : ''}`;
  if (url === null) {
    return (
      <div className={`${classes} picture-placeholder`} data-testid="artist-image-placeholder">
        <Users size={iconSize} strokeWidth={1.5} aria-hidden="true" />
      </div>
    );
  }
  return (
    <div className={classes}>
      <img src={url} alt="Artist" loading="lazy" decoding="async" onError={() => setFailed(true)} />
    </div>
  );
}
