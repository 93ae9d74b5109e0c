// The command module: the page's one road into the shell's command channel.
// Loaded on first use through import(), so it is a chunk of its own.
//
// The shell answers every message with a JSON text, {"ok":ANSWER} or
// {"err":"TEXT"}; a failure rejects with the bare error text (never an Error
// object), because views tell command errors from their own by the absence
// of a `message` field.

type Reply = { ok: unknown } | { err: string };

function channel(): SolvaretMessageHandler {
  const handler = window.webkit?.messageHandlers?.solvaret;
  if (!handler) throw 'Not running in desktop app';
  return handler;
}

function readReply(text: unknown): Reply {
  if (typeof text !== 'string') throw 'Malformed reply from the desktop shell';
  let reply: unknown;
  try {
    reply = JSON.parse(text);
  } catch {
    throw 'Malformed reply from the desktop shell';
  }
  if (reply !== null && typeof reply === 'object') {
    if ('err' in reply && typeof (reply as { err: unknown }).err === 'string') return reply as Reply;
    if ('ok' in reply) return reply as Reply;
  }
  throw 'Malformed reply from the desktop shell';
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const reply = readReply(await channel().postMessage({ cmd, args }));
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
