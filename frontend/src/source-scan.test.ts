// React renders every tag, file, device and remote text as text: no source
// file of the page may write HTML from a string.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';

const FORBIDDEN = ['dangerously' + 'SetInnerHTML', 'inner' + 'HTML', 'insertAdjacent' + 'HTML', 'document.' + 'write'];

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.(tsx?|jsx?|mjs|html)$/.test(name) ? [path] : [];
  });
}

describe('source scan', () => {
  it('no file writes HTML from a string', () => {
    const offenders = sourceFiles(__dirname).flatMap((file) => {
      const text = readFileSync(file, 'utf8');
      return FORBIDDEN.filter((name) => text.includes(name)).map((name) => `${relative(__dirname, file)}: ${name}`);
    });
    expect(offenders).toEqual([]);
  });

  it('the bridge reaches the shell modules only through import()', () => {
    const offenders = sourceFiles(__dirname)
      .filter((file) => !/\.test\.tsx?$/.test(file))
      .filter((file) =>
        /^\s*import\s+(?!type\b)[^;]*from\s+['"][./]*(bridge\/)?(command|event|dialog)['"]/m.test(
          readFileSync(file, 'utf8'),
        ),
      )
      .map((file) => relative(__dirname, file))
      // The event and dialog modules build on the command module; they load as chunks together.
      .filter((file) => !['bridge/event.ts', 'bridge/dialog.ts'].includes(file));
    expect(offenders).toEqual([]);
  });
});
