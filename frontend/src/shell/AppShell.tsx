// The frame: update banner, the layout grid (sidebar, top bar, routed main
// region, transfer panel, player bar) and the toasts, all inside the player.
// It owns the one navigation blocker (sync guard) and the global shortcuts.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { Outlet, useBlocker, useLocation, type BlockerFunction } from 'react-router-dom';
import { bridge } from '../bridge/bridge';
import type { LiveJobs } from '../bridge/types';
import { useJobEvents, type Subscribe } from '../jobs/useJobRun';
import { PlayerProvider } from '../player/PlayerContext';
import { PlayerBar } from '../player/PlayerBar';
import { TransferQueuePanel } from '../transfers/TransferQueuePanel';
import { LEAVE_DURING_SYNC_QUESTION, leavingDevicesDuringSync, useGuardedNavigate } from './navigation';
import { ShellContext, type ShellFunctions, type ToastFn } from './ShellContext';
import { useSyncState } from './SyncStateContext';
import { Sidebar } from './Sidebar';
import { ToastStack, type Toast } from './ToastStack';
import { SEARCH_INPUT_ID, TopBar } from './TopBar';
import { UpdateBanner } from './UpdateBanner';
import './AppShell.css';

// One blocker serves every route change: links and buttons, shortcuts, and
// history steps the page did not start. Refusing keeps "/devices" (for a
// history step the router restores the entry), so the user is asked once.
function useSyncGuard() {
  const { syncing } = useSyncState();
  const shouldBlock = useCallback<BlockerFunction>(
    ({ currentLocation, nextLocation }) =>
      leavingDevicesDuringSync(syncing, currentLocation.pathname, nextLocation.pathname),
    [syncing],
  );
  const blocker = useBlocker(shouldBlock);
  useEffect(() => {
    if (blocker.state !== 'blocked') return;
    if (window.confirm(LEAVE_DURING_SYNC_QUESTION)) blocker.proceed();
    else blocker.reset();
  }, [blocker]);
}

// The window's close button (or the window manager's close) while a sync, a
// transfer or an art fix runs: the shell holds the close and asks here. The
// user gets the same question as before leaving the Devices page during a
// sync; staying keeps every run going, leaving ends the application, which
// stops the runs cleanly. The shell is told first that the question is on
// screen, so it waits for the user however long they take.
const onCloseRequested: Subscribe<LiveJobs> = (handler) => bridge.onCloseRequested(handler);

async function askBeforeClosing(): Promise<void> {
  try {
    await bridge.answerClose('asking');
  } catch {
    return; // nobody waits for the answer any more
  }
  const leave = window.confirm(LEAVE_DURING_SYNC_QUESTION);
  bridge.answerClose(leave ? 'leave' : 'stay').catch(() => undefined);
}

function useCloseQuestion() {
  useJobEvents(onCloseRequested, () => void askBeforeClosing());
}

function useGlobalShortcuts() {
  const navigate = useGuardedNavigate();
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
      const key = event.key.toLowerCase();
      if (key === 'k') {
        event.preventDefault();
        document.getElementById(SEARCH_INPUT_ID)?.focus();
      } else if (key === 'p') {
        event.preventDefault();
        navigate('/playlists');
      }
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, [navigate]);
}

function useToasts() {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const nextId = useRef(1);
  const onToast = useCallback<ToastFn>((message, type = 'info') => {
    const id = nextId.current++;
    setToasts((list) => [...list, { id, message, type }]);
  }, []);
  const closeToast = useCallback((id: number) => setToasts((list) => list.filter((t) => t.id !== id)), []);
  return { toasts, onToast, closeToast };
}

// The main region is one scroller shared by every page: a page opened from
// another starts at its top, not at the offset the last page was left at.
function useScrollToTopOnNewPage() {
  const main = useRef<HTMLElement>(null);
  const { pathname } = useLocation();
  useLayoutEffect(() => {
    if (main.current) main.current.scrollTop = 0;
  }, [pathname]);
  return main;
}

export function AppShell() {
  useSyncGuard();
  useCloseQuestion();
  const main = useScrollToTopOnNewPage();
  useGlobalShortcuts();
  const { toasts, onToast, closeToast } = useToasts();
  const [transfersOpen, setTransfersOpen] = useState(false);
  const shell = useMemo<ShellFunctions>(() => ({ onToast }), [onToast]);
  const toggleTransfers = useCallback(() => setTransfersOpen((open) => !open), []);

  return (
    <ShellContext.Provider value={shell}>
      <PlayerProvider>
        <div className="app">
          <UpdateBanner />
          <div className="app-layout">
            <Sidebar />
            <TopBar />
            <main className="main-content" ref={main}>
              <Outlet />
            </main>
            <TransferQueuePanel isOpen={transfersOpen} onToggle={toggleTransfers} />
            <div className="player-bar-slot">
              <PlayerBar />
            </div>
            {/* Inside the layout, so that the toasts start below the update
                banner and never cover its buttons. */}
            <ToastStack toasts={toasts} onClose={closeToast} />
          </div>
        </div>
      </PlayerProvider>
    </ShellContext.Provider>
  );
}
