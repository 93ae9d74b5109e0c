// Renders the whole page on a memory router: the frame's tests start on any
// path, with any history, and read where navigation ended.
import { render } from '@testing-library/react';
import { createMemoryRouter, type RouteObject } from 'react-router-dom';
import { App } from '../App';
import { appRoutes, ROUTER_FUTURE } from '../routes';

export interface RenderAppOptions {
  /** History entries (default: just `path`). */
  entries?: string[];
  /** Index of the current entry (default: the last). */
  index?: number;
  syncing?: boolean;
  /** More routes inside the frame, for probes that need the frame's contexts. */
  extraRoutes?: RouteObject[];
}

export function renderApp(path = '/', options: RenderAppOptions = {}) {
  const entries = options.entries ?? [path];
  const [frame] = appRoutes;
  const routes: RouteObject[] = options.extraRoutes
    ? [{ element: frame.element, children: [...options.extraRoutes, ...(frame.children ?? [])] }]
    : appRoutes;
  const router = createMemoryRouter(routes, {
    initialEntries: entries,
    initialIndex: options.index ?? entries.length - 1,
    future: ROUTER_FUTURE,
  });
  const view = render(<App router={router} initialSyncing={options.syncing} />);
  const where = () => router.state.location.pathname + router.state.location.search;
  return { router, where, ...view };
}
