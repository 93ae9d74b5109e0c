// The library's start page: the counts, the recently added tracks, the albums
// and the artists, with an album view and an artist view that carry the
// manual art actions. Everything loads when the page opens, showing what the
// page showed last (if anything) until the answers come.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { Link, useLocation } from 'react-router-dom';
import { Disc3, ListMusic, Music, Settings, Users } from 'lucide-react';
import { bridge } from '../bridge/bridge';
import type { Album, Artist, LibraryStats, Track } from '../bridge/types';
import { TrackList } from '../tracks/TrackList';
import { AlbumCard, ArtistCard, CardGrid, StatCard } from './library/LibraryCards';
import { AlbumView, ArtistView } from './library/DetailViews';
import { LIBRARY_KEYS, useBridgeFetch, useBridgeQuery, usePeekData } from '../data/queries';
import { useAlive, useLatest } from './useAlive';

export const RECENTLY_ADDED_LIMIT = 20;

type View = 'home' | 'album' | 'artist';

interface OpenAlbum {
  album: Album;
  tracks: Track[];
}

interface OpenArtist {
  artist: Artist;
  tracks: Track[];
}

const NO_STATS: LibraryStats = { total_tracks: 0, total_artists: 0, total_albums: 0, total_playlists: 0, total_folders: 0 };

const NO_TRACKS: Track[] = [];
const NO_ALBUMS: Album[] = [];
const NO_ARTISTS: Artist[] = [];

const mainContent = () => document.querySelector('.main-content');

function scrollMainToTop() {
  const main = mainContent();
  if (main) main.scrollTop = 0;
}

