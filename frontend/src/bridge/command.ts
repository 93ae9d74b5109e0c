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
// the answer as bytes and parses it in one go, where a message string of
// megabytes would stall the window for seconds.

type Reply = { ok: unknown } | { err: string };

const MALFORMED = 'Malformed reply from the desktop shell';
export const ANSWER_LOST = 'The answer could not be read from the desktop shell';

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

function asReply(reply: unknown): Reply | { at: string } {
  if (reply !== null && typeof reply === 'object') {
    if ('err' in reply && typeof (reply as { err: unknown }).err === 'string') return reply as Reply;
    if ('ok' in reply) return reply as Reply;
    if ('at' in reply && typeof (reply as { at: unknown }).at === 'string') return reply as { at: string };
  }
  throw MALFORMED;
}

/** Where the shell keeps large replies: the page's own scheme, nowhere else. */
export const ANSWER_ADDRESS_PREFIX = 'solvaret://localhost/__answers/';

// The reply kept at a one-time address; no other address is followed.
async function fetchReply(address: string): Promise<Reply> {
  if (!address.startsWith(ANSWER_ADDRESS_PREFIX)) throw MALFORMED;
  let text: string;
  try {
    const response = await fetch(address, { cache: 'no-store' });
    if (!response.ok) throw ANSWER_LOST;
    text = await response.text();
  } catch {
    throw ANSWER_LOST;
  }
  const reply = asReply(parse(text));
  if ('at' in reply) throw MALFORMED;
  return reply;
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  let reply = asReply(parse(await channel().postMessage({ cmd, args })));
  if ('at' in reply) reply = await fetchReply(reply.at);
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
