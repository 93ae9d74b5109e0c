// Offers a newer release of the application. Asks the release service at start
// and every six hours; every failure is silent. Remote text is shown as text,
// and only an https download address becomes a link (opened outside the app).
import { useEffect, useRef, useState } from 'react';
import { Download, ExternalLink, X } from 'lucide-react';
import { bridge } from '../bridge/bridge';
import './UpdateBanner.css';

export const UPDATE_CHECK_INTERVAL_MS = 21_600_000;
export const DISMISSED_UPDATE_KEY = 'solvaret_dismissed_update';

export interface ReleaseRecord {
  platform: string;
  version: string;
  release_notes?: string | null;
  download_url?: string | null;
}

export type Platform = 'macos' | 'windows' | 'linux';

export function platformOf(userAgent: string): Platform {
  const ua = userAgent.toLowerCase();
  if (ua.includes('mac')) return 'macos';
  if (ua.includes('win')) return 'windows';
  return 'linux';
}

/** Dotted versions compared part by part; a missing part, or one not all digits, counts as 0. */
export function compareVersions(a: string, b: string): number {
  const parts = (v: string) => v.split('.').map((p) => (/^\d+$/.test(p) ? Number(p) : 0));
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i += 1) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

/** The address as a link target only when it is https; anything else gets no link. */
export function safeDownloadUrl(address: unknown): string | null {
  if (typeof address !== 'string') return null;
  try {
    const url = new URL(address);
    return url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
}

function readDismissed(): string | null {
  try {
    return window.localStorage.getItem(DISMISSED_UPDATE_KEY);
  } catch {
    return null;
  }
}

function pickRelease(body: unknown, platform: Platform): ReleaseRecord | null {
  if (!Array.isArray(body)) return null;
  const release = body.find((r) => r && typeof r === 'object' && (r as ReleaseRecord).platform === platform);
  if (!release || typeof release.version !== 'string') return null;
  return release as ReleaseRecord;
}

async function fetchLatest(baseUrl: string): Promise<unknown> {
  const response = await fetch(`${baseUrl.replace(/\/+$/, '')}/api/versions/latest`);
  if (!response.ok) return null;
  return response.json();
}

export function UpdateBanner() {
  const [release, setRelease] = useState<ReleaseRecord | null>(null);
  const [showNotes, setShowNotes] = useState(false);
  const settled = useRef(false); // shown or dismissed: later checks change nothing
  const dismissed = useRef<string | null | undefined>(undefined);
  if (dismissed.current === undefined) dismissed.current = readDismissed();

  useEffect(() => {
    let alive = true;
    let timer: number | undefined;
    const platform = platformOf(navigator.userAgent);

    const check = async (config: { version: string; releaseBaseUrl: string }) => {
      try {
        const latest = pickRelease(await fetchLatest(config.releaseBaseUrl), platform);
        if (!alive || settled.current || !latest) return;
        if (compareVersions(latest.version, config.version) > 0 && latest.version !== dismissed.current) {
          settled.current = true;
          setRelease(latest);
        }
      } catch {
        // Unreachable service, bad JSON: try again at the next interval.
      }
    };

    bridge.getShellConfig().then(
      (config) => {
        if (!alive || !config || typeof config.releaseBaseUrl !== 'string' || config.releaseBaseUrl === '') return;
        void check(config);
        timer = window.setInterval(() => void check(config), UPDATE_CHECK_INTERVAL_MS);
      },
      () => undefined,
    );
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, []);

  if (!release) return null;

  const notes =
    typeof release.release_notes === 'string' && release.release_notes !== '' ? release.release_notes : null;
  const download = safeDownloadUrl(release.download_url);
  const dismiss = () => {
    try {
      window.localStorage.setItem(DISMISSED_UPDATE_KEY, release.version);
    } catch {
      // Not stored: the notice may come back at the next start.
    }
    setRelease(null);
  };

  return (
    <div className="update-banner-wrap">
      <div className="update-banner" role="status">
        <Download size={16} aria-hidden="true" />
        <span className="update-banner-text">Solvaret v{release.version} is available!</span>
        {notes && (
          <button type="button" className="update-banner-notes-toggle" onClick={() => setShowNotes((s) => !s)}>
            {showNotes ? 'Hide notes' : "What's new?"}
          </button>
        )}
        {download && (
          <a className="update-banner-download" href={download} target="_blank" rel="noopener noreferrer">
            Download <ExternalLink size={13} aria-hidden="true" />
          </a>
        )}
        <button
          type="button"
          className="update-banner-dismiss"
          aria-label="Dismiss update notification"
          onClick={dismiss}
        >
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      {notes && showNotes && (
        <div className="update-notes">
          <h3>Release Notes — v{release.version}</h3>
          <div className="update-notes-text">{notes}</div>
        </div>
      )}
    </div>
  );
}
