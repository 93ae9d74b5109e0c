// The library's start page: the counts, the recently added tracks, the albums
// and the artists, with an album view and an artist view that carry the
// manual art actions. Everything comes from the data cache: what the page
// showed last shows at once, and the fresh answers replace it as they come.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { Link, useLocation } from 'react-router-dom';
import { Disc3, ListMusic, Music, Settings, Users } from 'lucide-react';
import { bridge } from '../bridge/bridge';
import type { Album, Artist, LibraryStats, Track } from '../bridge/types';
import { TrackList } from '../tracks/TrackList';
import { AlbumCard, ArtistCard, CardGrid, StatCard } from './library/LibraryCards';
import { AlbumView, ArtistView } from './library/DetailViews';
import { LIBRARY_KEYS, useBridgeFetch, useBridgeQuery, usePeekData } from '../data/queries';

export const RECENTLY_ADDED_LIMIT = 20;

/** The album or artist whose view was asked for last. */
type Opened = { kind: 'album'; album: Album } | { kind: 'artist'; artist: Artist };

const tracksKey = (opened: Opened) =>
  opened.kind === 'album'
    ? LIBRARY_KEYS.albumTracks(opened.album.name, opened.album.album_artist)
    : LIBRARY_KEYS.artistTracks(opened.artist.name);

const loadTracks = (opened: Opened): Promise<Track[]> =>
  opened.kind === 'album'
    ? bridge.getAlbumTracks(opened.album.name, opened.album.album_artist)
    : bridge.getArtistTracks(opened.artist.name);

// The tracks query's key while nothing is open (it asks for nothing then).
const NOTHING_OPEN = ['library', 'nothing-open'] as const;

const NO_STATS: LibraryStats = {
  total_tracks: 0,
  total_artists: 0,
  total_albums: 0,
  total_playlists: 0,
  total_folders: 0,
};

const NO_TRACKS: Track[] = [];
const NO_ALBUMS: Album[] = [];
const NO_ARTISTS: Artist[] = [];

const mainContent = () => document.querySelector<HTMLElement>('.main-content');

// Sets the main region's scroll when the view around it is drawn. Placed
// before the view's grids and lists, it runs before they measure which of
// their cards or rows are in sight, so the first frame already shows the
// right ones.
function ScrollMainOnShow({ to }: { to: () => number | null }) {
  const target = useRef(to);
  useLayoutEffect(() => {
    const top = target.current();
    const main = mainContent();
    if (main && top !== null) main.scrollTop = top;
  }, []);
  return null;
}

const TOP = () => 0;

