// The track table every track-showing page shares. A click on a row, or Enter
// on a focused row, plays it with the shown list as the queue; the secondary
// click and the row's "Track options" button open the TrackMenu; rows drag
// their track id onto drop targets.
//
// Long lists (artists, playlists of tens of thousands of tracks) draw only
// the rows near the visible part of their scrolling container; the table
// keeps its row count and each row its index for assistive technology, and
// the focused row stays drawn. Rows are memoised and read only whether they
// are current and playing, so playback progress never redraws them.
import {
  memo,
  useCallback,
  useEffect,
  useRef,
  useState,
  type CSSProperties,
  type KeyboardEvent,
  type MouseEvent,
} from 'react';
import { EllipsisVertical, Play } from 'lucide-react';
import type { Track } from '../bridge/types';
import { formatTime } from '../player/formatTime';
import { usePlayer } from '../player/PlayerContext';
import { writeTrackDrag } from './drag';
import { TrackMenu } from './TrackMenu';
import { scrollRowIntoView, useRowWindow } from './useRowWindow';
import { Truncated } from '../text/Name';
import './TrackList.css';

/** Height of one row in pixels; the stylesheet's .track-row uses the same. */
export const TRACK_ROW_HEIGHT = 52;

export interface TrackListProps {
  /** The tracks to show, in their given order. */
  tracks: Track[];
  /** The "Album" column; shown unless false. */
  showAlbum?: boolean;
  /** Called after the track menu added a track to a playlist. */
  onTrackChange?: () => void;
  /** Accessible name of the table. */
  label?: string;
}

interface OpenMenu {
  track: Track;
  x: number;
  y: number;
  /** Where the focus goes back to when a keyboard-opened menu closes. */
  returnFocus: HTMLElement | null;
  /** Counts openings, so each one is a fresh menu that loads its lists anew. */
  opening: number;
}

export function TrackList({ tracks, showAlbum = true, onTrackChange, label }: TrackListProps) {
  const { currentTrack, isPlaying, playTrack } = usePlayer();
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const [focusedIndex, setFocusedIndex] = useState(-1);
  const [pendingFocus, setPendingFocus] = useState(-1);
  const bodyRef = useRef<HTMLDivElement>(null);
  const tracksRef = useRef(tracks);
  tracksRef.current = tracks;

  const range = useRowWindow(bodyRef, tracks.length, TRACK_ROW_HEIGHT);

  const play = useCallback((index: number) => playTrack(tracksRef.current[index], tracksRef.current), [playTrack]);

  const menuRef = useRef<OpenMenu | null>(null);
  menuRef.current = menu;
  const openings = useRef(0);

  const openMenu = useCallback((index: number, x: number, y: number, returnFocus: HTMLElement | null) => {
    openings.current += 1;
    setMenu({ track: tracksRef.current[index], x, y, returnFocus, opening: openings.current });
  }, []);

  const closeMenu = useCallback(() => {
    const open = menuRef.current;
    const active = document.activeElement;
    const focusWasInMenu = !active || active === document.body || !!active.closest('[role="menu"]');
    setMenu(null);
    // Keyboard users go back to where they opened the menu.
    if (open?.returnFocus?.isConnected && focusWasInMenu) open.returnFocus.focus();
  }, []);

  const moveFocus = useCallback((index: number) => {
    const count = tracksRef.current.length;
    if (count === 0) return;
    const target = Math.max(0, Math.min(index, count - 1));
    scrollRowIntoView(bodyRef.current, target, TRACK_ROW_HEIGHT);
    setPendingFocus(target);
  }, []);

  // Focus a row once it is drawn (it may have needed a scroll first). No list
  // of dependencies: the row may be drawn only in a later render, after the scroll.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- runs after every render on purpose
  useEffect(() => {
    if (pendingFocus < 0) return;
    const row = bodyRef.current?.querySelector<HTMLElement>(`[data-index="${pendingFocus}"]`);
    if (row) {
      row.focus();
      setPendingFocus(-1);
    }
  });

  // One tab stop for the whole list: the row last focused, else the first. The arrow keys move between rows.
  const tabStop = focusedIndex >= 0 && focusedIndex < tracks.length ? focusedIndex : 0;
  const windowed = range !== null;
  const indices: number[] = [];
  if (range) {
    for (let i = range.start; i < range.end; i += 1) indices.push(i);
    // The focused row (and the one Tab enters on) stays drawn, so scrolling never takes the focus away.
    for (const keep of [tabStop, pendingFocus]) {
      if (keep >= 0 && keep < tracks.length && (keep < range.start || keep >= range.end) && !indices.includes(keep)) {
        indices.push(keep);
      }
    }
    indices.sort((a, b) => a - b);
  } else {
    for (let i = 0; i < tracks.length; i += 1) indices.push(i);
  }

  const currentId = currentTrack?.id;
  const columns = showAlbum ? 'track-list with-album' : 'track-list';

  return (
    <div className={columns} role="table" aria-label={label} aria-rowcount={tracks.length + 1}>
      <div className="track-list-header" role="rowgroup">
        <div className="track-row-grid track-header-row" role="row" aria-rowindex={1}>
          <div role="columnheader" className="track-col-num">
            #
          </div>
          <div role="columnheader">Title</div>
          <div role="columnheader">Artist</div>
          {showAlbum && <div role="columnheader">Album</div>}
          <div role="columnheader" className="track-col-duration">
            Duration
          </div>
          <div role="columnheader" aria-label="Actions" />
        </div>
      </div>
      <div
        ref={bodyRef}
        className={windowed ? 'track-list-body windowed' : 'track-list-body'}
        role="rowgroup"
        style={windowed ? { height: tracks.length * TRACK_ROW_HEIGHT } : undefined}
      >
        {indices.map((index) => {
          const track = tracks[index];
          const isCurrent = track.id === currentId;
          return (
            <TrackRow
              key={track.id}
              track={track}
              index={index}
              showAlbum={showAlbum}
              isCurrent={isCurrent}
              isPlaying={isCurrent && isPlaying}
              isTabStop={index === tabStop}
              top={windowed ? index * TRACK_ROW_HEIGHT : undefined}
              onPlay={play}
              onMenu={openMenu}
              onFocusRow={setFocusedIndex}
              onMoveFocus={moveFocus}
            />
          );
        })}
      </div>
      {menu && (
        <TrackMenu
          key={menu.opening}
          track={menu.track}
          x={menu.x}
          y={menu.y}
          onClose={closeMenu}
          onTrackChange={onTrackChange}
        />
      )}
    </div>
  );
}

