// The sync flow's first view: which playlists and albums go to the device,
// and the three options.
import type { ReactNode } from 'react';
import { ArrowRight, Disc3, ListMusic, RefreshCw } from 'lucide-react';
import type { Album, DeviceProfile, Playlist, SyncedContentIds } from '../../bridge/types';
import { BackLink, DeviceSection, ErrorBanner, PageHeader } from './common';
import { onDeviceLine } from './syncLabels';
import { Banner } from '../../ui/Banner';

export const FFMPEG_ADDRESS = 'https://ffmpeg.org/download.html';

export interface SyncOptionsState {
  deleteExtras: boolean;
  transcodeIfNeeded: boolean;
  includeAlbumArt: boolean;
}

export interface SyncSelectViewProps {
  device: DeviceProfile;
  playlists: Playlist[];
  albums: Album[];
  synced: SyncedContentIds | null;
  ffmpegAvailable: boolean | null;
  selectedPlaylists: number[];
  selectedAlbums: number[];
  options: SyncOptionsState;
  planning: boolean;
  error: string | null;
  onTogglePlaylist: (id: number) => void;
  onToggleAlbum: (id: number) => void;
  onSetPlaylists: (ids: number[]) => void;
  onSetAlbums: (ids: number[]) => void;
  onOptions: (options: SyncOptionsState) => void;
  onPreview: () => void;
  onBack: () => void;
}

/** A ticked id leaves the list; an unticked one joins at its end. */
export function toggleId(ids: readonly number[], id: number): number[] {
  return ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id];
}

/** "Deselect All" once every entry is selected, otherwise "Select All". */
export function allToggleLabel(selected: number, total: number): 'Select All' | 'Deselect All' {
  return selected === total ? 'Deselect All' : 'Select All';
}

function AllToggle({ ids, selected, onSet }: { ids: number[]; selected: number[]; onSet: (ids: number[]) => void }) {
  if (ids.length === 0) return null;
  const label = allToggleLabel(selected.length, ids.length);
  return (
    <button type="button" className="btn-link" onClick={() => onSet(label === 'Deselect All' ? [] : [...ids])}>
      {label}
    </button>
  );
}

function SyncedPill({ shown }: { shown: boolean }) {
  return shown ? <span className="synced-pill">Synced</span> : null;
}

function CheckRow({
  checked,
  onChange,
  icon,
  children,
  pill,
}: {
  checked: boolean;
  onChange: () => void;
  icon: ReactNode;
  children: ReactNode;
  pill: ReactNode;
}) {
  return (
    <li>
      <label className={checked ? 'sync-choice checked' : 'sync-choice'}>
        <input type="checkbox" checked={checked} onChange={onChange} />
        <span className="sync-choice-icon" aria-hidden="true">
          {icon}
        </span>
        <span className="sync-choice-text">{children}</span>
        {pill}
      </label>
    </li>
  );
}

function OptionRow({
  title,
  description,
  checked,
  disabled = false,
  onChange,
}: {
  title: string;
  description: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
}) {
  return (
    <label className={disabled ? 'sync-option disabled' : 'sync-option'}>
      <input
        type="checkbox"
        checked={checked}
        disabled={disabled}
        onChange={(event) => onChange(event.target.checked)}
      />
      <span className="sync-option-text">
        <span className="settings-row-title">{title}</span>
        <span className="settings-row-description">{description}</span>
      </span>
    </label>
  );
}

