// The player bar in the frame's bottom row: the current track, the transport
// buttons with shuffle and repeat, the position and the volume. The position
// row alone reads the position, so the rest of the bar stays still while a
// track plays.
import { useRef, type KeyboardEvent, type PointerEvent } from 'react';
import {
  Maximize2,
  Music,
  Pause,
  Play,
  Repeat,
  Repeat1,
  Shuffle,
  SkipBack,
  SkipForward,
  Volume1,
  Volume2,
  VolumeX,
} from 'lucide-react';
import { formatTime } from './formatTime';
import { usePlayer, usePlayerPosition } from './PlayerContext';
import { Truncated } from '../text/Name';
import './PlayerBar.css';

/** Seconds moved by the arrow keys on the position slider. */
const SEEK_STEP_SECONDS = 5;
const VOLUME_STEP = 0.05;

/** The pointer's fraction (0..1) along a bar. */
function pointerFraction(bar: HTMLElement, clientX: number): number {
  const box = bar.getBoundingClientRect();
  if (box.width <= 0) return 0;
  return Math.min(Math.max((clientX - box.left) / box.width, 0), 1);
}

interface SliderProps {
  label: string;
  /** 0..100 */
  percent: number;
  className: string;
  /** A fraction 0..1 chosen with the pointer. */
  onPick: (fraction: number) => void;
  /** Arrow keys: -1 or +1 step; Home/End: to the start or end. */
  onKey: (key: 'down' | 'up' | 'start' | 'end') => void;
  valueText?: string;
}

/** A bar the pointer clicks or drags along, and the arrow keys move. */
function Slider({ label, percent, className, onPick, onKey, valueText }: SliderProps) {
  const dragging = useRef(false);
  const value = Math.round(Math.min(Math.max(percent, 0), 100));

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    dragging.current = true;
    event.currentTarget.setPointerCapture?.(event.pointerId);
  };
  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    if (dragging.current) onPick(pointerFraction(event.currentTarget, event.clientX));
  };
  const onPointerUp = () => {
    dragging.current = false;
  };
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const keys: Record<string, 'down' | 'up' | 'start' | 'end'> = {
      ArrowLeft: 'down',
      ArrowDown: 'down',
      ArrowRight: 'up',
      ArrowUp: 'up',
      Home: 'start',
      End: 'end',
    };
    const key = keys[event.key];
    if (!key) return;
    event.preventDefault();
    onKey(key);
  };

  return (
    <div
      className={`slider ${className}`}
      role="slider"
      tabIndex={0}
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={value}
      aria-valuetext={valueText}
      onClick={(event) => onPick(pointerFraction(event.currentTarget, event.clientX))}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}
      onKeyDown={onKeyDown}
    >
      <div className="slider-track">
        <div className="slider-fill" style={{ width: `${value}%` }} />
        <div className="slider-thumb" style={{ left: `${value}%` }} />
      </div>
    </div>
  );
}

function PositionRow() {
  const { seek } = usePlayer();
  const { currentTime, duration } = usePlayerPosition();
  const percent = duration > 0 ? (currentTime / duration) * 100 : 0;
  const onKey = (key: 'down' | 'up' | 'start' | 'end') => {
    if (key === 'start') seek(0);
    else if (key === 'end') seek(duration);
    else seek(currentTime + (key === 'up' ? SEEK_STEP_SECONDS : -SEEK_STEP_SECONDS));
  };
  return (
    <div className="player-position">
      <span className="player-time">{formatTime(currentTime * 1000)}</span>
      <Slider
        label="Playback position"
        className="position-slider"
        percent={percent}
        valueText={`${formatTime(currentTime * 1000)} of ${formatTime(duration * 1000)}`}
        onPick={(fraction) => seek(fraction * duration)}
        onKey={onKey}
      />
      <span className="player-time">{formatTime(duration * 1000)}</span>
    </div>
  );
}

export function PlayerBar() {
  const player = usePlayer();
  const { currentTrack, isPlaying, shuffleOn, repeatMode, isMuted, volume } = player;
  const VolumeIcon = isMuted || volume === 0 ? VolumeX : volume < 0.5 ? Volume1 : Volume2;
  const onVolumeKey = (key: 'down' | 'up' | 'start' | 'end') => {
    if (key === 'start') player.setVolume(0);
    else if (key === 'end') player.setVolume(1);
    else player.setVolume(volume + (key === 'up' ? VOLUME_STEP : -VOLUME_STEP));
  };

  return (
    <footer className="player-bar" aria-label="Now playing">
      <div className="player-now">
        <div className={currentTrack ? 'player-cover active' : 'player-cover'} aria-hidden="true">
          <Music size={22} />
        </div>
        <div className="player-track">
          <Truncated as="div" className="player-title" text={currentTrack ? currentTrack.title : 'No track playing'} />
          <Truncated
            as="div"
            className="player-artist"
            text={currentTrack ? currentTrack.artist : 'Select a track to begin'}
          />
        </div>
      </div>

      <div className="player-center">
        <div className="player-controls">
          <button
            type="button"
            className={shuffleOn ? 'icon-button player-toggle on' : 'icon-button player-toggle'}
            aria-label="Shuffle"
            aria-pressed={shuffleOn}
            onClick={player.toggleShuffle}
          >
            <Shuffle size={17} />
          </button>
          <button type="button" className="icon-button" aria-label="Previous track" onClick={player.prevTrack}>
            <SkipBack size={19} fill="currentColor" />
          </button>
          <button
            type="button"
            className="player-play"
            aria-label={isPlaying ? 'Pause' : 'Play'}
            onClick={player.togglePlay}
          >
            {isPlaying ? <Pause size={18} fill="currentColor" /> : <Play size={18} fill="currentColor" />}
          </button>
          <button type="button" className="icon-button" aria-label="Next track" onClick={player.nextTrack}>
            <SkipForward size={19} fill="currentColor" />
          </button>
          <button
            type="button"
            className={repeatMode !== 'off' ? 'icon-button player-toggle on' : 'icon-button player-toggle'}
            aria-label={`Repeat: ${repeatMode}`}
            onClick={player.cycleRepeat}
          >
            {repeatMode === 'one' ? <Repeat1 size={17} /> : <Repeat size={17} />}
          </button>
        </div>
        <PositionRow />
      </div>

      <div className="player-extra">
        <button
          type="button"
          className="icon-button"
          aria-label={isMuted ? 'Unmute' : 'Mute'}
          onClick={player.toggleMute}
        >
          <VolumeIcon size={18} />
        </button>
        <Slider
          label="Volume"
          className="volume-slider"
          percent={isMuted ? 0 : volume * 100}
          onPick={player.setVolume}
          onKey={onVolumeKey}
        />
        <button type="button" className="icon-button" aria-label="Full screen">
          <Maximize2 size={16} />
        </button>
      </div>
    </footer>
  );
}
