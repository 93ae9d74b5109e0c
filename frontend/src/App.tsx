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

/** `router` lets tests start on any path with a memory router built from `appRoutes`. */
export function App({ router, initialSyncing }: { router?: AppRouter; initialSyncing?: boolean }) {
  const [appRouter] = useState(() => router ?? createBrowserRouter(appRoutes, { future: ROUTER_FUTURE }));
  return (
    <DataProvider>
      <ThemeProvider>
        <SyncStateProvider initialSyncing={initialSyncing}>
          <RouterProvider router={appRouter} future={{ v7_startTransition: true }} />
        </SyncStateProvider>
      </ThemeProvider>
    </DataProvider>
  );
}
