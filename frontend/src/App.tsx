// Provider stack, outermost first: the data cache, theme, sync flag, the
// history router, and inside it the frame (AppShell), which wraps what it
// draws in the player.
import { useState } from 'react';
import { createBrowserRouter, RouterProvider } from 'react-router-dom';
import { DataProvider } from './data/queries';
import { appRoutes, ROUTER_FUTURE } from './routes';
import { SyncStateProvider } from './shell/SyncStateContext';
import { ThemeProvider } from './theme/ThemeContext';

type AppRouter = ReturnType<typeof createBrowserRouter>;

// A page change renders at once, not as a transition: a transition draws the
// new page in 5 ms slices with frames between them, which made every change
// of page wait several frames for a render of a few milliseconds. (Named
// false, so the router does not warn about it.)
const ROUTER_RENDER_FUTURE = { v7_startTransition: false } as const;

/** `router` lets tests start on any path with a memory router built from `appRoutes`. */
export function App({ router, initialSyncing }: { router?: AppRouter; initialSyncing?: boolean }) {
  const [appRouter] = useState(() => router ?? createBrowserRouter(appRoutes, { future: ROUTER_FUTURE }));
  return (
    <DataProvider>
      <ThemeProvider>
        <SyncStateProvider initialSyncing={initialSyncing}>
          <RouterProvider router={appRouter} future={ROUTER_RENDER_FUTURE} />
        </SyncStateProvider>
      </ThemeProvider>
    </DataProvider>
  );
}
