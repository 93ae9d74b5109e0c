// The "device-content" view of the devices page: what one connected player
// holds according to its manifest (tracks and playlists), a search over it,
// deleting single tracks from the player, and sending library tracks to it
// by dropping them on the view (a transfer job the queue panel follows).
//
// Mount it with the saved device and a back action:
//   <DeviceContentBrowser device={profile} onBack={() => setView('main')} />
// It loads when it opens, when the device's root changes and on "Refresh";
// everything it holds ends with it.
import { useCallback, useEffect, useId, useMemo, useRef, useState, type DragEvent, type ReactElement } from 'react';
import {
  AlertTriangle,
  ChevronLeft,
  FileAudio,
  GripVertical,
  HardDrive,
  ListMusic,
  Loader2,
  Music,
  RefreshCw,
  Search,
  Trash2,
  XCircle,
} from 'lucide-react';
import { bridge } from '../../bridge/bridge';
import type { Album, DeviceProfile, DeviceTrackEntry, PlaylistManifestEntry } from '../../bridge/types';
import { AlbumArt } from '../../art/AlbumArt';
import { formatBytes } from '../../format/formatBytes';
import { readTrackDrag } from '../../tracks/drag';
import { useRowWindow } from '../../tracks/useRowWindow';
import { useAlive, useLatest } from '../useAlive';
import { ModalOverlay } from '../../shell/ModalOverlay';
import {
  albumFinder,
  entryTitle,
  filterEntries,
  flattenGroups,
  groupEntries,
  lastSyncedDate,
  prepareSearchable,
  searchableOf,
  trackCount,
  type ContentRow,
  type EntryGroup,
} from './deviceContent';
import { Banner } from '../../ui/Banner';
import './DeviceContentBrowser.css';

export const LOAD_FAILED = 'Failed to load device content';
export const DELETE_FAILED = 'Failed to delete track';
export const TRANSFER_FAILED = 'Failed to start transfer';
/** How long the success banner of a delete, and of a drop, stays. */
export const DELETED_NOTICE_MS = 3000;
export const SENDING_NOTICE_MS = 4000;
/** Height of a group header and of an entry row; the stylesheet uses the same. */
export const CONTENT_ROW_HEIGHT = 40;

export interface DeviceContentBrowserProps {
  /** The saved device; reads `id`, `name` and `root_path`. */
  device: DeviceProfile;
  /** Leaves the view (the devices page returns to its main view). */
  onBack: () => void;
}