export function LibraryPage() {
  useEffect(() => {
    // Not awaited: the port only has to be known by the time pictures draw.
    void bridge.loadAudioServerPort().catch(() => null);
  }, []);
  // Four loads at once; a failed one leaves its part as it was.
  const statsQuery = useBridgeQuery(LIBRARY_KEYS.stats, () => bridge.getLibraryStats());
  const recentQuery = useBridgeQuery(LIBRARY_KEYS.recent(RECENTLY_ADDED_LIMIT), () =>
    bridge.getRecentlyAdded(RECENTLY_ADDED_LIMIT),
  );
  const albumsQuery = useBridgeQuery(LIBRARY_KEYS.albums, () => bridge.getAlbumList());
  const artistsQuery = useBridgeQuery(LIBRARY_KEYS.artists, () => bridge.getArtistList());
  const fetchData = useBridgeFetch();
  const peekData = usePeekData();
  const stats = statsQuery.data ?? NO_STATS;
  const statsSettled = !statsQuery.isPending;
  const recent = recentQuery.data ?? NO_TRACKS;
  const albums = albumsQuery.data ?? NO_ALBUMS;
  const artists = artistsQuery.data ?? NO_ARTISTS;

  // The album or artist chosen last. Its view shows once its tracks are
  // known: at once when they were loaded before (the fresh answer then
  // replaces them), otherwise when they come; the home view until then. Its
  // tracks load again whenever the library changes.
  const [opened, setOpened] = useState<Opened | null>(null);
  const tracksQuery = useBridgeQuery<Track[]>(
    opened ? tracksKey(opened) : NOTHING_OPEN,
    () => (opened ? loadTracks(opened) : Promise.resolve(NO_TRACKS)),
    { enabled: opened !== null },
  );
  const tracks = opened ? tracksQuery.data : undefined;
  // An artist's image keeps its address when replaced: each action bumps its version, so a new element loads it.
  const [artistVersions, setArtistVersions] = useState<Record<number, number>>({});
  const [busy, setBusy] = useState(false);
  // Where the home view was scrolled when an album or artist was opened
  // from it; going back returns there.
  const homeScroll = useRef<number | null>(null);
  const takeHomeScroll = useCallback(() => {
    const top = homeScroll.current;
    homeScroll.current = null;
    return top;
  }, []);

  // Each opening asks for the tracks afresh, also of the one opened last. A
  // first load that fails leaves the home view, and nothing waits to open.
  const open = useCallback(
    (next: Opened) => {
      homeScroll.current = mainContent()?.scrollTop ?? 0;
      setOpened(next);
      const key = tracksKey(next);
      fetchData(key, () => loadTracks(next)).catch(() => {
        if (peekData(key) === undefined) setOpened((current) => (current === next ? null : current));
      });
    },
    [fetchData, peekData],
  );
  const openAlbumView = useCallback((album: Album) => open({ kind: 'album', album }), [open]);
  const openArtistView = useCallback((artist: Artist) => open({ kind: 'artist', artist }), [open]);

  // A track list still on its way opens nothing now.
  const backHome = useCallback(() => setOpened(null), []);

  // "Library" in the sidebar while an album or artist is open leads home, as the link says.
  const { key: locationKey } = useLocation();
  const firstLocationKey = useRef(locationKey);
  useEffect(() => {
    if (locationKey !== firstLocationKey.current) backHome();
  }, [locationKey, backHome]);

  // Runs one art action: the command, then the fresh list. Any failure ends it
  // silently and changes nothing; a cancelled picker ends it before any command.
  const runArtAction = useCallback(
    async (action: () => Promise<boolean>) => {
      if (busy) return;
      setBusy(true);
      try {
        await action();
      } catch {
        // silent by design: the view keeps what it showed
      } finally {
        setBusy(false);
      }
    },
    [busy],
  );

  // The command has marked the list stale and its load is on its way: the
  // buttons wait for it, and the open view then shows the fresh entry.
  const freshAlbums = () => fetchData(LIBRARY_KEYS.albums, () => bridge.getAlbumList());
  const freshArtists = async (artistId: number) => {
    await fetchData(LIBRARY_KEYS.artists, () => bridge.getArtistList());
    setArtistVersions((versions) => ({ ...versions, [artistId]: (versions[artistId] ?? 0) + 1 }));
  };

  // The open album or artist as the latest list has it.
  const album =
    opened?.kind === 'album' ? (albums.find((entry) => entry.id === opened.album.id) ?? opened.album) : undefined;
  const artist =
    opened?.kind === 'artist' ? (artists.find((entry) => entry.id === opened.artist.id) ?? opened.artist) : undefined;

  const rescanAlbum = () =>
    album &&
    runArtAction(async () => {
      await bridge.rescanAlbumArt(album.id);
      await freshAlbums();
      return true;
    });
  const changeAlbum = () =>
    album &&
    runArtAction(async () => {
      const path = await bridge.pickImage();
      if (!path) return false;
      await bridge.setAlbumArtManual(album.id, path);
      await freshAlbums();
      return true;
    });
  const removeAlbum = () =>
    album &&
    runArtAction(async () => {
      await bridge.removeAlbumArt(album.id);
      await freshAlbums();
      return true;
    });

  const changeArtist = () =>
    artist &&
    runArtAction(async () => {
      const path = await bridge.pickImage();
      if (!path) return false;
      await bridge.setArtistImageManual(artist.id, path);
      await freshArtists(artist.id);
      return true;
    });
  const removeArtist = () =>
    artist &&
    runArtAction(async () => {
      await bridge.removeArtistImage(artist.id);
      await freshArtists(artist.id);
      return true;
    });

  if (opened && tracks !== undefined) {
    const shown = opened.kind === 'album' ? `album:${opened.album.id}` : `artist:${opened.artist.id}`;
    return (
      <div className="page library-page">
        {/* An album or artist opens at its top. */}
        <ScrollMainOnShow key={shown} to={TOP} />
        {album ? (
          <AlbumView
            album={album}
            tracks={tracks}
            busy={busy}
            onBack={backHome}
            onRescan={() => void rescanAlbum()}
            onChange={() => void changeAlbum()}
            onRemove={() => void removeAlbum()}
          />
        ) : artist ? (
          <ArtistView
            artist={artist}
            tracks={tracks}
            version={artistVersions[artist.id] ?? 0}
            busy={busy}
            onBack={backHome}
            onChange={() => void changeArtist()}
            onRemove={() => void removeArtist()}
          />
        ) : null}
      </div>
    );
  }

  return (
    <div className="page library-page">
      <ScrollMainOnShow key="home" to={takeHomeScroll} />
      <header className="page-header">
        <h1 className="page-title">Your Library</h1>
        <p className="page-subtitle">Browse your music collection</p>
      </header>

      <div className="stat-grid" aria-label="Library counts" role="group">
        <StatCard icon={<Music size={20} />} value={stats.total_tracks} label="Tracks" />
        <StatCard icon={<Users size={20} />} value={stats.total_artists} label="Artists" />
        <StatCard icon={<Disc3 size={20} />} value={stats.total_albums} label="Albums" />
        <StatCard icon={<ListMusic size={20} />} value={stats.total_playlists} label="Playlists" />
      </div>

      {recent.length > 0 && (
        <LibrarySection id="recently-added-heading" title="Recently Added">
          <TrackList tracks={recent} showAlbum label="Recently Added" />
        </LibrarySection>
      )}

      {albums.length > 0 && (
        <LibrarySection id="albums-heading" title="Albums">
          <CardGrid
            name="library-albums"
            items={albums}
            renderCard={(entry) => <AlbumCard key={entry.id} album={entry} onOpen={openAlbumView} />}
          />
        </LibrarySection>
      )}

      {artists.length > 0 && (
        <LibrarySection id="artists-heading" title="Artists">
          <CardGrid
            name="library-artists"
            items={artists}
            renderCard={(entry) => (
              <ArtistCard
                key={entry.id}
                artist={entry}
                version={artistVersions[entry.id] ?? 0}
                onOpen={openArtistView}
              />
            )}
          />
        </LibrarySection>
      )}

      {statsSettled && stats.total_tracks === 0 && (
        <div className="empty-state">
          <Music size={48} strokeWidth={1.5} aria-hidden="true" />
          <h2>Your library is empty</h2>
          <p>Add music folders in Settings and scan your library to see your collection here.</p>
          <Link to="/settings" className="btn btn-primary">
            <Settings size={16} aria-hidden="true" />
            Go to Settings
          </Link>
        </div>
      )}
    </div>
  );
}

// A titled part of the library's home view.
function LibrarySection({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section className="page-section" aria-labelledby={id}>
      <h2 className="section-title" id={id}>
        {title}
      </h2>
      {children}
    </section>
  );
}
