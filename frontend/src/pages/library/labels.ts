// The texts of the library's album and artist lines.
import type { Album, Artist } from '../../bridge/types';

/** "12 tracks"; the plural word always, as the page has always written it ("1 tracks"). */
export function tracksText(count: number): string {
  return `${count} tracks`;
}

/** The album artist, then " · " and the year when it is set and not 0. */
export function albumLine(album: Pick<Album, 'album_artist' | 'year'>): string {
  return album.year ? `${album.album_artist} · ${album.year}` : album.album_artist;
}

/** The album view's line: the card's line and the number of tracks. */
export function albumViewLine(album: Pick<Album, 'album_artist' | 'year'>, trackCount: number): string {
  return `${albumLine(album)} · ${tracksText(trackCount)}`;
}

/** Whether "Remove" is offered for an album's art. */
export function albumHasArt(album: Pick<Album, 'art_source'>): boolean {
  return album.art_source !== 'none';
}

/** Whether "Remove" is offered for an artist's image. */
export function artistHasImage(artist: Pick<Artist, 'image_source'>): boolean {
  return !!artist.image_source && artist.image_source !== 'none';
}