export function DeviceContentBrowser({ device, onBack }: DeviceContentBrowserProps) {
  const alive = useAlive();
  const loads = useLatest();
  const [tracks, setTracks] = useState<DeviceTrackEntry[]>([]);
  const [playlists, setPlaylists] = useState<PlaylistManifestEntry[]>([]);
  const [lastSync, setLastSync] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [errorText, setErrorText] = useState<string | null>(null);
  const [successText, setSuccessText] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [deleting, setDeleting] = useState<ReadonlySet<string>>(new Set());
  const [confirmEntry, setConfirmEntry] = useState<DeviceTrackEntry | null>(null);
  const [dragOver, setDragOver] = useState(false);
  const [libraryAlbums, setLibraryAlbums] = useState<Album[]>([]);
  const viewRef = useRef<HTMLDivElement>(null);

  // Success banners clear themselves; the timers end with the view.
  const timers = useRef(new Set<number>());
  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending) window.clearTimeout(timer);
      pending.clear();
    };
  }, []);
  const showSuccess = useCallback((text: string, ms: number) => {
    setSuccessText(text);
    const timer = window.setTimeout(() => {
      timers.current.delete(timer);
      setSuccessText(null);
    }, ms);
    timers.current.add(timer);
  }, []);

  const rootPath = device.root_path;
  const load = useCallback(() => {
    const ticket = loads.next();
    setLoading(true);
    setErrorText(null);
    bridge.getDeviceContent(rootPath).then(
      (answer) => {
        if (!alive() || !loads.isCurrent(ticket)) return;
        setTracks(Array.isArray(answer?.tracks) ? answer.tracks : []);
        setPlaylists(Array.isArray(answer?.playlists) ? answer.playlists : []);
        setLastSync(typeof answer?.last_sync === 'string' ? answer.last_sync : null);
        setLoading(false);
      },
      () => {
        if (!alive() || !loads.isCurrent(ticket)) return;
        setErrorText(LOAD_FAILED); // what was shown stays
        setLoading(false);
      },
    );
  }, [alive, loads, rootPath]);

  // Another root is another player: its content replaces, never mixes with, the last one's.
  const shownRoot = useRef(rootPath);
  useEffect(() => {
    if (shownRoot.current !== rootPath) {
      shownRoot.current = rootPath;
      setTracks([]);
      setPlaylists([]);
      setLastSync(null);
    }
    load();
  }, [rootPath, load]);

  // The library's albums give the groups their pictures; without them the groups show the placeholder.
  useEffect(() => {
    bridge.getAlbumList().then(
      (answer) => alive() && setLibraryAlbums(Array.isArray(answer) ? answer : []),
      () => undefined,
    );
  }, [alive]);
  const findAlbum = useMemo(() => albumFinder(libraryAlbums), [libraryAlbums]);

  useEffect(() => prepareSearchable(tracks), [tracks]);
  // The whole list while the search is blank: it needs no search fields.
  const searching = search.trim() !== '';
  const shown = useMemo(
    () => (searching ? filterEntries(searchableOf(tracks), search) : tracks),
    [searching, tracks, search],
  );
  const rows = useMemo(() => flattenGroups(groupEntries(shown)), [shown]);
  const syncedOn = lastSyncedDate(lastSync);

  const confirmDelete = useCallback(async () => {
    const entry = confirmEntry;
    if (!entry) return;
    const destPath = entry.dest_path;
    setConfirmEntry(null);
    setDeleting((marks) => new Set(marks).add(destPath));
    try {
      await bridge.deleteDeviceTrack(rootPath, destPath);
      if (!alive()) return;
      setTracks((current) => current.filter((item) => item.dest_path !== destPath));
      showSuccess(`Deleted "${entryTitle(entry)}"`, DELETED_NOTICE_MS);
    } catch {
      if (alive()) setErrorText(DELETE_FAILED);
    } finally {
      if (alive()) {
        setDeleting((marks) => {
          const next = new Set(marks);
          next.delete(destPath);
          return next;
        });
      }
    }
  }, [alive, confirmEntry, rootPath, showSuccess]);

  const onDragOver = (event: DragEvent<HTMLDivElement>) => {
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
    setDragOver(true);
  };

  const onDragLeave = (event: DragEvent<HTMLDivElement>) => {
    // Moving between the view's own elements keeps the overlay.
    const to = event.relatedTarget;
    if (to instanceof Node && viewRef.current?.contains(to)) return;
    setDragOver(false);
  };

  const onDrop = async (event: DragEvent<HTMLDivElement>) => {
    event.preventDefault(); // also keeps a dropped desktop file from opening in the window
    setDragOver(false);
    const dropped = readTrackDrag(event.dataTransfer);
    if (dropped.kind === 'invalid') {
      setErrorText(dropped.message);
      return;
    }
    if (dropped.kind === 'none' || dropped.ids.length === 0) return;
    const { ids } = dropped;
    setErrorText(null);
    try {
      await bridge.createTransferJob(device.id, ids);
      if (alive())
        showSuccess(`Sending ${ids.length} track${ids.length > 1 ? 's' : ''} to ${device.name}...`, SENDING_NOTICE_MS);
    } catch {
      if (alive()) setErrorText(TRANSFER_FAILED);
    }
  };

  return (
    <div
      ref={viewRef}
      className="page device-content"
      data-testid="device-content"
      onDragOver={onDragOver}
      onDragLeave={onDragLeave}
      onDrop={(event) => void onDrop(event)}
    >
      <button type="button" className="back-link" onClick={onBack}>
        <ChevronLeft size={16} aria-hidden="true" />
        Back to Devices
      </button>

      <header className="page-header device-content-header">
        <h1 className="page-title">
          <HardDrive size={26} aria-hidden="true" />
          {device.name}
        </h1>
        <p className="page-subtitle">
          {trackCount(tracks.length)} on device
          {syncedOn !== null && <span className="muted"> · Last synced {syncedOn}</span>}
        </p>
      </header>

      {errorText !== null && (
        <Banner tone="error" icon={XCircle} className="settings-banner settings-banner-error">
          {errorText}
        </Banner>
      )}
      {successText !== null && (
        <Banner tone="success" className="settings-banner settings-banner-success">
          {successText}
        </Banner>
      )}

      {dragOver && (
        <div className="drop-overlay" data-testid="drop-overlay">
          <div className="drop-overlay-message">
            <Music size={56} aria-hidden="true" />
            <span>Drop tracks to send to {device.name}</span>
          </div>
        </div>
      )}

      <div className="device-content-toolbar">
        <label className="search-field">
          <Search size={16} aria-hidden="true" />
          <input
            type="search"
            className="text-input"
            placeholder="Search tracks on device..."
            aria-label="Search tracks on device"
            value={search}
            onChange={(event) => setSearch(event.target.value)}
          />
        </label>
        <button
          type="button"
          className="icon-button"
          title="Refresh"
          aria-label="Refresh"
          disabled={loading}
          onClick={load}
        >
          <RefreshCw size={18} className={loading ? 'spin' : undefined} aria-hidden="true" />
        </button>
      </div>

      <p className="drop-hint">
        <GripVertical size={16} aria-hidden="true" />
        Drag tracks from the Library and drop them here to transfer to this device
      </p>

      <ContentBody
        loading={loading}
        total={tracks.length}
        shownCount={shown.length}
        playlists={search === '' ? playlists : []}
        rows={rows}
        deleting={deleting}
        onDelete={setConfirmEntry}
        findAlbum={findAlbum}
      />

      {confirmEntry && (
        <DeleteTrackDialog
          entry={confirmEntry}
          deviceName={device.name}
          onCancel={() => setConfirmEntry(null)}
          onConfirm={() => void confirmDelete()}
        />
      )}
    </div>
  );
}

