// The results of the top bar's search: the text comes in as the query
// parameter `q`. One search is pending at most: each change of `q` (and the
// page's opening) schedules it 250 ms later, cancelling the one before;
// leaving the page cancels it, and only the newest search's answer counts.
import { useEffect, useRef, useState } from 'react';
import { useSearchParams } from 'react-router-dom';
import { Loader2, Search } from 'lucide-react';
import { bridge } from '../bridge/bridge';
import type { Track } from '../bridge/types';
import type { ToastFn } from '../shell/ShellContext';
import { TrackList } from '../tracks/TrackList';
import { Name } from '../text/Name';

export const SEARCH_DELAY_MS = 250;

export interface SearchPageProps {
  onToast: ToastFn;
}

/** The most tracks one search answers; the library may hold more matches. */
export const SEARCH_RESULT_LIMIT = 200;

/**
 * "1 track found", "12 tracks found"; a full answer was cut by the limit,
 * so it gives no total: "Showing the first 200 matches".
 */
export function resultCountText(count: number): string {
  if (count >= SEARCH_RESULT_LIMIT) return `Showing the first ${SEARCH_RESULT_LIMIT} matches`;
  return `${count} ${count === 1 ? 'track' : 'tracks'} found`;
}

export function SearchPage({ onToast }: SearchPageProps) {
  const [params] = useSearchParams();
  const q = params.get('q') ?? '';
  const [results, setResults] = useState<Track[]>([]);
  const [searching, setSearching] = useState(false);
  const [searched, setSearched] = useState(false);
  const searchNumber = useRef(0);

  useEffect(() => {
    const ticket = ++searchNumber.current;
    const isCurrent = () => ticket === searchNumber.current;
    setSearched(false); // no answer for this text yet
    const timer = window.setTimeout(() => {
      const text = q.trim();
      if (text === '') {
        setResults([]);
        setSearching(false);
        return;
      }
      setSearching(true);
      bridge
        .searchTracks(text)
        .then(
          (tracks) => (Array.isArray(tracks) ? tracks : []),
          () => [] as Track[],
        )
        .then((tracks) => {
          if (!isCurrent()) return;
          setResults(tracks);
          setSearched(true);
          setSearching(false);
        });
    }, SEARCH_DELAY_MS);
    return () => {
      window.clearTimeout(timer);
      // A newer text or leaving the page: this search's answer no longer counts.
      if (isCurrent()) searchNumber.current += 1;
    };
  }, [q]);

  if (q === '') {
    return (
      <div className="page search-page">
        <div className="empty-state">
          <Search size={48} strokeWidth={1.5} aria-hidden="true" />
          <h2>Search your library</h2>
          <p>Find tracks, artists, and albums in your collection</p>
        </div>
      </div>
    );
  }

  const status = searching ? 'Searching...' : searched ? resultCountText(results.length) : 'Showing matches from your library';

  return (
    <div className="page search-page">
      <header className="page-header">
        <h1 className="page-title">
          Results for “<Name>{q}</Name>”
        </h1>
        <p className="page-subtitle" role="status">
          {status}
        </p>
      </header>
      {searching ? (
        <div className="loading-state">
          <Loader2 size={28} className="spin" aria-label="Searching" />
        </div>
      ) : searched && results.length === 0 ? (
        <div className="empty-state">
          <Search size={48} strokeWidth={1.5} aria-hidden="true" />
          <h2>No results</h2>
          <p>
            No tracks matched “<Name>{q}</Name>” in your library.
          </p>
        </div>
      ) : (
        results.length > 0 && <TrackList tracks={results} showAlbum onToast={onToast} label="Search results" />
      )}
    </div>
  );
}
