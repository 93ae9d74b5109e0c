// The Devices page's "main" view: detected volumes and saved devices.
import { Check, HardDrive, Plus, RefreshCw, Smartphone, Trash2, Usb, Zap } from 'lucide-react';
import type { DetectedVolume, DeviceProfile } from '../../bridge/types';
import { formatBytes } from '../../format/formatBytes';
import { DeviceSection, ErrorBanner, PageHeader, SuccessBanner } from './common';
import { DEVICE_LAYOUT, formatList, isConnected, isSavedVolume } from './profileForm';
import { Truncated } from '../../text/Name';
import { Banner } from '../../ui/Banner';

export const PREVIEW_VOLUMES_NOTICE =
  'Volume detection requires the desktop app. In the browser preview, this section shows the UI shell. ' +
  'When the native app runs, removable USB drives, SD cards and digital audio players show up here.';

/** "12.0 GB free of 64.0 GB", then " · exfat" unless the filesystem is unknown. */
export function volumeLine(volume: DetectedVolume): string {
  const sizes = `${formatBytes(volume.free_bytes)} free of ${formatBytes(volume.total_bytes)}`;
  return volume.filesystem === 'unknown' ? sizes : `${sizes} · ${volume.filesystem}`;
}

function volumeNameId(volume: DetectedVolume): string {
  return `device-volume-${encodeURIComponent(volume.mount_point).replace(/%/g, '_')}`;
}

export interface MainViewProps {
  inShell: boolean;
  volumes: DetectedVolume[];
  profiles: DeviceProfile[];
  scanning: boolean;
  error: string | null;
  success: string | null;
  /** The device whose sync flow is loading, if any. */
  enteringSyncId: number | null;
  onScan: () => void;
  onSetUp: (volume: DetectedVolume) => void;
  onBrowse: (profile: DeviceProfile) => void;
  onSync: (profile: DeviceProfile) => void;
  onDelete: (profile: DeviceProfile) => void;
}

export function MainView(props: MainViewProps) {
  const { volumes, profiles, scanning } = props;
  return (
    <div className="page devices-page">
      <PageHeader title="Devices">
        <p className="page-subtitle">Detect removable storage and manage DAP profiles</p>
      </PageHeader>
      <ErrorBanner text={props.error} />
      <SuccessBanner text={props.success} />

      <DeviceSection
        icon={<HardDrive size={20} />}
        title="Detected Volumes"
        actions={
          <button
            type="button"
            className="btn btn-secondary btn-small"
            disabled={scanning}
            aria-busy={scanning || undefined}
            onClick={props.onScan}
          >
            <RefreshCw size={16} className={scanning ? 'spin' : undefined} aria-hidden="true" />
            {scanning ? 'Scanning...' : 'Scan'}
          </button>
        }
      >
        {!props.inShell && (
          <Banner tone="info" className="device-preview-notice">
            {PREVIEW_VOLUMES_NOTICE}
          </Banner>
        )}
        {props.inShell && volumes.length === 0 && !scanning && (
          <div className="device-empty">
            <Usb size={32} aria-hidden="true" />
            <div className="device-empty-title">No removable volumes found</div>
            <p>
              Connect a USB device, SD card, or DAP and click Scan. Only writable removable storage is shown — network
              shares are excluded.
            </p>
          </div>
        )}
        {volumes.length > 0 && (
          <ul className="device-list" aria-label="Detected volumes">
            {volumes.map((volume) => (
              <li key={volume.mount_point} className="device-row">
                <span className="device-row-icon" aria-hidden="true">
                  <HardDrive size={20} />
                </span>
                <div className="device-row-text">
                  <Truncated as="div" className="device-row-name" id={volumeNameId(volume)} text={volume.name} />
                  <div className="device-row-line">{volumeLine(volume)}</div>
                </div>
                <div className="device-row-actions">
                  {isSavedVolume(volume, profiles) ? (
                    <span className="device-saved">
                      <Check size={16} aria-hidden="true" />
                      Saved
                    </span>
                  ) : (
                    <button
                      type="button"
                      className="btn btn-primary btn-small"
                      aria-describedby={volumeNameId(volume)}
                      onClick={() => props.onSetUp(volume)}
                    >
                      <Plus size={16} aria-hidden="true" />
                      Select as DAP
                    </button>
                  )}
                </div>
              </li>
            ))}
          </ul>
        )}
      </DeviceSection>

      <DeviceSection icon={<Smartphone size={20} />} title="Saved Devices">
        {profiles.length === 0 ? (
          <div className="device-empty">
            <Smartphone size={32} aria-hidden="true" />
            <div className="device-empty-title">No saved devices</div>
            <p>
              Detect a removable volume above and select it as a DAP to create a device profile. Profiles remember your
              sync settings for each device.
            </p>
          </div>
        ) : (
          <ul className="device-list" aria-label="Saved devices">
            {profiles.map((profile) => (
              <ProfileRow key={profile.id} profile={profile} connected={isConnected(profile, volumes)} {...props} />
            ))}
          </ul>
        )}
      </DeviceSection>
    </div>
  );
}

function ProfileRow({
  profile,
  connected,
  enteringSyncId,
  onBrowse,
  onSync,
  onDelete,
}: MainViewProps & { profile: DeviceProfile; connected: boolean }) {
  const entering = enteringSyncId === profile.id;
  const nameId = `device-profile-${profile.id}`;
  return (
    <li className="device-row">
      <span className="device-row-icon" aria-hidden="true">
        <Smartphone size={20} />
      </span>
      <div className="device-row-text">
        <Truncated as="div" className="device-row-name" id={nameId} text={profile.name} />
        <div className="device-row-line">
          {profile.preset_id && (
            <span className="device-preset-mark">
              <Zap size={12} aria-hidden="true" />
              Preset
            </span>
          )}
          {formatList(profile.supported_formats ?? [])}
          {' · '}
          <code className="device-template">{profile.folder_template}</code>
          <span className="device-layout-note">
            {' '}
            (kept with the profile; syncs write <code>{DEVICE_LAYOUT}</code>)
          </span>
        </div>
      </div>
      <div className="device-row-actions">
        <span className="device-status">
          <span className={`device-status-dot ${connected ? 'connected' : 'disconnected'}`} aria-hidden="true" />
          {connected ? 'Connected' : 'Disconnected'}
        </span>
        {connected && (
          <>
            <button
              type="button"
              className="btn btn-secondary btn-small"
              aria-describedby={nameId}
              onClick={() => onBrowse(profile)}
            >
              <HardDrive size={16} aria-hidden="true" />
              Browse
            </button>
            <button
              type="button"
              className="btn btn-primary btn-small"
              aria-describedby={nameId}
              disabled={entering}
              aria-busy={entering || undefined}
              onClick={() => onSync(profile)}
            >
              <RefreshCw size={16} className={entering ? 'spin' : undefined} aria-hidden="true" />
              Sync
            </button>
          </>
        )}
        <button
          type="button"
          className="icon-button device-delete"
          title="Remove device profile"
          aria-label={`Remove device profile ${profile.name}`}
          onClick={() => onDelete(profile)}
        >
          <Trash2 size={16} aria-hidden="true" />
        </button>
      </div>
    </li>
  );
}