interface ContentBodyProps {
  loading: boolean;
  total: number;
  shownCount: number;
  /** Empty while the search field holds any text. */
  playlists: PlaylistManifestEntry[];
  rows: ContentRow[];
  deleting: ReadonlySet<string>;
  onDelete: (entry: DeviceTrackEntry) => void;
  findAlbum: (group: EntryGroup) => Album | null;
}

function ContentBody({ loading, total, shownCount, playlists, rows, deleting, onDelete, findAlbum }: ContentBodyProps) {
  if (loading) {
    return (
      <div className="empty-state compact" role="status">
        <Loader2 size={36} className="spin" aria-hidden="true" />
        <p>Loading device content...</p>
      </div>
    );
  }
  if (total === 0) {
    return (
      <div className="empty-state compact">
        <FileAudio size={44} aria-hidden="true" />
        <h2>No tracks on this device</h2>
        <p>Sync music to this device, or drag tracks from your library and drop them here.</p>
      </div>
    );
  }
  if (shownCount === 0) {
    return (
      <div className="empty-state compact">
        <Search size={44} aria-hidden="true" />
        <h2>No matching tracks</h2>
        <p>Try a different search term</p>
      </div>
    );
  }
  return (
    <>
      {playlists.length > 0 && (
        <section className="device-section" aria-label="Playlists on device">
          <h2 className="section-title">
            <ListMusic size={18} aria-hidden="true" />
            Playlists ({playlists.length})
          </h2>
          <ul className="device-playlists">
            {playlists.map((playlist, index) => (
              <li key={`${playlist.playlist_id}:${index}`} className="device-playlist-row">
                <ListMusic size={16} aria-hidden="true" />
                <span className="device-row-title" dir="auto" title={playlist.name}>
                  {playlist.name}
                </span>
                <span className="device-row-meta">{trackCount(playlist.track_count)}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
      <section className="device-section" aria-label="Tracks on device">
        <h2 className="section-title">
          <Music size={18} aria-hidden="true" />
          Tracks ({shownCount})
        </h2>
        <ContentRows rows={rows} deleting={deleting} onDelete={onDelete} findAlbum={findAlbum} />
      </section>
    </>
  );
}

interface ContentRowsProps {
  rows: ContentRow[];
  deleting: ReadonlySet<string>;
  onDelete: (entry: DeviceTrackEntry) => void;
  findAlbum: (group: EntryGroup) => Album | null;
}

/** The group headers and entry rows; a long list draws only the rows near the visible part. */
function ContentRows({ rows, deleting, onDelete, findAlbum }: ContentRowsProps) {
  const bodyRef = useRef<HTMLDivElement>(null);
  const range = useRowWindow(bodyRef, rows.length, CONTENT_ROW_HEIGHT);
  const start = range ? range.start : 0;
  const end = range ? range.end : rows.length;
  const drawn: ReactElement[] = [];
  for (let index = start; index < end; index += 1) {
    const row = rows[index];
    const style = range ? { transform: `translateY(${index * CONTENT_ROW_HEIGHT}px)` } : undefined;
    if (row.kind === 'group') {
      const { group } = row;
      const album = findAlbum(group);
      drawn.push(
        <div key={row.key} className="device-group-header" role="heading" aria-level={3} style={style}>
          <AlbumArt
            artName={album ? album.art_cache_name : null}
            artSource={album ? album.art_source : 'none'}
            version={album?.art_hash}
            className="device-group-art"
            iconSize={16}
          />
          <span className="device-group-album" dir="auto">
            {group.album}
          </span>
          <span className="device-group-artist" dir="auto">
            {group.artist}
          </span>
          <span className="device-row-meta">
            {trackCount(group.entries.length)} · {formatBytes(group.bytes)}
          </span>
        </div>,
      );
    } else {
      const { entry } = row;
      const busy = deleting.has(entry.dest_path);
      const title = entryTitle(entry);
      drawn.push(
        <div key={row.key} className={busy ? 'device-track-row deleting' : 'device-track-row'} style={style}>
          <FileAudio size={16} aria-hidden="true" />
          <span className="device-row-title" dir="auto" title={title}>
            {title}
          </span>
          <span className="device-row-meta">{formatBytes(entry.file_size)}</span>
          <button
            type="button"
            className="icon-button device-delete"
            title="Delete from device"
            aria-label={`Delete ${title} from device`}
            disabled={busy}
            onClick={() => onDelete(entry)}
          >
            <Trash2 size={16} aria-hidden="true" />
          </button>
        </div>,
      );
    }
  }
  return (
    <div
      ref={bodyRef}
      className={range ? 'device-rows windowed' : 'device-rows'}
      style={range ? { height: rows.length * CONTENT_ROW_HEIGHT } : undefined}
    >
      {drawn}
    </div>
  );
}

interface DeleteTrackDialogProps {
  entry: DeviceTrackEntry;
  deviceName: string;
  onCancel: () => void;
  onConfirm: () => void;
}

function DeleteTrackDialog({ entry, deviceName, onCancel, onConfirm }: DeleteTrackDialogProps) {
  const titleId = useId();
  const cancelRef = useRef<HTMLButtonElement>(null);

  // The safe choice has the focus; Escape cancels.
  useEffect(() => cancelRef.current?.focus(), []);

  return (
    <ModalOverlay onDismiss={onCancel}>
      <div className="modal modal-narrow" role="alertdialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="modal-header">
          <span className="modal-header-icon danger" aria-hidden="true">
            <AlertTriangle size={22} />
          </span>
          <h2 id={titleId}>Delete Track from Device</h2>
        </div>
        <p>
          Are you sure you want to delete this track from <strong>{deviceName}</strong>?
        </p>
        <div className="delete-track-box">
          {entryTitle(entry)}
          {entry.artist ? ` — ${entry.artist}` : ''}
        </div>
        <p className="muted">
          This will permanently remove the file from the device. Your library copy is not affected.
        </p>
        <div className="modal-actions">
          <button ref={cancelRef} type="button" className="btn btn-secondary" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="btn btn-danger" onClick={onConfirm}>
            <Trash2 size={16} aria-hidden="true" />
            Delete
          </button>
        </div>
      </div>
    </ModalOverlay>
  );
}
