// The library's start page. For now its home view holds the recently added
// tracks; the counts, albums, artists and their views join it here.
import { useEffect, useState } from 'react';
import { bridge } from '../bridge/bridge';
import type { Track } from '../bridge/types';
import type { ToastFn } from '../shell/ShellContext';
import { TrackList } from '../tracks/TrackList';

export const RECENTLY_ADDED_LIMIT = 20;

export interface LibraryPageProps {
  onToast: ToastFn;
}

export function LibraryPage({ onToast }: LibraryPageProps) {
  const [recent, setRecent] = useState<Track[]>([]);

  useEffect(() => {
    let live = true;
    // Not awaited: the port only has to be known by the time pictures draw.
    void bridge.loadAudioServerPort().catch(() => null);
    bridge.getRecentlyAdded(RECENTLY_ADDED_LIMIT).then(
      (tracks) => live && Array.isArray(tracks) && setRecent(tracks),
      () => undefined, // a failure leaves the section as it was
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <div className="page library-page">
      <header className="page-header">
        <h1 className="page-title">Your Library</h1>
        <p className="page-subtitle">Browse your music collection</p>
      </header>
      {recent.length > 0 && (
        <section className="page-section" aria-labelledby="recently-added-heading">
          <h2 className="section-title" id="recently-added-heading">
            Recently Added
          </h2>
          <TrackList tracks={recent} showAlbum onToast={onToast} label="Recently Added" />
        </section>
      )}
    </div>
  );
}
