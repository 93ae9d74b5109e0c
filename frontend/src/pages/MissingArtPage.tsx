// The page of the albums without art and the artists without an image:
// rescan local art, pick an image by hand, or start the art-fix job, whose
// uncertain matches are then reviewed on this page. The lists load when the
// page opens (showing the last ones at once) and again after every
// successful action, the job's end and the review's end; row actions that
// fail change nothing and say nothing.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { Disc3, ImageOff, RefreshCw, Users, Wand2 } from 'lucide-react';
import { bridge } from '../bridge/bridge';
import type { Album, Artist } from '../bridge/types';
import { AlbumArt } from '../art/AlbumArt';
import { ArtistImage } from '../art/ArtistImage';
import { liveJobIds } from '../jobs/useJobRun';
import { ArtFixModal } from './missing-art/ArtFixModal';
import { ArtFixReviewPage } from './missing-art/ArtFixReviewPage';
import { plural } from './missing-art/artFix';
import { useRowWindow } from '../tracks/useRowWindow';
import { LIBRARY_KEYS, useBridgeFetch, useBridgeQuery } from '../data/queries';
import { Truncated } from '../text/Name';
import { AlbumLine } from '../text/AlbumLine';
import './missing-art/missing-art.css';

type Tab = 'albums' | 'artists';
const TABS: Tab[] = ['albums', 'artists'];

const NO_ALBUMS: Album[] = [];
const NO_ARTISTS: Artist[] = [];

