// The page-wide player: one audio element streaming library files from the
// media server, the play queue with its shuffle order, and the repeat mode.
//
// Two contexts: usePlayer() for the track, queue and controls, and
// usePlayerPosition() for the position and duration, which change about four
// times a second. Track lists read only the first, so playback progress never
// re-renders their rows.
//
// The authoritative state lives in a ref updated synchronously with each
// change, so the element's event handlers, installed once, always act on the
// current queue and modes.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { bridge } from '../bridge/bridge';
import type { Track } from '../bridge/types';
import {
  endedAction,
  makeShuffleOrder,
  nextIndex,
  nextRepeatMode,
  previousAction,
  type QueuePosition,
  type RandomSource,
  type RepeatMode,
} from './queue';
import { StallWatch } from './stallWatch';

/** What the player needs of an audio element (tests hand in a stub). */
export type PlayerAudio = Pick<
  HTMLAudioElement,
  | 'src'
  | 'currentTime'
  | 'duration'
  | 'volume'
  | 'muted'
  | 'paused'
  | 'ended'
  | 'error'
  | 'play'
  | 'pause'
  | 'load'
  | 'removeAttribute'
  | 'addEventListener'
  | 'removeEventListener'
>;

export const INITIAL_VOLUME = 0.7;

/** How often the player looks for a stream that stopped moving. */
export const STALL_CHECK_MS = 1000;

export interface PlayerState {
  currentTrack: Track | null;
  queue: Track[];
  queueIndex: number;
  isPlaying: boolean;
  volume: number;
  isMuted: boolean;
  shuffleOn: boolean;
  repeatMode: RepeatMode;
}

export interface PlayerActions {
  /** Makes `list` the queue and plays `track` (the list's first entry when it is not in it). */
  playTrack(track: Track, list: Track[]): void;
  togglePlay(): void;
  nextTrack(): void;
  prevTrack(): void;
  /** Seconds, clamped to 0..duration (0 while the duration is unknown). */
  seek(seconds: number): void;
  /** Clamped to 0..1; the muted flag stays as it is. */
  setVolume(level: number): void;
  toggleMute(): void;
  toggleShuffle(): void;
  cycleRepeat(): void;
}

export type PlayerContextValue = PlayerState & PlayerActions;

export interface PlayerPosition {
  /** Seconds. */
  currentTime: number;
  /** Seconds; 0 until known. */
  duration: number;
}

const INITIAL_STATE: PlayerState = {
  currentTrack: null,
  queue: [],
  queueIndex: -1,
  isPlaying: false,
  volume: INITIAL_VOLUME,
  isMuted: false,
  shuffleOn: false,
  repeatMode: 'off',
};

const NO_POSITION: PlayerPosition = { currentTime: 0, duration: 0 };
const noop = () => undefined;

const PlayerContext = createContext<PlayerContextValue>({
  ...INITIAL_STATE,
  playTrack: noop,
  togglePlay: noop,
  nextTrack: noop,
  prevTrack: noop,
  seek: noop,
  setVolume: noop,
  toggleMute: noop,
  toggleShuffle: noop,
  cycleRepeat: noop,
});
const PlayerPositionContext = createContext<PlayerPosition>(NO_POSITION);

export function usePlayer(): PlayerContextValue {
  return useContext(PlayerContext);
}

export function usePlayerPosition(): PlayerPosition {
  return useContext(PlayerPositionContext);
}

function finiteOrZero(value: number): number {
  return Number.isFinite(value) && value > 0 ? value : 0;
}

function clamp(value: number, low: number, high: number): number {
  return Math.min(Math.max(value, low), high);
}

/** Starts playback; a refusal (autoplay policy, no source) only clears isPlaying. */
function startPlayback(audio: PlayerAudio, refused: () => void): void {
  try {
    const started = audio.play();
    if (started && typeof started.catch === 'function') started.catch(refused);
  } catch {
    refused();
  }
}

/** Pauses the element and drops its source, so it stops loading from the media server. */
function releaseSource(audio: PlayerAudio): void {
  if (!audio.paused) audio.pause();
  if (audio.src) {
    audio.removeAttribute('src');
    audio.load();
  }
}

