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
// run at a time, giving the window its frames in between, into the same
// value that parsing the whole text gives.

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

// Whether the spans cut the bytes as a list's inside: '[' before the first,
// ']' after the last, exactly one comma between two.
function cutsList(bytes: Uint8Array, spans: readonly [number, number][]): boolean {
  const first = spans[0][0];
  const last = spans[spans.length - 1][1];
  if (first < 1 || last >= bytes.length || bytes[first - 1] !== OPEN_LIST || bytes[last] !== CLOSE_LIST) return false;
  for (let i = 0; i < spans.length; i += 1) {
    const [begin, end] = spans[i];
    if (begin >= end) return false;
    if (i > 0 && (begin !== spans[i - 1][1] + 1 || bytes[spans[i - 1][1]] !== COMMA)) return false;
  }
  return true;
}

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

// The reply parsed with its long list read a run at a time; undefined when
// the layout does not fit the bytes (the whole text is then parsed as one).
async function parseInPieces(bytes: Uint8Array, layout: ListLayout): Promise<unknown> {
  const { path, spans } = layout;
  if (!cutsList(bytes, spans)) return undefined;
  const decoder = new TextDecoder();
  const text = (begin: number, end?: number) => decoder.decode(bytes.subarray(begin, end));
  try {
    const reply: unknown = JSON.parse(text(0, spans[0][0]) + text(spans[spans.length - 1][1]));
    let list: unknown = reply;
    for (const key of path) {
      if (list === null || typeof list !== 'object' || Array.isArray(list) || !Object.hasOwn(list, key)) return undefined;
      list = (list as Record<string, unknown>)[key];
    }
    if (!Array.isArray(list) || list.length !== 0) return undefined;
    const elementsOfList: unknown[] = list;
    let slice = performance.now();
    for (const [begin, end] of spans) {
      if (performance.now() - slice >= PARSE_SLICE_MS) {
        await nextTask();
        slice = performance.now();
      }
      const elements = JSON.parse(`[${text(begin, end)}]`) as unknown[];
      for (const element of elements) elementsOfList.push(element);
    }
    return reply;
  } catch {
    return undefined;
  }
}

// The reply kept at a one-time address; no other address is followed.
async function fetchReply(stored: Stored): Promise<Reply> {
  if (!stored.at.startsWith(ANSWER_ADDRESS_PREFIX)) throw MALFORMED;
  let bytes: Uint8Array;
  try {
    const response = await fetch(stored.at, { cache: 'no-store' });
    if (!response.ok) throw ANSWER_LOST;
    bytes = new Uint8Array(await response.arrayBuffer());
  } catch {
    throw ANSWER_LOST;
  }
  const layout = layoutOf(stored);
  const pieced = layout ? await parseInPieces(bytes, layout) : undefined;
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
