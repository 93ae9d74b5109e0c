import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useLocation, useSearchParams } from 'react-router-dom';
import { ChevronLeft, ChevronRight, Search, User } from 'lucide-react';
import { useGuardedNavigate } from './navigation';

export const SEARCH_DELAY_MS = 300;
export const SEARCH_INPUT_ID = 'global-search-input';

const onMac = typeof navigator !== 'undefined' && /mac/i.test(navigator.userAgent);

function searchPath(text: string): string | null {
  const query = text.trim();
  return query === '' ? null : `/search?q=${encodeURIComponent(query)}`;
}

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

  // Any route change cancels a pending search; leaving the search page empties
  // the field, and arriving on it (by history) shows the query it holds.
  const onSearchPage = location.pathname.startsWith('/search');
  const queryParam = searchParams.get('q') ?? '';
  useEffect(() => {
    cancelTimer();
    if (!onSearchPage) setText('');
    else setText((current) => (current.trim() === '' ? queryParam : current));
  }, [location.key, onSearchPage, queryParam]);

  useEffect(() => cancelTimer, []);

  const onChange = (value: string) => {
    setText(value);
    cancelTimer();
    timer.current = window.setTimeout(() => {
      timer.current = undefined;
      const path = searchPath(value);
      if (path) navigate(path);
    }, SEARCH_DELAY_MS);
  };

  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    cancelTimer();
    const path = searchPath(text);
    if (path) navigate(path);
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
