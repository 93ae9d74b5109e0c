// The event module: subscriptions to the shell's progress events.
//
// The shell sends an event only for names the page has asked for with
// __listen (the set is cleared at every page load) and calls
// window.__solvaretEvent(name, payload). A handler is registered at once so
// that no event sent right after the shell's confirmation is missed; the
// returned promise resolves to the unsubscribe function only after the shell
// has confirmed. __unlisten goes when a name's last handler leaves.
import { invoke } from './command';

type Handler = (payload: unknown) => void;

const handlers = new Map<string, Set<Handler>>();
const confirmations = new Map<string, Promise<unknown>>();

function dispatch(name: string, payload: unknown): void {
  const set = handlers.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (error) {
      console.error('Event handler failed:', error);
    }
  }
}

window.__solvaretEvent = dispatch;

function remove(name: string, handler: Handler): void {
  const set = handlers.get(name);
  if (!set || !set.delete(handler)) return;
  if (set.size > 0) return;
  handlers.delete(name);
  confirmations.delete(name);
  invoke('__unlisten', { event: name }).catch(() => undefined);
}

export async function listen(name: string, handler: Handler): Promise<() => void> {
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
  }
  set.add(handler);
  let confirmation = confirmations.get(name);
  if (!confirmation) {
    confirmation = invoke('__listen', { event: name });
    confirmations.set(name, confirmation);
  }
  try {
    await confirmation;
  } catch (error) {
    if (confirmations.get(name) === confirmation) confirmations.delete(name);
    set.delete(handler);
    if (set.size === 0 && handlers.get(name) === set) handlers.delete(name);
    throw error;
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    remove(name, handler);
  };
}