export function MissingArtPage() {
  useEffect(() => {
    // Not awaited: the port only has to be known by the time pictures draw.
    void bridge.loadAudioServerPort().catch(() => null);
  }, []);
  const albums = useBridgeQuery(LIBRARY_KEYS.albumsMissingArt, () => bridge.listAlbumsMissingArt()).data ?? NO_ALBUMS;
  const artists =
    useBridgeQuery(LIBRARY_KEYS.artistsMissingImage, () => bridge.listArtistsMissingImage()).data ?? NO_ARTISTS;
  const fetchData = useBridgeFetch();
  const [rescanning, setRescanning] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [reviewJobId, setReviewJobId] = useState<number | null>(null);
  // An art fix that runs while the page opens: the dialog shows it again.
  const [followJobId, setFollowJobId] = useState<number | null>(null);
  const [tab, setTab] = useState<Tab>('albums');
  const [rowBusy, setRowBusy] = useState<string | null>(null);
  const tabRefs = useRef<Record<Tab, HTMLButtonElement | null>>({ albums: null, artists: null });

  // Both lists again; a load already on its way (an action's change starts
  // one) is the one waited for. A failed load keeps its list.
  const loadLists = useCallback(() => {
    const ignore = () => undefined;
    fetchData(LIBRARY_KEYS.albumsMissingArt, () => bridge.listAlbumsMissingArt()).catch(ignore);
    fetchData(LIBRARY_KEYS.artistsMissingImage, () => bridge.listArtistsMissingImage()).catch(ignore);
  }, [fetchData]);

  useEffect(() => {
    void liveJobIds('art_fix').then((running) => {
      if (!running || running.length === 0) return;
      setFollowJobId(running[running.length - 1]);
      setDialogOpen(true);
    });
  }, []);

  const rescanAll = async () => {
    setRescanning(true);
    setMessage(null);
    try {
      const found = await bridge.rescanAllMissingArt();
      // The lists load again by themselves: the command changed the art.
      setMessage(`Found art for ${plural(found, 'album')}`);
    } catch {
      setMessage('Scan failed');
    } finally {
      setRescanning(false);
    }
  };

  /**
   * One row action: the lists load again after success (its command changed
   * the art); a failure or a cancelled picker changes nothing.
   */
  const rowAction = async (key: string, action: () => Promise<boolean>) => {
    if (rowBusy !== null) return;
    setRowBusy(key);
    try {
      await action();
    } catch {
      // silent by design: the lists stay as they were
    } finally {
      setRowBusy(null);
    }
  };
  const rescanAlbum = (album: Album) =>
    rowAction(`album:${album.id}`, async () => {
      await bridge.rescanAlbumArt(album.id);
      return true;
    });
  const chooseAlbumImage = (album: Album) =>
    rowAction(`album:${album.id}`, async () => {
      const path = await bridge.pickImage();
      if (!path) return false;
      await bridge.setAlbumArtManual(album.id, path);
      return true;
    });
  const chooseArtistImage = (artist: Artist) =>
    rowAction(`artist:${artist.id}`, async () => {
      const path = await bridge.pickImage();
      if (!path) return false;
      await bridge.setArtistImageManual(artist.id, path);
      return true;
    });

  const endReview = useCallback(() => {
    setReviewJobId(null);
    loadLists();
  }, [loadLists]);
  const closeDialog = useCallback(() => {
    setDialogOpen(false);
    setFollowJobId(null);
  }, []);
  const showReview = useCallback((jobId: number) => {
    setDialogOpen(false);
    setFollowJobId(null);
    setReviewJobId(jobId);
  }, []);

  if (reviewJobId !== null) {
    return <ArtFixReviewPage jobId={reviewJobId} onClose={endReview} onComplete={endReview} />;
  }

  const onTabKey = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight' && event.key !== 'Home' && event.key !== 'End') return;
    event.preventDefault();
    const index = TABS.indexOf(tab);
    const next =
      event.key === 'Home'
        ? 0
        : event.key === 'End'
          ? TABS.length - 1
          : (index + (event.key === 'ArrowRight' ? 1 : -1) + TABS.length) % TABS.length;
    setTab(TABS[next]);
    tabRefs.current[TABS[next]]?.focus();
  };

  const tabLabel: Record<Tab, string> = { albums: `Albums (${albums.length})`, artists: `Artists (${artists.length})` };

  return (
    <div className="page missing-art-page">
      <header className="page-header">
        <h1 className="page-title">Missing Artwork</h1>
        <p className="page-subtitle">{plural(albums.length + artists.length, 'item')} without artwork</p>
      </header>

      <div className="missing-art-actions">
        <button type="button" className="btn btn-secondary" disabled={rescanning} onClick={() => void rescanAll()}>
          <RefreshCw size={16} className={rescanning ? 'spin' : undefined} aria-hidden="true" />
          {rescanning ? 'Scanning...' : 'Rescan All Folders'}
        </button>
        <button type="button" className="btn btn-primary" onClick={() => setDialogOpen(true)}>
          <Wand2 size={16} aria-hidden="true" />
          Fix All Missing Art
        </button>
        {message !== null && (
          <span className="missing-art-message" role="status">
            {message}
          </span>
        )}
      </div>

      <div className="tabs" role="tablist" aria-label="Missing artwork">
        {TABS.map((name) => (
          <button
            key={name}
            ref={(element) => {
              tabRefs.current[name] = element;
            }}
            type="button"
            role="tab"
            id={`missing-art-tab-${name}`}
            aria-selected={tab === name}
            aria-controls={`missing-art-panel-${name}`}
            tabIndex={tab === name ? 0 : -1}
            className={tab === name ? 'tab active' : 'tab'}
            onClick={() => setTab(name)}
            onKeyDown={onTabKey}
          >
            {tabLabel[name]}
          </button>
        ))}
      </div>

      <div role="tabpanel" id={`missing-art-panel-${tab}`} aria-labelledby={`missing-art-tab-${tab}`}>
        {tab === 'albums' ? (
          albums.length === 0 ? (
            <NothingMissing
              title="All albums have artwork"
              text="Every album in your library has album art attached."
            />
          ) : (
            <MissingArtList
              label="Albums without artwork"
              items={albums}
              renderRow={(album) => (
                <MissingArtRow
                  key={album.id}
                  thumb={
                    <AlbumArt
                      artName={album.art_cache_name}
                      artSource={album.art_source}
                      version={album.art_hash}
                      className="missing-art-thumb"
                      iconSize={22}
                    />
                  }
                  icon={<Disc3 size={14} aria-hidden="true" />}
                  name={album.name}
                  line={<AlbumLine album={album} />}
                  busy={rowBusy !== null}
                  onChoose={() => void chooseAlbumImage(album)}
                  onRescan={() => void rescanAlbum(album)}
                />
              )}
            />
          )
        ) : artists.length === 0 ? (
          <NothingMissing title="All artists have images" text="Every artist in your library has an image attached." />
        ) : (
          <MissingArtList
            label="Artists without images"
            items={artists}
            renderRow={(artist) => (
              <MissingArtRow
                key={artist.id}
                thumb={
                  <ArtistImage
                    imageName={artist.image_cache_name}
                    imageSource={artist.image_source}
                    className="missing-art-thumb round"
                    iconSize={22}
                  />
                }
                icon={<Users size={14} aria-hidden="true" />}
                name={artist.name}
                line="Artist"
                busy={rowBusy !== null}
                onChoose={() => void chooseArtistImage(artist)}
              />
            )}
          />
        )}
      </div>

      <ArtFixModal
        isOpen={dialogOpen}
        onClose={closeDialog}
        onComplete={loadLists}
        onReviewReady={showReview}
        followJobId={followJobId}
      />
    </div>
  );
}

