// Settings: the theme, the music folders with the library scan and its
// result, a diagnosis of the artwork cache after each scan, and fixed
// information. The scan result lives until the next scan or until the page
// is left.
import { useState, type ReactNode } from 'react';
import { Database, Folder, FolderOpen, Info, Palette, Plus, RefreshCw, Shield, Trash2 } from 'lucide-react';
import { bridge } from '../bridge/bridge';
import type { ArtCacheDiagnostics, ScanResponse } from '../bridge/types';
import { THEMES, useTheme } from '../theme/ThemeContext';
import { LIBRARY_KEYS, listShown, useBridgeFetch, useBridgeQuery } from '../data/queries';
import { Banner } from '../ui/Banner';
import { ProgressBar } from '../ui/ProgressBar';
import { Section } from '../ui/Section';
import { Switch } from '../ui/Switch';
import './SettingsPage.css';

export const SCAN_ERRORS_SHOWN = 10;
export const PREVIEW_NOTICE =
  "You're viewing the web preview. Folder management and scanning require the desktop app. You can still enter paths manually below to test the UI.";

export function scanSummary(scan: ScanResponse): string {
  return (
    `Scan complete: ${scan.files_found} found, ${scan.files_indexed} indexed, ${scan.files_skipped} skipped, ` +
    `${scan.files_removed} removed. Album art cached: ${scan.art_found}.`
  );
}

/** The error lines shown under a scan: the first ten, then "...and N more". */
export function scanErrorLines(errors: readonly string[]): string[] {
  const shown = errors.slice(0, SCAN_ERRORS_SHOWN);
  return errors.length > SCAN_ERRORS_SHOWN ? [...shown, `...and ${errors.length - SCAN_ERRORS_SHOWN} more`] : shown;
}

/** The art-cache banner after a scan: an issue, the cache's place when no art was cached, or nothing. */
export function diagnosisBanner(
  diagnosis: ArtCacheDiagnostics | null,
  scan: ScanResponse | null,
): { kind: 'error' | 'info'; text: string } | null {
  if (!diagnosis) return null;
  if (diagnosis.error) return { kind: 'error', text: `Art cache issue: ${diagnosis.error}` };
  if (scan && scan.art_found === 0) {
    return { kind: 'info', text: `Art cache location: ${diagnosis.cache_dir} (${diagnosis.file_count} cached files)` };
  }
  return null;
}

function errorText(error: unknown): string {
  return typeof error === 'string' ? error : String(error);
}

function Row({ title, description, children }: { title: string; description: string; children?: ReactNode }) {
  return (
    <div className="settings-row">
      <div className="settings-row-text">
        <div className="settings-row-title">{title}</div>
        <div className="settings-row-description">{description}</div>
      </div>
      {children && <div className="settings-row-controls">{children}</div>}
    </div>
  );
}

/** Drawn on; these protections are always in force and cannot be switched off. */
function FixedSwitch({ label }: { label: string }) {
  return <Switch label={label} on onToggle={() => undefined} />;
}

