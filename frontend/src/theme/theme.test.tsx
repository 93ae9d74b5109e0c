import { act, render } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { applyStoredTheme, THEMES, ThemeProvider, useTheme, type ThemeId } from './ThemeContext';

beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
});

describe('theme choice', () => {
  it.each([
    ['ocean', 'ocean'],
    ['light', 'light'],
    ['x', 'midnight'],
    ['Ocean', 'midnight'],
    [null, 'midnight'],
  ])('stored %j starts as %s, and that is stored', (stored, expected) => {
    if (stored !== null) localStorage.setItem('solvaret-theme', stored);
    applyStoredTheme();
    expect(document.documentElement.getAttribute('data-theme')).toBe(expected);
    let seen = '';
    function Probe() {
      seen = useTheme().theme;
      return null;
    }
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(seen).toBe(expected);
    expect(document.documentElement.getAttribute('data-theme')).toBe(expected);
    expect(localStorage.getItem('solvaret-theme')).toBe(expected);
  });

  it('setTheme switches the attribute and the stored id', () => {
    let setTheme: (id: ThemeId) => void = () => undefined;
    function Probe() {
      setTheme = useTheme().setTheme;
      return null;
    }
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    act(() => setTheme('sunset'));
    expect(document.documentElement.getAttribute('data-theme')).toBe('sunset');
    expect(localStorage.getItem('solvaret-theme')).toBe('sunset');
  });

  it('lists the four themes with their swatches', () => {
    expect(THEMES.map((t) => [t.id, t.label, t.preview.bg, t.preview.sidebar, t.preview.accent])).toEqual([
      ['midnight', 'Midnight', '#121212', '#000000', '#1db954'],
      ['ocean', 'Ocean', '#0d1b2a', '#05101c', '#00b4d8'],
      ['sunset', 'Sunset', '#1a1110', '#0f0a08', '#e07830'],
      ['light', 'Light', '#f5f5f5', '#ffffff', '#1db954'],
    ]);
  });
});

const css = readFileSync(join(__dirname, 'tokens.css'), 'utf8');

// The theme table: one row per variable, columns midnight, ocean, sunset, light.
const g = (a: string, b: string) => `linear-gradient(135deg, ${a}, ${b})`;
const TABLE: Record<string, [string, string, string, string]> = {
  '--bg-primary': ['#121212', '#0d1b2a', '#1a1110', '#f5f5f5'],
  '--bg-secondary': ['#181818', '#112240', '#231714', '#ffffff'],
  '--bg-tertiary': ['#282828', '#1a3358', '#35241f', '#e8e8e8'],
  '--bg-hover': ['#2a2a2a', '#1e3a5f', '#3d2a24', '#dedede'],
  '--bg-card': ['#181818', '#112240', '#231714', '#ffffff'],
  '--bg-card-hover': ['#282828', '#1a3358', '#35241f', '#f0f0f0'],
  '--bg-sidebar': ['#000000', '#05101c', '#0f0a08', '#ffffff'],
  '--bg-topbar-start': [
    'rgba(40, 40, 40, 0.95)',
    'rgba(17, 34, 64, 0.95)',
    'rgba(35, 23, 20, 0.95)',
    'rgba(245, 245, 245, 0.95)',
  ],
  '--text-primary': ['#ffffff', '#e0f0ff', '#fff0e6', '#1a1a1a'],
  '--text-secondary': ['#b3b3b3', '#8baac4', '#c49a80', '#5a5a5a'],
  '--text-muted': ['#6a6a6a', '#4a6a8a', '#7a5a48', '#999999'],
  '--accent': ['#1db954', '#00b4d8', '#e07830', '#1db954'],
  '--accent-hover': ['#1ed760', '#48cae4', '#f09048', '#1aa34a'],
  '--accent-gradient': [
    g('#1db954', '#1ed760'),
    g('#00b4d8', '#48cae4'),
    g('#e07830', '#f09048'),
    g('#1db954', '#1ed760'),
  ],
  '--accent-gradient-hover': [
    g('#1ed760', '#2de86e'),
    g('#48cae4', '#90e0ef'),
    g('#f09048', '#ffa860'),
    g('#1ed760', '#2de86e'),
  ],
  '--accent-glow': [
    'rgba(29, 185, 84, 0.35)',
    'rgba(0, 180, 216, 0.35)',
    'rgba(224, 120, 48, 0.35)',
    'rgba(29, 185, 84, 0.25)',
  ],
  '--border': ['#333333', '#1e3a5f', '#3d2a24', '#d4d4d4'],
  '--danger': ['#ff6b6b', '#ff6b6b', '#ff6b6b', '#dc3545'],
  '--danger-bg': [
    'rgba(220, 50, 50, 0.15)',
    'rgba(220, 50, 50, 0.15)',
    'rgba(220, 50, 50, 0.15)',
    'rgba(220, 50, 50, 0.1)',
  ],
  '--overlay-bg': [
    'rgba(255, 255, 255, 0.1)',
    'rgba(255, 255, 255, 0.08)',
    'rgba(255, 255, 255, 0.08)',
    'rgba(0, 0, 0, 0.06)',
  ],
  '--btn-text-on-accent': ['#000000', '#000000', '#000000', '#ffffff'],
  '--scrollbar-thumb': ['var(--bg-tertiary)', 'var(--bg-tertiary)', 'var(--bg-tertiary)', '#cccccc'],
  '--scrollbar-thumb-hover': ['var(--text-muted)', 'var(--text-muted)', 'var(--text-muted)', '#aaaaaa'],
};

