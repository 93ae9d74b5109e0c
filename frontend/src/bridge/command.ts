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
//
// The shell may send the body gzip-compressed ("encoding":"gzip"): the
// scheme hands a body over in small pieces, one per turn of the window's
// loop, so a twentieth of the bytes (a track list packs that far) arrives
// in a twentieth of the turns. The page unpacks it as it arrives, and the
// spans lie in the unpacked text.

type Reply = { ok: unknown } | { err: string };
type Stored = { at: string; list?: unknown; pieces?: unknown; encoding?: unknown };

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

const UTF8 = new TextDecoder('utf-8', { fatal: true });

// The shell answers with the reply's UTF-8 bytes, as an array of byte
// values: WebKit's handling of reply strings on their way to the page
// crashed the window under load. Typed arrays are read alike; a string
// answer (an older shell, a stand-in) is read as it stands. Bytes that are
// no UTF-8 are as malformed as text that is no JSON.
function answerText(answer: unknown): unknown {
  if (!Array.isArray(answer) && !ArrayBuffer.isView(answer)) return answer;
  try {
    return UTF8.decode(ArrayBuffer.isView(answer) ? answer : Uint8Array.from(answer as number[]));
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
    const before =
      this.next === 0 ? begin >= 1 && bytes[begin - 1] === OPEN_LIST : begin === spans[this.next - 1][1] + 1;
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
      const reply: unknown = JSON.parse(
        this.text(bytes, 0, spans[0][0]) + this.text(bytes, spans[spans.length - 1][1]),
      );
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
  if (value === null || typeof value !== 'object' || Array.isArray(value) || !Object.hasOwn(value, key))
    throw MALFORMED;
  return (value as Record<string, unknown>)[key];
}

/** What reading one large answer took, as a performance measure of this name. */
export const ANSWER_MEASURE = 'solvaret-answer';

export interface AnswerFigures {
  /** Bytes of the reply text. */
  bytes: number;
  /** Bytes as the scheme handed them over, and in how many pieces. */
  wireBytes: number;
  chunks: number;
  encoding: string;
  /** From the message to the shell's reply (the command and the packing). */
  replyMs: number;
  /** From the reply to the body's last piece, to the last byte of the text, and the parsing in all. */
  wireMs: number;
  transferMs: number;
  parseMs: number;
  /** The turns given to the window while parsing, and their time. */
  turns: number;
  turnMs: number;
}

type Wire = { bytes: number; chunks: number; last: number };
type BodyReader = { read(): Promise<ReadableStreamReadResult<Uint8Array>> };

const count = (wire: Wire, chunk: Uint8Array) => {
  wire.bytes += chunk.length;
  wire.chunks += 1;
  wire.last = performance.now();
};

// A packed body is unpacked this many bytes at a time: the unpacker turns
// each piece it is given into text in one step, and a piece of the body as
// the scheme hands it over can unpack to megabytes, a frame's time and more.
const UNPACK_STEP = 16 * 1024;

// Reads the reply text's bytes as they arrive: the body itself, or, when the
// shell packed it, the body unpacked on its way. `wire` counts the pieces of
// the body as the scheme hands them over.
function replyReader(
  body: ReadableStream<Uint8Array<ArrayBuffer>>,
  encoding: string | undefined,
  wire: Wire,
): BodyReader {
  if (encoding !== 'gzip') {
    const reader = body.getReader();
    return {
      read: async () => {
        const result = await reader.read();
        if (result.value) count(wire, result.value);
        return result;
      },
    };
  }
  const counted = new TransformStream<Uint8Array<ArrayBuffer>, Uint8Array<ArrayBuffer>>({
    transform(chunk, controller) {
      count(wire, chunk);
      for (let at = 0; at < chunk.length; at += UNPACK_STEP) controller.enqueue(chunk.subarray(at, at + UNPACK_STEP));
    },
  });
  return body.pipeThrough(counted).pipeThrough(new DecompressionStream('gzip')).getReader();
}

// The reply kept at a one-time address; no other address is followed. Its
// long list, when the shell gave its layout, is parsed while the rest of
// the body still arrives.
async function fetchReply(stored: Stored, sent: number): Promise<Reply> {
  if (!stored.at.startsWith(ANSWER_ADDRESS_PREFIX)) throw MALFORMED;
  const { encoding } = stored;
  if (encoding !== undefined && encoding !== 'gzip') throw MALFORMED;
  const layout = layoutOf(stored);
  const list = layout ? new ListReader(layout) : null;
  const arriving = new ArrivingBytes();
  const wire = { bytes: 0, chunks: 0, last: 0 };
  const turns = { count: 0, ms: 0 };
  const begin = performance.now();
  let parseMs = 0;
  const readRuns = () => {
    const start = performance.now();
    const read = list?.readNext(arriving.bytes) ?? false;
    parseMs += performance.now() - start;
    return read;
  };
  try {
    const response = await fetch(stored.at, { cache: 'no-store' });
    if (!response.ok || !response.body) throw ANSWER_LOST;
    const body = replyReader(response.body, encoding, wire);
    let slice = performance.now();
    const giveTurn = async () => {
      const now = performance.now();
      if (now - slice < PARSE_SLICE_MS) return;
      await nextTask();
      slice = performance.now();
      turns.count += 1;
      turns.ms += slice - now;
    };
    for (;;) {
      const { done, value } = await body.read();
      if (value) arriving.append(value);
      while (readRuns()) await giveTurn();
      if (done) break;
      await giveTurn();
    }
  } catch {
    throw ANSWER_LOST;
  }
  const arrived = performance.now();
  const bytes = arriving.bytes;
  const pieced = list ? list.finish(bytes) : undefined;
  const reply = asReply(pieced ?? parse(new TextDecoder().decode(bytes)));
  parseMs += performance.now() - arrived;
  measure(sent, {
    bytes: bytes.length,
    wireBytes: wire.bytes,
    chunks: wire.chunks,
    encoding: encoding ?? 'identity',
    replyMs: begin - sent,
    wireMs: wire.last - begin,
    transferMs: arrived - begin,
    parseMs,
    turns: turns.count,
    turnMs: turns.ms,
  });
  if ('at' in reply) throw MALFORMED;
  return reply;
}

// Leaves the figures where a profiler or a journey finds them (the last
// few answers' only); a page without user timing goes on without.
function measure(start: number, detail: AnswerFigures): void {
  try {
    if (performance.getEntriesByName(ANSWER_MEASURE).length >= 20) performance.clearMeasures(ANSWER_MEASURE);
    performance.measure(ANSWER_MEASURE, { start, end: performance.now(), detail });
  } catch {
    // Nothing to record into.
  }
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const sent = performance.now();
  let reply = asReply(parse(answerText(await channel().postMessage({ cmd, args }))));
  if ('at' in reply) reply = await fetchReply(reply, sent);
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
