// The page's routes: six pages inside the frame. A path that matches none
// leaves the main region empty (the frame stays).
import type { RouteObject } from 'react-router-dom';
import { AppShell } from './shell/AppShell';
import { DevicesPage } from './pages/DevicesPage';
import { LibraryPage } from './pages/LibraryPage';
import { MissingArtPage } from './pages/MissingArtPage';
import { PlaylistsPage } from './pages/PlaylistsPage';
import { SearchPage } from './pages/SearchPage';
import { SettingsPage } from './pages/SettingsPage';

export const appRoutes: RouteObject[] = [
  {
    element: <AppShell />,
    children: [
      { path: '/', element: <LibraryPage /> },
      { path: '/playlists', element: <PlaylistsPage /> },
      { path: '/devices', element: <DevicesPage /> },
      { path: '/settings', element: <SettingsPage /> },
      { path: '/search', element: <SearchPage /> },
      { path: '/missing-art', element: <MissingArtPage /> },
      { path: '*', element: null },
    ],
  },
];

export const ROUTER_FUTURE = {
  v7_relativeSplatPath: true,
  v7_fetcherPersist: true,
  v7_normalizeFormMethod: true,
  v7_partialHydration: true,
  v7_skipActionErrorRevalidation: true,
} as const;