export function LibraryPage() {
  const alive = useAlive();
  const opening = useLatest();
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
  const [view, setView] = useState<View>('home');
  const [openAlbum, setOpenAlbum] = useState<OpenAlbum | null>(null);
  const [openArtist, setOpenArtist] = useState<OpenArtist | null>(null);
  // An artist's image keeps its address when replaced: each action bumps its version, so a new element loads it.
  const [artistVersions, setArtistVersions] = useState<Record<number, number>>({});
  const [busy, setBusy] = useState(false);
  // Where the home view was scrolled when an album or artist opened over it;
  // going back returns there.
  const homeScroll = useRef<number | null>(null);
  const viewNow = useRef<View>(view);
  viewNow.current = view;
  const leaveHome = useCallback(() => {
    if (viewNow.current === 'home') homeScroll.current = mainContent()?.scrollTop ?? 0;
  }, []);
  useLayoutEffect(() => {
    if (view !== 'home' || homeScroll.current === null) return;
    const main = mainContent();
    if (main) main.scrollTop = homeScroll.current;
    homeScroll.current = null;
  }, [view]);

  // Opens a track list: at once from the cache when it was opened before
  // (its fresh answer then replaces the tracks shown), otherwise once it
  // arrives. Only the list opened last opens; a failed first load leaves
  // the home view.
  const openTracks = useCallback(
    (key: readonly unknown[], load: () => Promise<Track[]>, show: (tracks: Track[]) => void, refresh: (tracks: Track[]) => void) => {
      const ticket = opening.next();
      const current = () => alive() && opening.isCurrent(ticket);
      const cached = peekData<Track[]>(key);
      if (cached) show(cached);
      fetchData(key, load).then(
        (tracks) => {
          if (!current()) return;
          if (cached) refresh(tracks);
          else show(tracks);
        },
        () => undefined, // the home view (or the cached list) stays
      );
    },
    [alive, opening, peekData, fetchData],
  );

  const openAlbumView = useCallback(
    (album: Album) =>
      openTracks(
        LIBRARY_KEYS.albumTracks(album.name, album.album_artist),
        () => bridge.getAlbumTracks(album.name, album.album_artist),
        (tracks) => {
          leaveHome();
          setOpenAlbum({ album, tracks });
          setView('album');
          scrollMainToTop();
        },
        (tracks) => setOpenAlbum((open) => (open && open.album.id === album.id ? { album: open.album, tracks } : open)),
      ),
    [openTracks, leaveHome],
  );

  const openArtistView = useCallback(
    (artist: Artist) =>
      openTracks(
        LIBRARY_KEYS.artistTracks(artist.name),
        () => bridge.getArtistTracks(artist.name),
        (tracks) => {
          leaveHome();
          setOpenArtist({ artist, tracks });
          setView('artist');
          scrollMainToTop();
        },
        (tracks) => setOpenArtist((open) => (open && open.artist.id === artist.id ? { artist: open.artist, tracks } : open)),
      ),
    [openTracks, leaveHome],
  );

  const backHome = useCallback(() => {
    opening.invalidate(); // a track list still on its way opens nothing now
    setView('home');
  }, [opening]);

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
        if (alive()) setBusy(false);
      }
    },
    [alive, busy],
  );

  // The fresh list after an art action (the action has already marked it
  // stale); the open view takes its entry.
  const refreshAlbums = useCallback(async () => {
    const fresh = await fetchData(LIBRARY_KEYS.albums, () => bridge.getAlbumList());
    if (!alive()) return;
    setOpenAlbum((open) => {
      if (!open) return open;
      const entry = fresh.find((album) => album.id === open.album.id);
      return entry ? { album: entry, tracks: open.tracks } : open;
    });
  }, [alive, fetchData]);

  const refreshArtists = useCallback(
    async (artistId: number, answered: Artist | null) => {
      const fresh = await fetchData(LIBRARY_KEYS.artists, () => bridge.getArtistList());
      if (!alive()) return;
      setOpenArtist((open) => {
        if (!open) return open;
        if (answered && open.artist.id === answered.id) return { artist: answered, tracks: open.tracks };
        const entry = fresh.find((artist) => artist.id === open.artist.id);
        return entry ? { artist: entry, tracks: open.tracks } : open;
      });
      setArtistVersions((versions) => ({ ...versions, [artistId]: (versions[artistId] ?? 0) + 1 }));
    },
    [alive, fetchData],
  );

  const album = openAlbum?.album;
  const rescanAlbum = () =>
    album &&
    runArtAction(async () => {
      await bridge.rescanAlbumArt(album.id);
      await refreshAlbums();
      return true;
    });
  const changeAlbum = () =>
    album &&
    runArtAction(async () => {
      const path = await bridge.pickImage();
      if (!path) return false;
      await bridge.setAlbumArtManual(album.id, path);
      await refreshAlbums();
      return true;
    });
  const removeAlbum = () =>
    album &&
    runArtAction(async () => {
      await bridge.removeAlbumArt(album.id);
      await refreshAlbums();
      return true;
    });

  const artist = openArtist?.artist;
  const changeArtist = () =>
    artist &&
    runArtAction(async () => {
      const path = await bridge.pickImage();
      if (!path) return false;
      const answered = await bridge.setArtistImageManual(artist.id, path);
      await refreshArtists(artist.id, answered ?? null);
      return true;
    });
  const removeArtist = () =>
    artist &&
    runArtAction(async () => {
      await bridge.removeArtistImage(artist.id);
      await refreshArtists(artist.id, null);
      return true;
    });

  const detail =
    view === 'album' && openAlbum ? (
      <AlbumView
        album={openAlbum.album}
        tracks={openAlbum.tracks}
        busy={busy}
        onBack={backHome}
        onRescan={() => void rescanAlbum()}
        onChange={() => void changeAlbum()}
        onRemove={() => void removeAlbum()}
      />
    ) : view === 'artist' && openArtist ? (
      <ArtistView
        artist={openArtist.artist}
        tracks={openArtist.tracks}
        version={artistVersions[openArtist.artist.id] ?? 0}
        busy={busy}
        onBack={backHome}
        onChange={() => void changeArtist()}
        onRemove={() => void removeArtist()}
      />
    ) : null;
  if (detail) return <div className="page library-page">{detail}</div>;

  return (
    <div className="page library-page">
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
              <ArtistCard key={entry.id} artist={entry} version={artistVersions[entry.id] ?? 0} onOpen={openArtistView} />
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
