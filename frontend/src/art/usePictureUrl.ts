// The media address of a file of the art cache, by the name an answer gave
// it. Asked of the bridge at every redraw, so a picture appears as soon as
// the media server's port is known. While no port is known the element asks
// for it once (one shared request per bridge) and draws again when it
// arrives.
import { useEffect, useState } from 'react';
import { bridge, type DesktopBridge } from '../bridge/bridge';

const portRequests = new WeakMap<DesktopBridge, Promise<number | null>>();

function requestPort(of: DesktopBridge): Promise<number | null> {
  let request = portRequests.get(of);
  if (!request) {
    request = of.loadAudioServerPort().catch(() => null);
    portRequests.set(of, request);
    // A failed or empty answer may be asked again by a later element.
    void request.then((port) => {
      if (!port) portRequests.delete(of);
    });
  }
  return request;
}

/** A null `name` asks for nothing. */
export function usePictureUrl(name: string | null): string | null {
  const [, setPortArrived] = useState(0);
  const url = name !== null ? bridge.artUrl(name) : null;
  const waitingForPort = name !== null && url === null && bridge.isDesktopShell;

  useEffect(() => {
    if (!waitingForPort) return;
    let live = true;
    void requestPort(bridge).then((port) => {
      if (live && port) setPortArrived((n) => n + 1);
    });
    return () => {
      live = false;
    };
  }, [waitingForPort]);

  return url;
}
