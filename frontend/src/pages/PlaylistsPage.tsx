// The playlists page: the playlist cards with creation and deletion, the
// playlist view with its tracks, and the picker that adds library tracks.
// "/playlists?open=<id>" opens that playlist once, after the first load.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useSearchParams } from 'react-router-dom';
import { AlertCircle, ChevronLeft, ListMusic, Play, Plus, Trash2 } from 'lucide-react';
import { bridge } from '../bridge/bridge';
import type { Playlist, Track } from '../bridge/types';
import { CreatePlaylistModal } from '../shell/CreatePlaylistModal';
import { useOnChange } from '../data/queries';
import { TrackList } from '../tracks/TrackList';
import { AddTracksPicker } from './playlists/AddTracksPicker';
import { parseOpenParam, playlistLine } from './playlists/labels';
import { useShell } from '../shell/ShellContext';
import { useAlive, useLatest } from './useAlive';
import { Truncated } from '../text/Name';

export const DELETE_QUESTION = 'Delete this playlist?';
const PLAYLIST_LIST = ['playlists'] as const;

interface OpenPlaylist {
  playlist: Playlist;
  tracks: Track[];
}

/** A command's error as the page shows it: the text as received. */
function errorText(error: unknown): string {
  return typeof error === 'string' ? error : String(error);
}

function ErrorBanner({ text }: { text: string | null }) {
  if (text === null) return null;
  return (
    <div className="banner banner-error" role="alert">
      <AlertCircle size={18} aria-hidden="true" />
      <span>{text}</span>
    </div>
  );
}

