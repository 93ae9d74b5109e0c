// The media address of a picture, asked of the bridge at every redraw, so a
// picture appears as soon as the media server's port is known. While no port
// is known the element asks for it once (one shared request per bridge) and
// draws again when it arrives.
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

/** `address` is called at every redraw; null `wanted` asks for nothing. */
export function usePictureUrl(wanted: boolean, address: (b: DesktopBridge) => string | null): string | null {
  const [, setPortArrived] = useState(0);
  const url = wanted ? address(bridge) : null;
  const waitingForPort = wanted && url === null && bridge.isDesktopShell;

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
