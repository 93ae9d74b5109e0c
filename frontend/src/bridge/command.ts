// The command module: the page's one road into the shell's command channel.
// Loaded on first use through import(), so it is a chunk of its own.
//
// The shell answers every message with a JSON text, {"ok":ANSWER} or
// {"err":"TEXT"}; a failure rejects with the bare error text (never an Error
// object), because views tell command errors from their own by the absence
// of a `message` field.
//
// A large answer comes as {"at":ADDRESS} instead: a one-time address in the
// page's own scheme whose body is the reply text itself. Fetching it carries
// the answer as bytes, where a message string of megabytes would stall the
// window for seconds. When the answer holds one long list, the shell also
// says where its elements lie ("list": the keys from the reply to it,
// "pieces": byte spans of runs of whole elements); the list is then parsed a
// run at a time while the rest of the body still arrives, giving the window
// its frames in between, into the same value that parsing the whole text
// gives.

type Reply = { ok: unknown } | { err: string };
type Stored = { at: string; list?: unknown; pieces?: unknown };

const MALFORMED = 'Malformed reply from the desktop shell';
export const ANSWER_LOST = 'The answer could not be read from the desktop shell';
/** Parsing goes on for about this long before the window gets a turn. */
export const PARSE_SLICE_MS = 8;

function channel(): SolvaretMessageHandler {
  const handler = window.webkit?.messageHandlers?.solvaret;
  if (!handler) throw 'Not running in desktop app';
  return handler;
}

function parse(text: unknown): unknown {
  if (typeof text !== 'string') throw MALFORMED;
  try {
    return JSON.parse(text);
  } catch {
    throw MALFORMED;
  }
}

function asReply(reply: unknown): Reply | Stored {
  if (reply !== null && typeof reply === 'object') {
    if ('err' in reply && typeof (reply as { err: unknown }).err === 'string') return reply as Reply;
    if ('ok' in reply) return reply as Reply;
    if ('at' in reply && typeof (reply as { at: unknown }).at === 'string') return reply as Stored;
  }
  throw MALFORMED;
}

/** Where the shell keeps large replies: the page's own scheme, nowhere else. */
export const ANSWER_ADDRESS_PREFIX = 'solvaret://localhost/__answers/';

interface ListLayout {
  path: string[];
  spans: [number, number][];
}

// The layout the shell sent, when it has the expected form.
function layoutOf(stored: Stored): ListLayout | null {
  const { list, pieces } = stored;
  if (!Array.isArray(list) || list.length === 0 || !list.every((key) => typeof key === 'string')) return null;
  if (!Array.isArray(pieces) || pieces.length < 2) return null;
  const spans: [number, number][] = [];
  for (const span of pieces) {
    if (!Array.isArray(span) || span.length !== 2 || !span.every((n) => Number.isSafeInteger(n))) return null;
    spans.push([span[0] as number, span[1] as number]);
  }
  return { path: list as string[], spans };
}

const COMMA = 0x2c;
const OPEN_LIST = 0x5b;
const CLOSE_LIST = 0x5d;

// A turn for the window: the next task, without a timer's delay.
function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    const turn = new MessageChannel();
    turn.port1.onmessage = () => {
      turn.port1.close();
      resolve();
    };
    turn.port2.postMessage(null);
  });
}

// The body as it arrives, in one buffer that grows.
class ArrivingBytes {
  private buffer = new Uint8Array(1 << 20);
  length = 0;

  append(chunk: Uint8Array): void {
    if (this.length + chunk.length > this.buffer.length) {
      const grown = new Uint8Array(Math.max(this.buffer.length * 2, this.length + chunk.length));
      grown.set(this.buffer.subarray(0, this.length));
      this.buffer = grown;
    }
    this.buffer.set(chunk, this.length);
    this.length += chunk.length;
  }

  get bytes(): Uint8Array {
    return this.buffer.subarray(0, this.length);
  }
}

// Reads the long list of a reply a run at a time while the body arrives.
// Each run is checked against the bytes around it ('[' before the first,
// one comma between two, ']' after the last); at anything that does not fit
// it stops, and the whole text is parsed as one instead.
class ListReader {
  private readonly decoder = new TextDecoder();
  private readonly elements: unknown[] = [];
  private next = 0;
  private failed = false;

