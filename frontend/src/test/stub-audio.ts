// A stand-in for the player's audio element: jsdom plays nothing, so tests
// drive the element's events themselves.
//
//   const audio = new StubAudio();
//   render(<PlayerProvider createAudio={() => audio}>...</PlayerProvider>);
//   audio.refusePlay = true;        // play() rejects, as an autoplay refusal
//   audio.setDuration(120);         // fires loadedmetadata
//   audio.advance(12);              // moves the position and fires timeupdate
//   audio.finish();                 // the natural end: pause, then ended
import type { PlayerAudio } from '../player/PlayerContext';

export class StubAudio extends EventTarget implements PlayerAudio {
  src = '';
  currentTime = 0;
  duration = NaN;
  volume = 1;
  muted = false;
  paused = true;
  ended = false;
  error: MediaError | null = null;
  /** When true, play() rejects as the web view does when it refuses to start. */
  refusePlay = false;
  /** Every source set, in order. */
  readonly sources: string[] = [];
  playCalls = 0;
  loadCalls = 0;

  constructor() {
    super();
    let src = '';
    Object.defineProperty(this, 'src', {
      get: () => src,
      set: (value: string) => {
        src = value;
        if (value) this.sources.push(value);
      },
    });
  }

  play(): Promise<void> {
    this.playCalls += 1;
    if (this.refusePlay) return Promise.reject(new DOMException('refused', 'NotAllowedError'));
    if (this.paused) {
      this.paused = false;
      this.ended = false;
      this.dispatchEvent(new Event('play'));
    }
    return Promise.resolve();
  }

  pause(): void {
    if (this.paused) return;
    this.paused = true;
    this.dispatchEvent(new Event('pause'));
  }

  load(): void {
    this.loadCalls += 1;
  }

  removeAttribute(name: string): void {
    if (name === 'src') this.src = '';
  }

  setDuration(seconds: number): void {
    this.duration = seconds;
    this.dispatchEvent(new Event('loadedmetadata'));
  }

  advance(seconds: number): void {
    this.currentTime += seconds;
    this.dispatchEvent(new Event('timeupdate'));
  }

  finish(): void {
    this.paused = true;
    this.ended = true;
    this.dispatchEvent(new Event('pause'));
    this.dispatchEvent(new Event('ended'));
  }

  fail(): void {
    this.error = { code: 4, message: 'unsupported' } as MediaError;
    this.dispatchEvent(new Event('error'));
  }

  /** How many listeners of each kind are installed (all gone after unmount). */
  get listenerTotal(): number {
    return this.listeners.size;
  }

  private readonly listeners = new Set<unknown>();

  override addEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions,
  ): void {
    this.listeners.add(listener);
    super.addEventListener(type, listener, options);
  }

  override removeEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | EventListenerOptions,
  ): void {
    this.listeners.delete(listener);
    super.removeEventListener(type, listener, options);
  }
}
