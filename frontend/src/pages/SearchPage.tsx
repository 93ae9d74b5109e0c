// The results of the top bar's search: the text comes in as the query
// parameter `q`. One search is pending at most: each change of `q` (and the
// page's opening) schedules it 250 ms later, cancelling the one before;
// leaving the page cancels it, and only the newest text's answer shows.
import { useEffect, useState } from 'react';
import { useSearchParams } from 'react-router-dom';
import { Loader2, Search } from 'lucide-react';
import { bridge } from '../bridge/bridge';
import type { Track } from '../bridge/types';
import { LIBRARY_KEYS, listShown, useBridgeQuery } from '../data/queries';
import { TrackList } from '../tracks/TrackList';
import { Name } from '../text/Name';

export const SEARCH_DELAY_MS = 250;

const NO_TRACKS: Track[] = [];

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

export function SearchPage() {
  const [params] = useSearchParams();
  const q = params.get('q') ?? '';
  // The trimmed text whose search is due: none until 250 ms after `q` last
  // changed. Answers are kept by text, so an answer for an older text never
  // shows; leaving the page before the time is up sends nothing.
  const [due, setDue] = useState<string | null>(null);
  useEffect(() => {
    setDue(null);
    const timer = window.setTimeout(() => setDue(q.trim()), SEARCH_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [q]);
  const text = due ?? '';
  const answer = useBridgeQuery(LIBRARY_KEYS.search(text), () => bridge.searchTracks(text), { enabled: text !== '' });
  const searching = text !== '' && answer.isFetching;
  // A failure counts as an answer without tracks.
  const searched = text !== '' && !searching && (answer.data !== undefined || answer.isError);
  const results = searched ? listShown(answer) : NO_TRACKS;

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

  const status = searching
    ? 'Searching...'
    : searched
      ? resultCountText(results.length)
      : 'Showing matches from your library';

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
        results.length > 0 && <TrackList tracks={results} showAlbum label="Search results" />
      )}
    </div>
  );
}