interface TrackRowProps {
  track: Track;
  index: number;
  showAlbum: boolean;
  isCurrent: boolean;
  isPlaying: boolean;
  /** The row Tab enters the list on; the others are reached with the arrow keys. */
  isTabStop: boolean;
  /** Offset in a windowed list; undefined when the list is drawn whole. */
  top: number | undefined;
  onPlay: (index: number) => void;
  onMenu: (index: number, x: number, y: number, returnFocus: HTMLElement | null) => void;
  onFocusRow: (index: number) => void;
  onMoveFocus: (index: number) => void;
}

const TrackRow = memo(function TrackRow({
  track,
  index,
  showAlbum,
  isCurrent,
  isPlaying,
  isTabStop,
  top,
  onPlay,
  onMenu,
  onFocusRow,
  onMoveFocus,
}: TrackRowProps) {
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    // Keys on the row itself only: Enter on its menu button opens the menu.
    if (event.target !== event.currentTarget) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      onPlay(index);
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      onMoveFocus(index + (event.key === 'ArrowDown' ? 1 : -1));
    } else if (event.key === 'Home' || event.key === 'End') {
      event.preventDefault();
      onMoveFocus(event.key === 'Home' ? 0 : Number.MAX_SAFE_INTEGER);
    } else if (event.key === 'ContextMenu' || (event.shiftKey && event.key === 'F10')) {
      event.preventDefault();
      const box = event.currentTarget.getBoundingClientRect();
      onMenu(index, box.left + 48, box.bottom, event.currentTarget);
    }
  };

  const onContextMenu = (event: MouseEvent<HTMLDivElement>) => {
    event.preventDefault();
    onMenu(index, event.clientX, event.clientY, null);
  };

  const onMenuButton = (event: MouseEvent<HTMLButtonElement>) => {
    event.stopPropagation();
    const button = event.currentTarget;
    if (event.detail === 0) {
      // Opened from the keyboard: below the button rather than at (0, 0).
      const box = button.getBoundingClientRect();
      onMenu(index, box.left, box.bottom, button);
    } else {
      onMenu(index, event.clientX, event.clientY, null);
    }
  };

  const style: CSSProperties | undefined = top === undefined ? undefined : { transform: `translateY(${top}px)` };
  const number = track.track_no ?? index + 1;

  return (
    <div
      className={isCurrent ? 'track-row-grid track-row current' : 'track-row-grid track-row'}
      role="row"
      aria-rowindex={index + 2}
      aria-current={isCurrent ? 'true' : undefined}
      data-index={index}
      tabIndex={isTabStop ? 0 : -1}
      draggable
      style={style}
      onClick={() => onPlay(index)}
      onKeyDown={onKeyDown}
      onContextMenu={onContextMenu}
      onFocus={(event) => event.target === event.currentTarget && onFocusRow(index)}
      onDragStart={(event) => writeTrackDrag(event.dataTransfer, [track.id])}
    >
      <div role="cell" className="track-col-num">
        {isPlaying ? (
          <span className="track-playing-sign">♫</span>
        ) : (
          <>
            <span className="track-number">{number}</span>
            <Play className="track-hover-play" size={14} fill="currentColor" aria-hidden="true" />
          </>
        )}
      </div>
      <Truncated as="div" role="cell" className="track-title" text={track.title} />
      <Truncated as="div" role="cell" className="track-artist" text={track.artist} />
      {showAlbum && <Truncated as="div" role="cell" className="track-album" text={track.album} />}
      <div role="cell" className="track-col-duration">
        {formatTime(track.duration_ms)}
      </div>
      <div role="cell" className="track-col-menu">
        <button
          type="button"
          className="icon-button track-menu-button"
          aria-label="Track options"
          aria-haspopup="menu"
          tabIndex={isTabStop ? 0 : -1}
          onClick={onMenuButton}
        >
          <EllipsisVertical size={16} />
        </button>
      </div>
    </div>
  );
});