function NothingMissing({ title, text }: { title: string; text: string }) {
  return (
    <div className="empty-state compact">
      <ImageOff size={44} aria-hidden="true" />
      <h2>{title}</h2>
      <p>{text}</p>
    </div>
  );
}

/** Each row's fixed height (a 48 px picture and 10 px above and below). */
export const MISSING_ART_ROW_HEIGHT = 68;
/** Lists up to this many rows are drawn whole. */
const MISSING_ART_WINDOWING_THRESHOLD = 60;

// The list of one tab; a long one draws the rows near the visible part and
// keeps the space of the others.
function MissingArtList<T>({
  label,
  items,
  renderRow,
}: {
  label: string;
  items: T[];
  renderRow: (item: T) => ReactNode;
}) {
  const body = useRef<HTMLUListElement>(null);
  const range = useRowWindow(body, items.length, MISSING_ART_ROW_HEIGHT, MISSING_ART_WINDOWING_THRESHOLD);
  const shown = range ? items.slice(range.start, range.end) : items;
  const style = range
    ? {
        paddingTop: range.start * MISSING_ART_ROW_HEIGHT,
        paddingBottom: (items.length - range.end) * MISSING_ART_ROW_HEIGHT,
      }
    : undefined;
  return (
    <ul ref={body} className="missing-art-list" aria-label={label} style={style}>
      {shown.map(renderRow)}
    </ul>
  );
}

interface MissingArtRowProps {
  thumb: ReactNode;
  icon: ReactNode;
  name: string;
  line: ReactNode;
  /** Another row's action runs: every button waits. */
  busy: boolean;
  onChoose: () => void;
  /** Albums only: rescan the album's folder for local art. */
  onRescan?: () => void;
}

// One album or artist without a picture, with "Choose Image" (and "Rescan").
function MissingArtRow({ thumb, icon, name, line, busy, onChoose, onRescan }: MissingArtRowProps) {
  return (
    <li className="missing-art-row">
      {thumb}
      <div className="missing-art-text">
        <span className="missing-art-name">
          {icon}
          <Truncated text={name} />
        </span>
        <span className="missing-art-line">{line}</span>
      </div>
      <button
        type="button"
        className="btn btn-secondary btn-small"
        title="Choose Image"
        disabled={busy}
        onClick={onChoose}
      >
        Choose Image
      </button>
      {onRescan && (
        <button type="button" className="btn btn-secondary btn-small" disabled={busy} onClick={onRescan}>
          Rescan
        </button>
      )}
    </li>
  );
}