  constructor(private readonly layout: ListLayout) {}

  private text(bytes: Uint8Array, begin: number, end?: number): string {
    return this.decoder.decode(bytes.subarray(begin, end));
  }

  // Parses the next run once its bytes and the byte after it have arrived;
  // false when there is none to parse now.
  readNext(bytes: Uint8Array): boolean {
    const { spans } = this.layout;
    if (this.failed || this.next >= spans.length) return false;
    const [begin, end] = spans[this.next];
    if (end >= bytes.length) return false;
    const last = this.next === spans.length - 1;
    const before = this.next === 0 ? begin >= 1 && bytes[begin - 1] === OPEN_LIST : begin === spans[this.next - 1][1] + 1;
    if (!before || begin >= end || bytes[end] !== (last ? CLOSE_LIST : COMMA)) {
      this.failed = true;
      return false;
    }
    try {
      const elements = JSON.parse(`[${this.text(bytes, begin, end)}]`) as unknown[];
      for (const element of elements) this.elements.push(element);
    } catch {
      this.failed = true;
      return false;
    }
    this.next += 1;
    return true;
  }

  // The whole reply once every byte has arrived; undefined when the list
  // could not be read in runs.
  finish(bytes: Uint8Array): unknown {
    const { path, spans } = this.layout;
    if (this.failed || this.next < spans.length) return undefined;
    try {
      const reply: unknown = JSON.parse(this.text(bytes, 0, spans[0][0]) + this.text(bytes, spans[spans.length - 1][1]));
      let parent: unknown = reply;
      for (const key of path.slice(0, -1)) parent = member(parent, key);
      const list = member(parent, path[path.length - 1]);
      if (!Array.isArray(list) || list.length !== 0) return undefined;
      (parent as Record<string, unknown>)[path[path.length - 1]] = this.elements;
      return reply;
    } catch {
      return undefined;
    }
  }
}

// An object's own member; throws when there is none.
function member(value: unknown, key: string): unknown {
  if (value === null || typeof value !== 'object' || Array.isArray(value) || !Object.hasOwn(value, key)) throw MALFORMED;
  return (value as Record<string, unknown>)[key];
}

// The reply kept at a one-time address; no other address is followed. Its
// long list, when the shell gave its layout, is parsed while the rest of
// the body still arrives.
async function fetchReply(stored: Stored): Promise<Reply> {
  if (!stored.at.startsWith(ANSWER_ADDRESS_PREFIX)) throw MALFORMED;
  const layout = layoutOf(stored);
  const list = layout ? new ListReader(layout) : null;
  const arriving = new ArrivingBytes();
  try {
    const response = await fetch(stored.at, { cache: 'no-store' });
    if (!response.ok || !response.body) throw ANSWER_LOST;
    const body = response.body.getReader();
    let slice = performance.now();
    const giveTurn = async () => {
      if (performance.now() - slice < PARSE_SLICE_MS) return;
      await nextTask();
      slice = performance.now();
    };
    for (;;) {
      const { done, value } = await body.read();
      if (value) arriving.append(value);
      while (list?.readNext(arriving.bytes)) await giveTurn();
      if (done) break;
      await giveTurn();
    }
  } catch {
    throw ANSWER_LOST;
  }
  const bytes = arriving.bytes;
  const pieced = list ? list.finish(bytes) : undefined;
  const reply = asReply(pieced ?? parse(new TextDecoder().decode(bytes)));
  if ('at' in reply) throw MALFORMED;
  return reply;
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  let reply = asReply(parse(await channel().postMessage({ cmd, args })));
  if ('at' in reply) reply = await fetchReply(reply);
  if ('err' in reply) throw reply.err;
  return reply.ok as T;
}

// The shell's own settings: its version and the release service's base URL.
export interface ShellConfig {
  version: string;
  releaseBaseUrl: string;
}

export function getConfig(): Promise<ShellConfig> {
  return invoke<ShellConfig>('__config');
}
