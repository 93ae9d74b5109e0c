// The line under an album's title, shown by the library and the missing-art page.
import type { Album } from '../bridge/types';
import { Name } from './Name';

/** The album artist (in its own direction), then " · " and the year when set. */
export function AlbumLine({ album }: { album: Pick<Album, 'album_artist' | 'year'> }) {
  return (
    <>
      <Name>{album.album_artist}</Name>
      {album.year ? ` · ${album.year}` : null}
    </>
  );
}
