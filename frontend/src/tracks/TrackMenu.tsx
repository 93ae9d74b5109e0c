// The per-track menu: add to a playlist, send to a saved player, reveal the
// file. Drawn into the document body, fixed to the window and kept inside it;
// one menu is open at a time across the page.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { ChevronLeft, ChevronRight, FolderOpen, ListMusic, ListPlus, Smartphone } from 'lucide-react';
import { bridge } from '../bridge/bridge';
import type { DeviceProfile, Playlist, Track } from '../bridge/types';
import { listShown, useDeviceProfiles, usePlaylists } from '../data/queries';
import { useToast } from '../shell/ShellContext';
import { Truncated } from '../text/Name';
import './TrackMenu.css';

export const MENU_WIDTH_ALLOWANCE = 220;
export const MENU_HEIGHT_ALLOWANCE = 300;
export const ADDED_CLOSE_MS = 600;
export const NOT_AVAILABLE_CLOSE_MS = 800;

export interface TrackMenuProps {
  track: Track;
  /** Pointer position (window coordinates) at which the menu opened. */
  x: number;
  y: number;
  onClose: () => void;
  /** Called after the track was added to a playlist. */
  onTrackChange?: () => void;
}

type Pane = 'main' | 'playlists' | 'devices';

/** Where the menu's top-left corner goes so that it stays inside the window. */
export function menuPlacement(x: number, y: number, innerWidth: number, innerHeight: number) {
  return {
    left: Math.max(0, Math.min(x, innerWidth - MENU_WIDTH_ALLOWANCE)),
    top: Math.max(0, Math.min(y, innerHeight - MENU_HEIGHT_ALLOWANCE)),
  };
}

// The close function of the menu open now, so opening another closes it.
let closeOpenMenu: (() => void) | null = null;

function menuItems(menu: HTMLElement | null): HTMLElement[] {
  return menu ? Array.from(menu.querySelectorAll<HTMLElement>('[role="menuitem"]')) : [];
}