export function SyncSelectView(props: SyncSelectViewProps) {
  const { device, playlists, albums, synced, options, planning } = props;
  const countLine = synced ? onDeviceLine(synced.track_count) : null;
  const playlistIds = playlists.map((p) => p.id);
  const albumIds = albums.map((a) => a.id);
  // Sets, so that long album lists stay quick to draw after "Select All".
  const pickedPlaylists = new Set(props.selectedPlaylists);
  const pickedAlbums = new Set(props.selectedAlbums);
  const syncedPlaylists = new Set(synced?.playlist_ids ?? []);
  const syncedAlbums = new Set(synced?.album_ids ?? []);
  const nothingChosen = props.selectedPlaylists.length === 0 && props.selectedAlbums.length === 0;

  return (
    <div className="page devices-page">
      <BackLink label="Back to Devices" onClick={props.onBack} />
      <PageHeader title={`Sync to ${device.name}`}>
        <p className="page-subtitle">Select playlists and albums to sync to your device</p>
        {countLine && <p className="sync-on-device">{countLine}</p>}
      </PageHeader>
      <ErrorBanner text={props.error} />

      <DeviceSection
        title="Playlists"
        actions={<AllToggle ids={playlistIds} selected={props.selectedPlaylists} onSet={props.onSetPlaylists} />}
      >
        {playlists.length === 0 ? (
          <p className="settings-empty sync-empty">
            No playlists in your library. Create some from the Playlists page.
          </p>
        ) : (
          <ul className="sync-choices" aria-label="Playlists">
            {playlists.map((playlist) => (
              <CheckRow
                key={playlist.id}
                checked={pickedPlaylists.has(playlist.id)}
                onChange={() => props.onTogglePlaylist(playlist.id)}
                icon={<ListMusic size={18} />}
                pill={<SyncedPill shown={syncedPlaylists.has(playlist.id)} />}
              >
                <span className="sync-choice-title">{playlist.name}</span>
              </CheckRow>
            ))}
          </ul>
        )}
      </DeviceSection>

      <DeviceSection
        title="Albums"
        actions={<AllToggle ids={albumIds} selected={props.selectedAlbums} onSet={props.onSetAlbums} />}
      >
        {albums.length === 0 ? (
          <p className="settings-empty sync-empty">
            No albums in your library. Scan music folders from the Library page.
          </p>
        ) : (
          <ul className="sync-choices scrolling" aria-label="Albums">
            {albums.map((album) => (
              <CheckRow
                key={album.id}
                checked={pickedAlbums.has(album.id)}
                onChange={() => props.onToggleAlbum(album.id)}
                icon={<Disc3 size={18} />}
                pill={<SyncedPill shown={syncedAlbums.has(album.id)} />}
              >
                <span className="sync-choice-title">{album.name}</span>
                <span className="sync-choice-line">
                  {album.album_artist}
                  {album.year !== null && album.year !== undefined ? ` (${album.year})` : ''}
                </span>
              </CheckRow>
            ))}
          </ul>
        )}
      </DeviceSection>

      <DeviceSection title="Options">
        <OptionRow
          title="Remove extra files"
          description="Delete tracks on the device that are not in your selection"
          checked={options.deleteExtras}
          onChange={(deleteExtras) => props.onOptions({ ...options, deleteExtras })}
        />
        <OptionRow
          title="Transcode unsupported formats"
          description="Convert files the device can't play to a supported format"
          checked={options.transcodeIfNeeded}
          disabled={props.ffmpegAvailable === false}
          onChange={(transcodeIfNeeded) => props.onOptions({ ...options, transcodeIfNeeded })}
        />
        {props.ffmpegAvailable === false && (
          <Banner tone="warning" iconSize={16} className="ffmpeg-warning">
            <strong>ffmpeg not found.</strong> It should be bundled with the app. If missing, install manually — macOS:{' '}
            <code>brew install ffmpeg</code> — Windows: download from <strong>{FFMPEG_ADDRESS}</strong> and add it to
            your PATH.
          </Banner>
        )}
        <OptionRow
          title="Include album art"
          description="Copy cover.jpg into each album folder on the device"
          checked={options.includeAlbumArt}
          onChange={(includeAlbumArt) => props.onOptions({ ...options, includeAlbumArt })}
        />
      </DeviceSection>

      <div className="device-form-actions">
        <button
          type="button"
          className="btn btn-primary"
          disabled={nothingChosen || planning}
          aria-busy={planning || undefined}
          onClick={props.onPreview}
        >
          {planning ? (
            <RefreshCw size={16} className="spin" aria-hidden="true" />
          ) : (
            <ArrowRight size={16} aria-hidden="true" />
          )}
          {planning ? 'Planning...' : 'Preview Sync Plan'}
        </button>
        <button type="button" className="btn btn-secondary" onClick={props.onBack}>
          Cancel
        </button>
      </div>
    </div>
  );
}
