// The fake DesktopBridge that page tests use.
//
//   const fake = installFakeBridge();            // the page's `bridge` is now the fake
//   fake.answer('get_playlists', [playlist]);    // a value, or (args) => value
//   fake.fail('create_playlist', 'Name taken');  // rejects with the bare text
//   const held = fake.hold('get_album_list');    // calls wait ...
//   await act(() => held.release([album]));      // ... until released (or held.fail('x'))
//   fake.callsOf('add_track_to_playlist');       // [{ playlistId: 1, trackId: 2 }]
//   await act(() => fake.emit('sync-progress', event));
//   fake.isDesktopShell = false;                 // preview mode from the next call on
//
// It is the real bridge over a fake shell channel, so calls are recorded with
// exactly the argument objects the shell would receive, and the preview mode,
// port cache and URL builders behave as in the page. The test setup puts the
// real bridge back after every test.
//
// Unconfigured commands answer the value the preview mode gives for reads
// ([] for lists, zero counts for get_library_stats, false for
// check_ffmpeg_available, null otherwise; "__config" gives version 0.1.0
// and no release service, in both modes). Subscriptions are confirmed at once
// unless holdSubscriptions() was called. The open dialog answers
// `dialogAnswer` (null = cancelled) and records its options in `dialogs`.
import {
  createBridge,
  setBridge,
  type DesktopBridge,
  type OpenDialogOptions,
  type ShellConfig,
} from '../bridge/bridge';

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

interface Parked {
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

export interface HeldCommand {
  /** How many calls are waiting. */
  readonly waiting: number;
  /** Answers every waiting call (with `value`, or the table's answer) and ends the hold. */
  release(value?: unknown): Promise<void>;
  /** Fails every waiting call with the bare text and ends the hold. */
  fail(text: string): Promise<void>;
}

const LIST_COMMANDS = new Set([
  'list_music_folders',
  'search_tracks',
  'get_album_list',
  'get_artist_list',
  'get_recently_added',
  'get_album_tracks',
  'get_artist_tracks',
  'get_playlists',
  'get_playlist_tracks',
  'list_detected_volumes',
  'list_device_profiles',
  'list_dap_presets',
  'list_artists_missing_image',
  'list_albums_missing_art',
  'get_art_fix_review_queue',
  'list_transfer_jobs',
]);

// An empty release base: the update banner asks no service unless a test sets one.
const NO_RELEASE_SERVICE: ShellConfig = { version: '0.1.0', releaseBaseUrl: '' };

function defaultAnswer(cmd: string): unknown {
  if (LIST_COMMANDS.has(cmd)) return [];
  if (cmd === 'get_library_stats')
    return { total_tracks: 0, total_artists: 0, total_albums: 0, total_playlists: 0, total_folders: 0 };
  if (cmd === 'check_ffmpeg_available') return false;
  if (cmd === '__config') return NO_RELEASE_SERVICE;
  if (cmd === '__live_jobs') return { sync: [], transfer: [], art_fix: [] };
  return null;
}

/** Lets pending promise callbacks run (a few microtask turns). */
export async function flushPromises(): Promise<void> {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
}

export class FakeBridge {
  /** Read on every call; switch it to test the preview mode. */
  isDesktopShell = true;
  /** Every command sent to the shell, in order. */
  readonly calls: RecordedCall[] = [];
  /** What the open dialog answers; null means the user cancelled. */
  dialogAnswer: string | null = null;
  /** The options of every dialog opened. */
  readonly dialogs: Readonly<OpenDialogOptions>[] = [];
  /** Event names in the order they were subscribed (confirmed or not). */
  readonly subscriptions: string[] = [];

  readonly bridge: DesktopBridge;

  private readonly answers = new Map<string, { kind: 'value' | 'fail'; answer: Answer }>();
  private readonly holds = new Map<string, Parked[]>();
  private readonly handlers = new Map<string, Set<(payload: unknown) => void>>();
  private subscriptionsHeld = false;
  private readonly pendingConfirmations: (() => void)[] = [];

  constructor() {
    this.bridge = createBridge({
      isDesktopShell: () => this.isDesktopShell,
      buildConfig: NO_RELEASE_SERVICE,
      channel: {
        invoke: (cmd, args) => this.invoke(cmd, args),
        listen: (event, handler) => this.listen(event, handler),
        openDialog: async (options) => {
          this.dialogs.push(options);
          return this.dialogAnswer;
        },
      },
    });
  }

  /** Answers `cmd` with a value, or with what `fn(args)` returns (it may throw a string). */
  answer(cmd: string, fn: (args: Record<string, unknown>) => unknown): this;
  answer(cmd: string, value: unknown): this;
  answer(cmd: string, value: Answer): this {
    this.answers.set(cmd, { kind: 'value', answer: value });
    return this;
  }

  /** Fails `cmd` with the bare text, as the shell does. */
  fail(cmd: string, text: string): this {
    this.answers.set(cmd, { kind: 'fail', answer: text });
    return this;
  }

  /** Makes calls of `cmd` wait until the returned handle releases or fails them. */
  hold(cmd: string): HeldCommand {
    const parked: Parked[] = [];
    this.holds.set(cmd, parked);
    const end = () => {
      if (this.holds.get(cmd) === parked) this.holds.delete(cmd);
    };
    return {
      get waiting() {
        return parked.length;
      },
      release: async (...value: unknown[]) => {
        end();
        for (const call of parked.splice(0)) {
          if (value.length > 0) call.resolve(value[0]);
          else this.respond(cmd, call.args).then(call.resolve, call.reject);
        }
        await flushPromises();
      },
      fail: async (text: string) => {
        end();
        for (const call of parked.splice(0)) call.reject(text);
        await flushPromises();
      },
    };
  }

  /** The argument objects of every call of `cmd`, in order. */
  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  /** Command names sent, in order. */
  commandNames(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  /** Delivers an event payload to every current handler of `event`. */
  async emit(event: string, payload: unknown): Promise<void> {
    for (const handler of [...(this.handlers.get(event) ?? [])]) handler(payload);
    await flushPromises();
  }

  /** How many handlers are subscribed to `event` right now. */
  listenerCount(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  /** Subscriptions stay unconfirmed until confirmSubscriptions(). */
  holdSubscriptions(): void {
    this.subscriptionsHeld = true;
  }

  async confirmSubscriptions(): Promise<void> {
    this.subscriptionsHeld = false;
    for (const confirm of this.pendingConfirmations.splice(0)) confirm();
    await flushPromises();
  }

  private invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const parked = this.holds.get(cmd);
    if (parked) return new Promise((resolve, reject) => parked.push({ args, resolve, reject }));
    return this.respond(cmd, args);
  }

  private async respond(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const entry = this.answers.get(cmd);
    if (!entry) return defaultAnswer(cmd);
    if (entry.kind === 'fail') throw entry.answer;
    return typeof entry.answer === 'function' ? (entry.answer as (a: typeof args) => unknown)(args) : entry.answer;
  }

  private async listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    this.subscriptions.push(event);
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler);
    if (this.subscriptionsHeld) await new Promise<void>((resolve) => this.pendingConfirmations.push(resolve));
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      this.handlers.get(event)?.delete(handler);
    };
  }
}

/** Makes a fresh fake the page's bridge for this test (reset after each test). */
export function installFakeBridge(): FakeBridge {
  const fake = new FakeBridge();
  setBridge(fake.bridge);
  return fake;
}
