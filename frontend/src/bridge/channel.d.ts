// What the desktop shell injects into the page: one script message handler
// named "solvaret" whose postMessage answers the shell's reply as its UTF-8
// bytes (byte values; a string from older shells), and the event entry point
// the shell calls for each event the page listens to.
interface SolvaretMessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<number[] | Uint8Array | string>;
}

interface Window {
  webkit?: { messageHandlers?: { solvaret?: SolvaretMessageHandler } };
  __solvaretEvent?: (name: string, payload: unknown) => void;
}