export function SettingsPage() {
  const { theme, setTheme } = useTheme();
  // A failed list shows no folders.
  const folders = listShown(useBridgeQuery(LIBRARY_KEYS.folders, () => bridge.listMusicFolders()));
  const fetchData = useBridgeFetch();
  const [scanning, setScanning] = useState(false);
  const [scan, setScan] = useState<ScanResponse | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [diagnosis, setDiagnosis] = useState<ArtCacheDiagnostics | null>(null);

  /**
   * The folders after an action: the load the action's change started (or a
   * new one); a failure rejects with its text, for the action to show.
   */
  const reloadFolders = () => fetchData(LIBRARY_KEYS.folders, () => bridge.listMusicFolders());

  const fail = (failure: unknown) => setError(errorText(failure));

  const addFolder = async () => {
    setError(null);
    try {
      const path = await bridge.pickFolder();
      if (!path) return; // cancelled: nothing changes
      await bridge.addMusicFolder(path);
      await reloadFolders();
    } catch (failure) {
      fail(failure);
    }
  };

  const removeFolder = async (id: number) => {
    setError(null);
    try {
      await bridge.removeMusicFolder(id);
      await reloadFolders();
    } catch (failure) {
      fail(failure);
    }
  };

  const runScan = async () => {
    setError(null);
    setScan(null);
    setScanning(true);
    try {
      setScan(await bridge.scanLibrary());
      setDiagnosis(await bridge.getArtCacheDiagnostics());
      await reloadFolders();
    } catch (failure) {
      fail(failure); // a scan result already shown stays
    } finally {
      setScanning(false);
    }
  };

  const banner = diagnosisBanner(diagnosis, scan);
  const errorLines = scan ? scanErrorLines(scan.errors ?? []) : [];

  return (
    <div className="page settings-page">
      <header className="page-header">
        <h1 className="page-title">Settings</h1>
        <p className="page-subtitle">Configure Solvaret</p>
      </header>

      {!bridge.isDesktopShell && <Banner tone="info">{PREVIEW_NOTICE}</Banner>}
      {error !== null && <Banner tone="error">{error}</Banner>}
      {scan && (
        <Banner tone="success">
          <div>{scanSummary(scan)}</div>
          {scan.errors && scan.errors.length > 0 && (
            <div className="scan-errors">
              <div>{scan.errors.length} error(s):</div>
              <ul>
                {errorLines.map((line, index) => (
                  <li key={index}>{line}</li>
                ))}
              </ul>
            </div>
          )}
        </Banner>
      )}
      {banner && (
        <Banner tone={banner.kind === 'error' ? 'error' : 'info'} role="status">
          {banner.text}
        </Banner>
      )}

      <Section id="settings-appearance" icon={<Palette size={20} />} title="Appearance">
        <p className="settings-hint">Choose a theme for Solvaret</p>
        <div className="theme-grid">
          {THEMES.map((entry) => {
            const current = entry.id === theme;
            return (
              <button
                key={entry.id}
                type="button"
                className={current ? 'theme-card current' : 'theme-card'}
                aria-label={`Switch to ${entry.label} theme`}
                aria-pressed={current}
                onClick={() => setTheme(entry.id)}
              >
                <span className="theme-preview" style={{ background: entry.preview.bg }} aria-hidden="true">
                  <span className="theme-preview-sidebar" style={{ background: entry.preview.sidebar }} />
                  <span className="theme-preview-body">
                    <span className="theme-preview-bar" style={{ background: entry.preview.accent }} />
                    <span className="theme-preview-line" style={{ background: entry.preview.accent }} />
                    <span className="theme-preview-line short" style={{ background: entry.preview.accent }} />
                  </span>
                </span>
                <span className="theme-label">{entry.label}</span>
              </button>
            );
          })}
        </div>
      </Section>

      <Section id="settings-library" icon={<FolderOpen size={20} />} title="Library">
        <Row title="Music Folders" description="Directories to scan for music files">
          <button type="button" className="btn btn-secondary btn-small" onClick={() => void addFolder()}>
            <Plus size={16} aria-hidden="true" />
            Add Folder
          </button>
          <button
            type="button"
            className="btn btn-primary btn-small"
            disabled={scanning || folders.length === 0}
            aria-busy={scanning || undefined}
            onClick={() => void runScan()}
          >
            <RefreshCw size={16} className={scanning ? 'spin' : undefined} aria-hidden="true" />
            {scanning ? 'Scanning...' : 'Scan Library'}
          </button>
        </Row>
        {scanning && <ProgressBar label="Scanning" />}
        {folders.length === 0 ? (
          <p className="settings-empty">No music folders added yet. Click "Add Folder" to get started.</p>
        ) : (
          <ul className="folder-list" aria-label="Music folders">
            {folders.map((folder) => (
              <li key={folder.id} className="folder-row">
                <Folder size={18} aria-hidden="true" />
                <code className="folder-path truncate" title={folder.path}>
                  {folder.path}
                </code>
                <button
                  type="button"
                  className="icon-button"
                  title="Remove folder"
                  aria-label={`Remove folder ${folder.path}`}
                  onClick={() => void removeFolder(folder.id)}
                >
                  <Trash2 size={16} aria-hidden="true" />
                </button>
              </li>
            ))}
          </ul>
        )}
      </Section>

      <Section id="settings-security" icon={<Shield size={20} />} title="Security">
        <Row title="Strict file access" description="Only allow access to configured music folders">
          <FixedSwitch label="Strict file access" />
        </Row>
        <Row title="Block symlinks" description="Prevent following symbolic links during scanning">
          <FixedSwitch label="Block symlinks" />
        </Row>
      </Section>

      <Section id="settings-database" icon={<Database size={20} />} title="Database">
        <Row title="Database location" description="~/.local/share/velquin/library.db" />
      </Section>

      <Section id="settings-about" icon={<Info size={20} />} title="About">
        <Row title="Solvaret" description="Version 0.1.0 · Own your music. Sync your devices." />
      </Section>
    </div>
  );
}
