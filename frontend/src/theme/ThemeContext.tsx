// The page's colour theme: one of four variable sets in tokens.css, chosen by
// the document element's data-theme attribute and kept in web storage.
import { createContext, useContext, useLayoutEffect, useMemo, useState, type ReactNode } from 'react';

export type ThemeId = 'midnight' | 'ocean' | 'sunset' | 'light';

export interface ThemeInfo {
  id: ThemeId;
  label: string;
  /** Swatch colours for the theme picker. */
  preview: { bg: string; sidebar: string; accent: string };
}

export const THEMES: readonly ThemeInfo[] = [
  { id: 'midnight', label: 'Midnight', preview: { bg: '#121212', sidebar: '#000000', accent: '#1db954' } },
  { id: 'ocean', label: 'Ocean', preview: { bg: '#0d1b2a', sidebar: '#05101c', accent: '#00b4d8' } },
  { id: 'sunset', label: 'Sunset', preview: { bg: '#1a1110', sidebar: '#0f0a08', accent: '#e07830' } },
  { id: 'light', label: 'Light', preview: { bg: '#f5f5f5', sidebar: '#ffffff', accent: '#1db954' } },
];

export const THEME_STORAGE_KEY = 'solvaret-theme';
export const DEFAULT_THEME: ThemeId = 'midnight';

function isThemeId(value: unknown): value is ThemeId {
  return THEMES.some((theme) => theme.id === value);
}

/** The stored theme, or midnight when nothing usable is stored (or storage is unavailable). */
export function readStoredTheme(): ThemeId {
  try {
    const stored = window.localStorage.getItem(THEME_STORAGE_KEY);
    return isThemeId(stored) ? stored : DEFAULT_THEME;
  } catch {
    return DEFAULT_THEME;
  }
}

function applyTheme(theme: ThemeId): void {
  document.documentElement.setAttribute('data-theme', theme);
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, theme);
  } catch {
    // Storage refused: the theme still applies for this session.
  }
}

/**
 * Sets data-theme from storage before React draws anything, so the first
 * paint already has the user's colours (no dark flash for a Light user).
 */
export function applyStoredTheme(): void {
  applyTheme(readStoredTheme());
}

interface ThemeState {
  theme: ThemeId;
  setTheme: (theme: ThemeId) => void;
}

export const ThemeContext = createContext<ThemeState>({ theme: DEFAULT_THEME, setTheme: () => undefined });

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setThemeState] = useState<ThemeId>(readStoredTheme);

  // A layout effect runs before the browser paints the change.
  useLayoutEffect(() => applyTheme(theme), [theme]);

  const value = useMemo<ThemeState>(
    () => ({ theme, setTheme: (next) => setThemeState(isThemeId(next) ? next : DEFAULT_THEME) }),
    [theme],
  );
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeState {
  return useContext(ThemeContext);
}
