// Notices a stream that should be playing but has stopped moving, and says how
// to get it going again.
//
// The web view's media pipeline can leave a freshly loaded track stuck a few
// milliseconds in: the whole file has arrived from the media server and the
// element is not paused, yet its position never moves and no event says why.
// Pausing and playing again starts it; a track that stays stuck after that is
// loaded again from where it stood. Progress resets the count, so a later
// stall in the same track is healed too; a few failed attempts in a row end
// the watch until the position moves or another track loads, so a broken file
// is never retried forever.

/** What the watch reads of the audio element. */
export interface WatchedAudio {
  readonly src: string;
  readonly currentTime: number;
  readonly paused: boolean;
  readonly ended: boolean;
}

/** What to do about a stall: pause and play again, or load the source again. */
export type StallRemedy = 'nudge' | 'reload';

export interface StallWatchOptions {
  /** How long the position may stand still while playing before a remedy. */
  stallMs?: number;
  /** Remedies tried in a row before the watch gives up on the track. */
  maxAttempts?: number;
}

export const STALL_MS = 3000;
export const STALL_ATTEMPTS = 3;

export class StallWatch {
  private readonly stallMs: number;
  private readonly maxAttempts: number;
  private lastTime = Number.NaN;
  private stillSince = 0;
  private attempts = 0;
  /** Where the last remedy found the position; moving past it proves a cure. */
  private stalledAt = Number.NEGATIVE_INFINITY;

  constructor({ stallMs = STALL_MS, maxAttempts = STALL_ATTEMPTS }: StallWatchOptions = {}) {
    this.stallMs = stallMs;
    this.maxAttempts = maxAttempts;
  }

  /** A new track: its time to start counts from `now`. */
  reset(now: number): void {
    this.lastTime = Number.NaN;
    this.stillSince = now;
    this.attempts = 0;
    this.stalledAt = Number.NEGATIVE_INFINITY;
  }

  /** Looks at the element at `now`; answers the remedy due, if any. */
  check(audio: WatchedAudio, now: number): StallRemedy | null {
    const playing = audio.src !== '' && !audio.paused && !audio.ended;
    const time = audio.currentTime;
    if (!playing || time !== this.lastTime) {
      // Only playing on past the stall proves a remedy worked; any other move
      // (a seek, a restart, a reload loading back to where it stood) only
      // restarts the clock.
      if (playing && time > this.stalledAt && time > this.lastTime) this.attempts = 0;
      this.lastTime = time;
      this.stillSince = now;
      return null;
    }
    if (now - this.stillSince < this.stallMs || this.attempts >= this.maxAttempts) return null;
    this.attempts += 1;
    this.stillSince = now;
    this.stalledAt = time;
    return this.attempts === 1 ? 'nudge' : 'reload';
  }
}