/** The custom properties of every rule whose selector list contains `selector`, in order. */
function variablesOf(selector: string): Record<string, string> {
  const found: Record<string, string> = {};
  const source = css.replace(/\/\*[\s\S]*?\*\//g, '');
  for (const [, selectors, body] of source.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    if (!selectors.split(',').some((s) => s.trim() === selector)) continue;
    for (const [, name, value] of body.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g))
      found[name] = value.trim().replace(/\s+/g, ' ');
  }
  return found;
}

describe('stylesheet', () => {
  it.each(['midnight', 'ocean', 'sunset', 'light'].map((id, column) => [id, column] as const))(
    '%s variables equal the theme table',
    (id, column) => {
      const vars = variablesOf(`[data-theme='${id}']`);
      const expected = Object.fromEntries(Object.entries(TABLE).map(([name, values]) => [name, values[column]]));
      const themed = Object.fromEntries(Object.keys(TABLE).map((name) => [name, vars[name]]));
      expect(themed).toEqual(expected);
    },
  );

  it('the bare document has the midnight set and the shared sizes', () => {
    const root = variablesOf(':root');
    for (const [name, values] of Object.entries(TABLE)) expect(root[name]).toBe(values[0]);
    expect(root).toMatchObject({
      '--sidebar-width': '240px',
      '--topbar-height': '64px',
      '--player-height': '80px',
      '--radius-sm': '4px',
      '--radius-md': '8px',
      '--radius-lg': '12px',
      '--focus-ring': '2px solid var(--accent)',
    });
  });
});

const SOURCE = join(__dirname, '..');

function filesUnder(dir: string, pattern: RegExp): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return filesUnder(path, pattern);
    return pattern.test(name) ? [path] : [];
  });
}

const stylesheets = filesUnder(SOURCE, /\.css$/).map((file) => ({
  name: relative(SOURCE, file),
  text: readFileSync(file, 'utf8').replace(/\/\*[\s\S]*?\*\//g, ''),
}));

describe("the page's stylesheets", () => {
  // The theme's own module keeps the swatches of the theme picker.
  it('and the modules name no colour outside the theme', () => {
    const modules = filesUnder(SOURCE, /\.tsx?$/)
      .filter((file) => !/\.test\.tsx?$/.test(file))
      .map((file) => ({ name: relative(SOURCE, file), text: readFileSync(file, 'utf8') }));
    const literals = [...stylesheets, ...modules]
      .filter(({ name }) => ![join('theme', 'tokens.css'), join('theme', 'ThemeContext.tsx')].includes(name))
      .flatMap(({ name, text }) =>
        (text.match(/#[0-9a-f]{3,8}\b|\b(rgba?|hsla?)\(/gi) ?? []).map((found) => `${name}: ${found}`),
      );
    expect(literals).toEqual([]);
  });

  it('use only variables that some stylesheet defines', () => {
    const defined = new Set(stylesheets.flatMap(({ text }) => [...text.matchAll(/(--[\w-]+)\s*:/g)].map((m) => m[1])));
    const undefinedUses = stylesheets.flatMap(({ name, text }) =>
      [...text.matchAll(/var\(\s*(--[\w-]+)/g)]
        .map((m) => m[1])
        .filter((v) => !defined.has(v))
        .map((v) => `${name}: ${v}`),
    );
    expect(undefinedUses).toEqual([]);
  });

  // A stylesheet nothing imports is left out of the built page without a word.
  it('are each imported by a module of the page', () => {
    const modules = filesUnder(SOURCE, /\.tsx?$/)
      .filter((file) => !/\.test\.tsx?$/.test(file))
      .map((file) => ({ dir: join(file, '..'), text: readFileSync(file, 'utf8') }));
    const imported = new Set(
      modules.flatMap(({ dir, text }) =>
        [...text.matchAll(/^import '([^']+\.css)';$/gm)].map((m) => relative(SOURCE, join(dir, m[1]))),
      ),
    );
    expect(stylesheets.map(({ name }) => name).filter((name) => !imported.has(name))).toEqual([]);
  });

  it('take no data: URLs and no remote resources', () => {
    for (const { text } of stylesheets) {
      expect(text).not.toMatch(/url\(\s*['"]?data:/i);
      expect(text).not.toMatch(/@import|url\(\s*['"]?https?:/i);
    }
  });
});
