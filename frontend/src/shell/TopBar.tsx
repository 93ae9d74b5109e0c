import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useLocation, useSearchParams } from 'react-router-dom';
import { ChevronLeft, ChevronRight, Search, User } from 'lucide-react';
import { useGuardedNavigate } from './navigation';
import './TopBar.css';

export const SEARCH_DELAY_MS = 300;
export const SEARCH_INPUT_ID = 'global-search-input';

const onMac = typeof navigator !== 'undefined' && /mac/i.test(navigator.userAgent);

export function TopBar() {
  const location = useLocation();
  const [searchParams] = useSearchParams();
  const navigate = useGuardedNavigate();
  const [text, setText] = useState('');
  const [focused, setFocused] = useState(false);
  const timer = useRef<number | undefined>(undefined);

  const cancelTimer = () => {
    window.clearTimeout(timer.current);
    timer.current = undefined;
  };

  // Any route change cancels a pending search. Leaving the search page empties
  // the field; arriving on a search the field did not start (a history step,
  // a restored route) shows that search's text.
  const onSearchPage = location.pathname.startsWith('/search');
  const queryParam = searchParams.get('q') ?? '';
  const lastSearched = useRef<string | null>(null);
  useEffect(() => {
    cancelTimer();
    if (!onSearchPage) {
      lastSearched.current = null;
      setText('');
    } else if (queryParam !== lastSearched.current) {
      lastSearched.current = queryParam;
      setText(queryParam);
    }
  }, [location.key, onSearchPage, queryParam]);

  useEffect(() => cancelTimer, []);

  const search = (value: string) => {
    const query = value.trim();
    if (query === '') return;
    lastSearched.current = query;
    navigate(`/search?q=${encodeURIComponent(query)}`);
  };

  const onChange = (value: string) => {
    setText(value);
    cancelTimer();
    timer.current = window.setTimeout(() => {
      timer.current = undefined;
      search(value);
    }, SEARCH_DELAY_MS);
  };

  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    cancelTimer();
    search(text);
  };

  return (
    <header className="topbar">
      <div className="topbar-history">
        <button type="button" className="icon-button round" aria-label="Go back" onClick={() => navigate(-1)}>
          <ChevronLeft size={20} aria-hidden="true" />
        </button>
        <button type="button" className="icon-button round" aria-label="Go forward" onClick={() => navigate(1)}>
          <ChevronRight size={20} aria-hidden="true" />
        </button>
      </div>

      <form role="search" aria-label="Search" className="topbar-search" onSubmit={onSubmit}>
        <Search size={18} aria-hidden="true" className="topbar-search-icon" />
        <input
          id={SEARCH_INPUT_ID}
          type="text"
          autoComplete="off"
          spellCheck={false}
          placeholder="Search tracks, artists, albums..."
          value={text}
          onChange={(event) => onChange(event.target.value)}
          onFocus={() => setFocused(true)}
          onBlur={() => setFocused(false)}
        />
        {!focused && (
          <kbd className="topbar-search-hint" aria-hidden="true">
            {onMac ? '⌘K' : 'Ctrl K'}
          </kbd>
        )}
      </form>

      <div className="topbar-right">
        <span className="topbar-status">
          <span className="status-dot" aria-hidden="true" />
          Ready
        </span>
        <button type="button" className="icon-button round profile-button" aria-label="User profile">
          <User size={18} aria-hidden="true" />
        </button>
      </div>
    </header>
  );
}
