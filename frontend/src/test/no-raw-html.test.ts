// Text from tags and file names reaches the page only as text: no source
// file under src/ sets raw HTML.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';

const SRC = join(__dirname, '..');
const FORBIDDEN = ['dangerously' + 'SetInnerHTML', 'inner' + 'HTML', 'outer' + 'HTML', 'insertAdjacent' + 'HTML'];

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

describe('page sources', () => {
  it('never set raw HTML', () => {
    const offenders = sourceFiles(SRC).flatMap((file) => {
      const text = readFileSync(file, 'utf8');
      return FORBIDDEN.filter((word) => text.includes(word)).map((word) => `${relative(SRC, file)}: ${word}`);
    });
    expect(offenders).toEqual([]);
  });
});
