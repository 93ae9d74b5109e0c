import { useCallback, useEffect, useRef, useState } from 'react';
import { Link, useLocation } from 'react-router-dom';
import { ImageOff, Library, ListMusic, Plus, Settings, Smartphone, type LucideIcon } from 'lucide-react';
import { bridge } from '../bridge/bridge';
import { listShown, usePlaylists } from '../data/queries';
import { CreatePlaylistModal } from './CreatePlaylistModal';
import { useGuardedNavigate } from './navigation';
import { Truncated } from '../text/Name';
import './Sidebar.css';

const MAIN_LINKS: { path: string; label: string; icon: LucideIcon }[] = [
  { path: '/', label: 'Library', icon: Library },
  { path: '/missing-art', label: 'Missing Art', icon: ImageOff },
  { path: '/playlists', label: 'Playlists', icon: ListMusic },
  { path: '/devices', label: 'Devices', icon: Smartphone },
  { path: '/settings', label: 'Settings', icon: Settings },
];

export function isLinkActive(linkPath: string, currentPath: string): boolean {
  return linkPath === '/' ? currentPath === '/' : currentPath.startsWith(linkPath);
}

/**
 * The playlists load on every change of page, and again whenever a playlist
 * is created, renamed or deleted anywhere (the data layer marks them stale).
 */
export function Sidebar() {
  const { pathname } = useLocation();
  const navigate = useGuardedNavigate();
  const playlistsQuery = usePlaylists();
  const playlists = listShown(playlistsQuery);
  const [creating, setCreating] = useState(false);

  const { refetch } = playlistsQuery;
  const loadedFor = useRef(pathname);
  useEffect(() => {
    if (loadedFor.current === pathname) return; // the first showing loads by itself
    loadedFor.current = pathname;
    void refetch();
  }, [pathname, refetch]);

  const createPlaylist = async (name: string) => {
    try {
      await bridge.createPlaylist(name);
    } catch {
      return; // a failed creation shows nothing
    }
    // Every list of playlists, this one and the Playlists page's, loads again
    // by itself; the Playlists page, open or not, shows its list.
    navigate('/playlists');
  };

  const closeDialog = useCallback(() => setCreating(false), []);

  return (
    <aside className="sidebar">
      <div className="sidebar-header">
        <img src="/logo.png" alt="Solvaret" width={36} height={36} className="sidebar-logo" />
        <h1 className="sidebar-title">Solvaret</h1>
      </div>

      <nav aria-label="Main navigation" className="sidebar-nav">
        {MAIN_LINKS.map(({ path, label, icon: Icon }) => {
          const active = isLinkActive(path, pathname);
          return (
            <Link
              key={path}
              to={path}
              className={active ? 'nav-link active' : 'nav-link'}
              aria-current={active ? 'page' : undefined}
            >
              <Icon size={20} aria-hidden="true" />
              <span>{label}</span>
            </Link>
          );
        })}
      </nav>

      <div className="sidebar-divider" role="separator" />

      <div className="sidebar-section">
        <h2 className="sidebar-section-title">Playlists</h2>
        <button type="button" className="sidebar-create" onClick={() => setCreating(true)}>
          <Plus size={18} aria-hidden="true" />
          <span>Create Playlist</span>
        </button>
        <ul className="sidebar-playlists">
          {playlists.map((playlist) => (
            <li key={playlist.id}>
              <Link to={`/playlists?open=${playlist.id}`} className="sidebar-playlist">
                <ListMusic size={16} aria-hidden="true" />
                <Truncated text={playlist.name} />
              </Link>
            </li>
          ))}
        </ul>
      </div>

      <CreatePlaylistModal open={creating} onClose={closeDialog} onCreate={(name) => void createPlaylist(name)} />
    </aside>
  );
}