export function PlaylistsPage() {
  const alive = useAlive();
  const listLoads = useLatest();
  const opening = useLatest();
  const { playlistsChanged, playlistsVersion } = useShell();
  const [params, setParams] = useSearchParams();
  const paramsRef = useRef(params);
  paramsRef.current = params;

  const [playlists, setPlaylists] = useState<Playlist[]>([]);
  const [view, setView] = useState<'list' | 'detail'>('list');
  const [open, setOpen] = useState<OpenPlaylist | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [picking, setPicking] = useState(false);
  const [addingId, setAddingId] = useState<number | null>(null);
  const adding = useRef<number | null>(null);
  const openRef = useRef(open);
  openRef.current = open;

  /** Loads the list; answers it, or null when the answer was dropped. A failure shows no playlists. */
  const loadPlaylists = useCallback(async (): Promise<Playlist[] | null> => {
    const ticket = listLoads.next();
    let answer: Playlist[];
    try {
      const fresh = await bridge.getPlaylists();
      answer = Array.isArray(fresh) ? fresh : [];
    } catch {
      answer = [];
    }
    if (!alive() || !listLoads.isCurrent(ticket)) return null;
    setPlaylists(answer);
    return answer;
  }, [alive, listLoads]);

  const openPlaylist = useCallback(
    async (playlist: Playlist) => {
      const ticket = opening.next();
      let tracks: Track[];
      try {
        const fresh = await bridge.getPlaylistTracks(playlist.id);
        tracks = Array.isArray(fresh) ? fresh : [];
      } catch {
        tracks = []; // opens empty
      }
      if (!alive() || !opening.isCurrent(ticket)) return;
      setOpen({ playlist, tracks });
      setView('detail');
    },
    [alive, opening],
  );

  // The first load, then the `open` parameter, once. (setParams changes with
  // every address, so it is read through a ref: a later `open` opens nothing.)
  const setParamsRef = useRef(setParams);
  setParamsRef.current = setParams;
  useEffect(() => {
    void loadPlaylists().then((first) => {
      if (!first || first.length === 0) return;
      const id = parseOpenParam(paramsRef.current.get('open'));
      const match = id === null ? undefined : first.find((playlist) => playlist.id === id);
      if (!match) return; // no match: the parameter stays
      void openPlaylist(match);
      setParamsRef.current(
        (current) => {
          const next = new URLSearchParams(current);
          next.delete('open');
          return next;
        },
        { replace: true },
      );
    });
  }, [loadPlaylists, openPlaylist]);

  // A playlist created, renamed or deleted anywhere (the sidebar's Create
  // Playlist, say) shows here at once.
  const reloadList = useCallback(() => void loadPlaylists(), [loadPlaylists]);
  useOnChange(PLAYLIST_LIST, reloadList);

  /** Fetches the open playlist's tracks again; a failure keeps the shown ones. */
  const refreshOpen = useCallback(async () => {
    const current = openRef.current;
    if (!current) return;
    try {
      const fresh = await bridge.getPlaylistTracks(current.playlist.id);
      if (!alive()) return;
      const tracks = Array.isArray(fresh) ? fresh : [];
      setOpen((shown) => (shown && shown.playlist.id === current.playlist.id ? { ...shown, tracks } : shown));
    } catch {
      // keep what is shown
    }
  }, [alive]);

  // Playlists changed elsewhere (the sidebar's create) or here: the list
  // loads again and an open playlist gives way to it.
  const shownVersion = useRef(playlistsVersion);
  useEffect(() => {
    if (shownVersion.current === playlistsVersion) return;
    shownVersion.current = playlistsVersion;
    opening.invalidate();
    setPicking(false);
    setView('list');
    void loadPlaylists();
  }, [playlistsVersion, loadPlaylists, opening]);

  const create = async (name: string) => {
    setError(null);
    try {
      await bridge.createPlaylist(name);
    } catch (failure) {
      if (alive()) setError(errorText(failure));
      return;
    }
    playlistsChanged();
  };

  const remove = async (playlist: Playlist) => {
    if (!window.confirm(DELETE_QUESTION)) return;
    try {
      await bridge.deletePlaylist(playlist.id);
    } catch (failure) {
      if (alive()) setError(errorText(failure));
      return;
    }
    if (!alive()) return;
    if (openRef.current?.playlist.id === playlist.id) setOpen(null);
    playlistsChanged();
  };

  const add = async (track: Track) => {
    const current = openRef.current;
    if (!current || adding.current !== null) return; // one add at a time
    adding.current = track.id;
    setAddingId(track.id);
    try {
      await bridge.addTrackToPlaylist(current.playlist.id, track.id);
      await refreshOpen();
    } catch (failure) {
      if (alive()) setError(errorText(failure));
    } finally {
      adding.current = null;
      if (alive()) setAddingId(null);
    }
  };

  const backToList = () => {
    opening.invalidate();
    setPicking(false);
    setView('list');
    void loadPlaylists();
  };

  const closeCreate = useCallback(() => setCreating(false), []);
  const closePicker = useCallback(() => setPicking(false), []);
  const presentIds = useMemo(() => new Set((open?.tracks ?? []).map((track) => track.id)), [open?.tracks]);
  const onTrackChange = useCallback(() => void refreshOpen(), [refreshOpen]);

  if (view === 'detail' && open) {
    return (
      <div className="page playlists-page">
        <div className="detail-view">
          <button type="button" className="back-link" onClick={backToList}>
            <ChevronLeft size={16} aria-hidden="true" /> Back to Playlists
          </button>
          <header className="detail-header">
            <div className="picture playlist-art detail-art" aria-hidden="true">
              <ListMusic size={64} strokeWidth={1.5} />
            </div>
            <div className="detail-info">
              <span className="detail-type">Playlist</span>
              <h1 className="detail-title" dir="auto">
                {open.playlist.name}
              </h1>
              <p className="detail-line">{playlistLine(open.tracks)}</p>
              <div className="detail-actions">
                <button type="button" className="btn btn-primary btn-small" onClick={() => setPicking(true)}>
                  <Plus size={16} aria-hidden="true" /> Add Tracks
                </button>
              </div>
            </div>
          </header>
          <ErrorBanner text={error} />
          {open.tracks.length === 0 ? (
            <div className="empty-state compact">
              <ListMusic size={40} strokeWidth={1.5} aria-hidden="true" />
              <h2>This playlist is empty</h2>
              <p>Click "Add Tracks" above to add music to this playlist.</p>
            </div>
          ) : (
            <TrackList tracks={open.tracks} showAlbum onTrackChange={onTrackChange} label={open.playlist.name} />
          )}
        </div>
        {picking && (
          <AddTracksPicker presentIds={presentIds} addingId={addingId} onAdd={(track) => void add(track)} onClose={closePicker} />
        )}
      </div>
    );
  }

  return (
    <div className="page playlists-page">
      <header className="page-header">
        <h1 className="page-title">Playlists</h1>
        <p className="page-subtitle">Your curated collections</p>
      </header>
      <ErrorBanner text={error} />
      <div className="card-grid" role="list" aria-label="Playlists">
        <div role="listitem" className="media-card-slot">
          <button type="button" className="media-card create-card" onClick={() => setCreating(true)}>
            <div className="media-card-art">
              <div className="picture create-card-art">
                <Plus size={40} strokeWidth={1.5} aria-hidden="true" />
              </div>
            </div>
            <span className="media-card-title">Create Playlist</span>
            <span className="media-card-subtitle">Add a new collection</span>
          </button>
        </div>
        {playlists.map((playlist) => (
          <div role="listitem" className="media-card playlist-card" key={playlist.id}>
            <button
              type="button"
              className="media-card-cover-button"
              aria-label={playlist.name}
              title={playlist.name}
              onClick={() => void openPlaylist(playlist)}
            />
            <div className="media-card-art">
              <div className="picture playlist-art" aria-hidden="true">
                <ListMusic size={40} strokeWidth={1.5} />
              </div>
              <span className="play-badge" aria-hidden="true">
                <Play size={18} fill="currentColor" />
              </span>
            </div>
            <Truncated className="media-card-title" text={playlist.name} aria-hidden />
            <span className="media-card-subtitle media-card-footer">
              <span>Playlist</span>
              <button
                type="button"
                className="icon-button card-delete"
                title="Delete playlist"
                aria-label={`Delete playlist ${playlist.name}`}
                onClick={() => void remove(playlist)}
              >
                <Trash2 size={15} aria-hidden="true" />
              </button>
            </span>
          </div>
        ))}
      </div>
      {playlists.length === 0 && (
        <div className="empty-state compact">
          <h2>No playlists yet</h2>
          <p>Create a playlist to start organizing your music.</p>
        </div>
      )}
      <CreatePlaylistModal open={creating} onClose={closeCreate} onCreate={(name) => void create(name)} />
    </div>
  );
}
