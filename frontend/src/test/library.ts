// Album and artist records for page tests.
import type { Album, Artist } from '../bridge/types';

export function makeAlbum(id: number, overrides: Partial<Album> = {}): Album {
  return {
    id,
    name: `Album ${id}`,
    album_artist: `Artist ${id}`,
    year: 2000 + id,
    art_path: null,
    art_source: 'folder',
    art_cache_path: `/cache/${id}_300.jpg`,
    art_hash: `hash-${id}`,
    art_cache_name: `${id}_300.jpg`,
    ...overrides,
  };
}

export function makeArtist(id: number, overrides: Partial<Artist> = {}): Artist {
  return {
    id,
    name: `Artist ${id}`,
    mbid: null,
    image_source: null,
    image_cache_path: null,
    image_cache_name: `artist_${id}.jpg`,
    ...overrides,
  };
}