export interface PlayerProviderProps {
  children: ReactNode;
  /** Makes the audio element; `new Audio()` unless given (tests pass a stub). */
  createAudio?: () => PlayerAudio;
  /** Random source of the shuffle order. */
  random?: RandomSource;
}

export function PlayerProvider({ children, createAudio, random = Math.random }: PlayerProviderProps) {
  const audioRef = useRef<PlayerAudio | null>(null);
  if (audioRef.current === null) {
    const audio = createAudio ? createAudio() : new Audio();
    audio.volume = INITIAL_VOLUME;
    audioRef.current = audio;
  }

  const [state, setState] = useState<PlayerState>(INITIAL_STATE);
  const [position, setPosition] = useState<PlayerPosition>(NO_POSITION);
  const stateRef = useRef<PlayerState>(INITIAL_STATE);
  const shuffleOrderRef = useRef<number[]>([]);
  const loadTicket = useRef(0);
  const stallWatch = useRef(new StallWatch());
  // Set while the stall watch pauses the element only to play it again: that
  // pause is no pause to the person listening.
  const nudging = useRef(false);
  const randomRef = useRef(random);
  randomRef.current = random;

  const update = useCallback((patch: Partial<PlayerState>) => {
    stateRef.current = { ...stateRef.current, ...patch };
    setState(stateRef.current);
  }, []);

  const queuePosition = useCallback((): QueuePosition => {
    const s = stateRef.current;
    return {
      length: s.queue.length,
      index: s.queueIndex,
      shuffleOn: s.shuffleOn,
      shuffleOrder: shuffleOrderRef.current,
      repeatMode: s.repeatMode,
    };
  }, []);

  const loadAndPlay = useCallback(
    (index: number, list: Track[]) => {
      const audio = audioRef.current;
      if (!audio || index < 0 || index >= list.length) return;
      const track = list[index];
      const ticket = ++loadTicket.current;
      update({ currentTrack: track, queueIndex: index });
      setPosition(NO_POSITION);
      const noSource = () => {
        // Nothing plays: stop whatever the element still held.
        releaseSource(audio);
        update({ isPlaying: false });
      };
      bridge.audioUrl(track.path).then(
        (url) => {
          // Only the newest load may set the source.
          if (ticket !== loadTicket.current) return;
          if (!url) return noSource();
          audio.src = url;
          stallWatch.current.reset(Date.now());
          startPlayback(audio, () => {
            if (ticket === loadTicket.current) update({ isPlaying: false });
          });
        },
        () => {
          if (ticket === loadTicket.current) noSource();
        },
      );
    },
    [update],
  );

  const playTrack = useCallback(
    (track: Track, list: Track[]) => {
      const found = list.findIndex((entry) => entry.id === track.id);
      const index = found >= 0 ? found : 0;
      update({ queue: list, queueIndex: index });
      if (stateRef.current.shuffleOn) shuffleOrderRef.current = makeShuffleOrder(list.length, index, randomRef.current);
      loadAndPlay(index, list);
    },
    [update, loadAndPlay],
  );

  const togglePlay = useCallback(() => {
    const audio = audioRef.current;
    const s = stateRef.current;
    if (!audio || !s.currentTrack) return;
    if (!audio.paused) audio.pause();
    // A track shown without a source (no URL at the time) asks for its URL again.
    else if (!audio.src) loadAndPlay(s.queueIndex, s.queue);
    else startPlayback(audio, () => update({ isPlaying: false }));
  }, [update, loadAndPlay]);

  const nextTrack = useCallback(() => {
    const next = nextIndex(queuePosition());
    if (next !== null) loadAndPlay(next, stateRef.current.queue);
  }, [queuePosition, loadAndPlay]);

  const prevTrack = useCallback(() => {
    const audio = audioRef.current;
    if (!audio) return;
    const action = previousAction(queuePosition(), audio.currentTime);
    if (action.kind === 'restart') {
      audio.currentTime = 0;
      setPosition((p) => ({ ...p, currentTime: 0 }));
    } else if (action.kind === 'play') {
      loadAndPlay(action.index, stateRef.current.queue);
    }
  }, [queuePosition, loadAndPlay]);

  const seek = useCallback((seconds: number) => {
    const audio = audioRef.current;
    if (!audio) return;
    const duration = finiteOrZero(audio.duration);
    const target = duration > 0 && Number.isFinite(seconds) ? clamp(seconds, 0, duration) : 0;
    audio.currentTime = target;
    setPosition((p) => ({ ...p, currentTime: target }));
  }, []);

  const setVolume = useCallback(
    (level: number) => {
      const audio = audioRef.current;
      if (!audio || Number.isNaN(level)) return;
      const volume = clamp(level, 0, 1);
      audio.volume = volume;
      update({ volume });
    },
    [update],
  );

  const toggleMute = useCallback(() => {
    const audio = audioRef.current;
    if (!audio) return;
    const isMuted = !stateRef.current.isMuted;
    audio.muted = isMuted;
    update({ isMuted });
  }, [update]);

  const toggleShuffle = useCallback(() => {
    const s = stateRef.current;
    const shuffleOn = !s.shuffleOn;
    shuffleOrderRef.current =
      shuffleOn && s.queue.length > 0 ? makeShuffleOrder(s.queue.length, s.queueIndex, randomRef.current) : [];
    update({ shuffleOn });
  }, [update]);

  const cycleRepeat = useCallback(() => update({ repeatMode: nextRepeatMode(stateRef.current.repeatMode) }), [update]);

  // The element's events, installed once; handlers read the state through refs.
  useEffect(() => {
    const audio = audioRef.current;
    if (!audio) return;
    const onTimeUpdate = () => setPosition((p) => ({ ...p, currentTime: finiteOrZero(audio.currentTime) }));
    const onDuration = () => setPosition((p) => ({ ...p, duration: finiteOrZero(audio.duration) }));
    const onPlay = () => update({ isPlaying: true });
    const onPause = () => {
      if (nudging.current) nudging.current = false;
      else update({ isPlaying: false });
    };
    const onError = () => console.error('Audio playback error:', audio.error);
    const onEnded = () => {
      const action = endedAction(queuePosition());
      if (action.kind === 'restart') {
        audio.currentTime = 0;
        startPlayback(audio, noop);
      } else if (action.kind === 'play') {
        loadAndPlay(action.index, stateRef.current.queue);
      } else {
        update({ isPlaying: false });
      }
    };
    const listeners: [string, () => void][] = [
      ['timeupdate', onTimeUpdate],
      ['loadedmetadata', onDuration],
      ['durationchange', onDuration],
      ['play', onPlay],
      ['pause', onPause],
      ['error', onError],
      ['ended', onEnded],
    ];
    for (const [name, listener] of listeners) audio.addEventListener(name, listener);
    const stallTimer = setInterval(() => {
      const remedy = stallWatch.current.check(audio, Date.now());
      if (!remedy) return;
      const ticket = loadTicket.current;
      const refused = () => {
        if (ticket === loadTicket.current) update({ isPlaying: false });
      };
      if (remedy === 'nudge') {
        nudging.current = true;
        audio.pause();
      } else {
        const at = audio.currentTime;
        // Setting the source, even the same one, loads it again.
        // eslint-disable-next-line no-self-assign -- the assignment is the reload
        audio.src = audio.src;
        audio.currentTime = at;
      }
      startPlayback(audio, refused);
    }, STALL_CHECK_MS);
    return () => {
      clearInterval(stallTimer);
      for (const [name, listener] of listeners) audio.removeEventListener(name, listener);
      releaseSource(audio);
    };
  }, [update, queuePosition, loadAndPlay]);

  const value = useMemo<PlayerContextValue>(
    () => ({
      ...state,
      playTrack,
      togglePlay,
      nextTrack,
      prevTrack,
      seek,
      setVolume,
      toggleMute,
      toggleShuffle,
      cycleRepeat,
    }),
    [state, playTrack, togglePlay, nextTrack, prevTrack, seek, setVolume, toggleMute, toggleShuffle, cycleRepeat],
  );

  return (
    <PlayerContext.Provider value={value}>
      <PlayerPositionContext.Provider value={position}>{children}</PlayerPositionContext.Provider>
    </PlayerContext.Provider>
  );
}