export function TrackMenu({ track, x, y, onClose, onTrackChange }: TrackMenuProps) {
  const menuRef = useRef<HTMLDivElement>(null);
  const [pane, setPane] = useState<Pane>('main');
  const [feedback, setFeedback] = useState<string | null>(null);
  const inShell = bridge.isDesktopShell;
  // Each opening asks for both lists afresh (showing what is known at once);
  // a failed load is an empty list. Devices are asked for inside the shell only.
  const playlists = listShown(usePlaylists());
  const devices = listShown(useDeviceProfiles(inShell));
  const onToast = useToast();
  const timer = useRef<number | undefined>(undefined);
  const live = useRef(true);

  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const close = useCallback(() => onCloseRef.current(), []);

  useLayoutEffect(() => {
    live.current = true;
    if (closeOpenMenu && closeOpenMenu !== close) closeOpenMenu();
    closeOpenMenu = close;
    return () => {
      live.current = false;
      window.clearTimeout(timer.current);
      if (closeOpenMenu === close) closeOpenMenu = null;
    };
  }, [close]);

  useEffect(() => {
    const onPointerDown = (event: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(event.target as Node)) close();
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        close();
      } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        const items = menuItems(menuRef.current);
        if (items.length === 0) return;
        const at = items.indexOf(document.activeElement as HTMLElement);
        const next = event.key === 'ArrowDown' ? (at + 1) % items.length : at <= 0 ? items.length - 1 : at - 1;
        items[next].focus();
      }
    };
    document.addEventListener('mousedown', onPointerDown);
    document.addEventListener('keydown', onKeyDown);
    return () => {
      document.removeEventListener('mousedown', onPointerDown);
      document.removeEventListener('keydown', onKeyDown);
    };
  }, [close]);

  const closeLater = (ms: number) => {
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(close, ms);
  };

  const addToPlaylist = async (playlist: Playlist) => {
    try {
      await bridge.addTrackToPlaylist(playlist.id, track.id);
    } catch {
      if (live.current) setFeedback('Failed');
      return;
    }
    if (!live.current) return;
    setFeedback('Added');
    onTrackChange?.();
    closeLater(ADDED_CLOSE_MS);
  };

  const sendToDevice = async (device: DeviceProfile) => {
    let sent = true;
    try {
      await bridge.createTransferJob(device.id, [track.id]);
    } catch {
      sent = false;
    }
    if (live.current) close();
    if (sent) onToast(`Sending "${track.title}" to ${device.name}`, 'info');
    else onToast(`Failed to send to ${device.name}`, 'error');
  };

  const reveal = async () => {
    try {
      await bridge.revealInFileManager(track.path);
    } catch {
      if (!live.current) return;
      setFeedback('Not available');
      closeLater(NOT_AVAILABLE_CLOSE_MS);
      return;
    }
    if (live.current) close();
  };

  const { left, top } = menuPlacement(x, y, window.innerWidth, window.innerHeight);

  let body;
  if (feedback !== null) {
    body = (
      <div className="track-menu-feedback" role="status">
        {feedback}
      </div>
    );
  } else if (pane === 'playlists') {
    body = (
      <>
        <PaneHeader title="Add to playlist" onBack={() => setPane('main')} />
        <div className="track-menu-list">
          {playlists.length === 0 ? (
            <div className="track-menu-empty">No playlists yet</div>
          ) : (
            playlists.map((playlist) => (
              <MenuItem key={playlist.id} icon={<ListMusic size={15} />} onSelect={() => void addToPlaylist(playlist)}>
                {playlist.name}
              </MenuItem>
            ))
          )}
        </div>
      </>
    );
  } else if (pane === 'devices') {
    body = (
      <>
        <PaneHeader title="Send to device" onBack={() => setPane('main')} />
        <div className="track-menu-list">
          {devices.map((device) => (
            <MenuItem key={device.id} icon={<Smartphone size={15} />} onSelect={() => void sendToDevice(device)}>
              {device.name}
            </MenuItem>
          ))}
        </div>
      </>
    );
  } else {
    body = (
      <>
        <MenuItem
          icon={<ListPlus size={15} />}
          trailing={<ChevronRight size={15} />}
          onSelect={() => setPane('playlists')}
        >
          Add to playlist
        </MenuItem>
        {inShell && devices.length > 0 && (
          <MenuItem
            icon={<Smartphone size={15} />}
            trailing={<ChevronRight size={15} />}
            onSelect={() => setPane('devices')}
          >
            Send to device
          </MenuItem>
        )}
        {inShell && (
          <MenuItem icon={<FolderOpen size={15} />} onSelect={() => void reveal()}>
            Reveal in file manager
          </MenuItem>
        )}
      </>
    );
  }

  return createPortal(
    <div
      ref={menuRef}
      className="track-menu"
      role="menu"
      aria-label="Track actions"
      style={{ position: 'fixed', left, top, zIndex: 1000 }}
      onContextMenu={(event) => event.preventDefault()}
    >
      {body}
    </div>,
    document.body,
  );
}

function MenuItem({
  icon,
  trailing,
  onSelect,
  children,
}: {
  icon: ReactNode;
  trailing?: ReactNode;
  onSelect: () => void;
  /** A playlist's or player's name, or the entry's own text. */
  children: string;
}) {
  return (
    <button type="button" role="menuitem" className="track-menu-item" onClick={onSelect}>
      <span className="track-menu-icon" aria-hidden="true">
        {icon}
      </span>
      <Truncated className="track-menu-label" text={children} />
      {trailing && (
        <span className="track-menu-trailing" aria-hidden="true">
          {trailing}
        </span>
      )}
    </button>
  );
}

function PaneHeader({ title, onBack }: { title: string; onBack: () => void }) {
  return (
    <div className="track-menu-header">
      <button type="button" className="icon-button track-menu-back" aria-label="Back" onClick={onBack}>
        <ChevronLeft size={16} />
      </button>
      <span className="track-menu-title">{title}</span>
    </div>
  );
}
