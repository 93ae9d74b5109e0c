// A lint of the journeys: no read of the page right after an action on it.
//
// A click, a keystroke or a typed value starts work in the page (a render, a
// command, a fetch); a read taken at once may come before the page has drawn
// the answer and passes or fails with the machine's load. A journey waits
// for what it reads instead (app.wait, app.waitForValue, waitForText, the
// finders of lookup.mjs). This check reads every *.test.mjs here and fails
// on each statement, right after an action, that reads the page once:
//   await app.click(...);
//   assert.equal(await app.exec('return ...'), 'x');   <- flagged
// A read that must be taken once (that something did NOT change) says so in
// a comment above it that begins "Read once:".
//
// Run: node tests/e2e/reads-wait.check.mjs [files...]
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));

// Reads that look once: the page's own, and the helpers of lookup.mjs and
// the page models (pages/*.mjs) that answer what the page shows now.
const SHARED_READS = ['pathname', 'spilledText', 'textOf', 'textsOf', 'queryRole', 'allByRole'];
// Actions of the harness, lookup.mjs and the page models.
const SHARED_ACTIONS = ['clickInView', 'clickButton', 'clickRole', 'setField'];

// The file cut into statements: each starts on a line of its own and runs
// until its brackets close; a line that opens a block (ends with "{") is a
// statement of its own, and the block's lines are statements in turn.
// Comment lines are kept apart, as the note the next statement carries.
export function statements(source) {
  const out = [];
  let current = null;
  let depth = 0;
  let note = [];
  source.split('\n').forEach((line, index) => {
    const trimmed = line.replace(/\/\/.*$/, '').trim();
    if (current === null) {
      if (trimmed === '' && !line.trim().startsWith('//')) {
        note = [];
        return;
      }
      if (line.trim().startsWith('//')) {
        note.push(line.trim());
        return;
      }
      current = { line: index + 1, text: '', note: note.join(' '), depth };
      note = [];
    }
    current.text += `${line}\n`;
    // Brackets in strings and templates count too: the journeys' scripts are
    // balanced, and a wrong cut only joins or splits two statements.
    for (const char of trimmed) {
      if ('([{'.includes(char)) depth += 1;
      else if (')]}'.includes(char)) depth -= 1;
    }
    if (depth <= current.depth || trimmed.endsWith('{')) {
      // A lone closing line ends a block, not a statement.
      if (!/^[)}\]]/.test(current.text.trim())) out.push(current);
      current = null;
    }
  });
  if (current) out.push(current);
  return out;
}

// The file's own helpers `const name = (app, ...) => ...` (or a function of
// that name), split into those that read the page at once and those that
// act on it.
function localHelpers(source) {
  const reads = new Set();
  const actions = new Set();
  const definition = /(?:const (\w+) = (?:async )?\(app\b[^)]*\) =>|(?:async )?function (\w+)\(app\b[^)]*\) \{)/g;
  const starts = [...source.matchAll(definition)];
  starts.forEach((match, i) => {
    const name = match[1] ?? match[2];
    const body = source.slice(match.index + match[0].length, starts[i + 1]?.index ?? source.length).split(/\n\S/)[0];
    if (/\bapp\.(click|type)\(|setField\(|clickInView\(|clickButton\(|clickRole\(|dispatchEvent\(|\.click\(\)|performActions|sendKeys/.test(body)) {
      actions.add(name);
    } else if (/\bapp\.(exec|text)\(/.test(body) && !/(?<![.\w])(wait|waitFor|waitForValue|holds)\(|app\s*\.(wait|find)\b/.test(body)) {
      reads.add(name);
    }
  });
  return { reads, actions };
}

// The helpers every journey may import: lookup.mjs's and the page models'.
export function sharedHelpers() {
  const pages = path.join(HERE, 'pages');
  const sources = [path.join(HERE, 'lookup.mjs'), ...fs.readdirSync(pages).filter((name) => name.endsWith('.mjs')).map((name) => path.join(pages, name))];
  const reads = new Set(SHARED_READS);
  const actions = new Set(SHARED_ACTIONS);
  for (const file of sources) {
    const found = localHelpers(fs.readFileSync(file, 'utf8'));
    found.reads.forEach((name) => reads.add(name));
    found.actions.forEach((name) => actions.add(name));
  }
  // A model's other name for a helper ("export const detailLine = headingLine;").
  for (const file of sources) {
    for (const [, alias, name] of fs.readFileSync(file, 'utf8').matchAll(/^export const (\w+) = (\w+);$/gm)) {
      if (reads.has(name)) reads.add(alias);
      if (actions.has(name)) actions.add(alias);
    }
  }
  // The query maker, and clickToFirst, which waits for what it times.
  for (const name of ['queries', 'clickToFirst']) actions.delete(name);
  return { reads: [...reads], actions: [...actions] };
}

const calls = (names) => (names.length ? new RegExp(`(?<![\\w.])(?:${names.join('|')})\\(`) : /$^/);

// Each bare read right after an action: {line, text}.
export function bareReadsAfterActions(source, shared = { reads: SHARED_READS, actions: SHARED_ACTIONS }) {
  const local = localHelpers(source);
  const action = new RegExp(
    `\\bapp\\.(?:click|type|refresh|restart)\\(|${calls([...shared.actions, ...local.actions]).source}`,
  );
  const read = new RegExp(`\\bapp\\.(?:exec|text|url)\\(|${calls([...shared.reads, ...local.reads]).source}`);
  const waits = /\b(?:app\.wait\w*|waitFor\w*|holds)\(/;
  const found = [];
  const all = statements(source);
  all.forEach((statement, i) => {
    const next = all[i + 1];
    if (!next || !/^\s*await\b/.test(statement.text) || !action.test(statement.text)) return;
    // Inside an action helper's own definition the next line is its own business.
    if (/^\s*(const|let) \w+ = (async )?\(/.test(statement.text)) return;
    const body = next.text;
    const readsNow = /^\s*(assert\.\w+\(|(const|let) [^=]+= await |return await )/.test(body) && read.test(body) && !waits.test(body);
    if (readsNow && !/Read once:/.test(next.note)) found.push({ line: next.line, text: body.trim().split('\n')[0] });
  });
  return found;
}

const files = process.argv.slice(2).length
  ? process.argv.slice(2)
  : fs
      .readdirSync(HERE)
      .filter((name) => name.endsWith('.test.mjs'))
      .map((name) => path.join(HERE, name));

test('the rule finds a read right after a click (a script\'s own .find too), and leaves waits and notes alone', () => {
  const source = `
const rows = (app) => app.exec('return 1');
const pick = async (app, name) => {
  await app.click(name);
};
await app.click('a');
assert.equal(await app.exec('return 1'), 1);
await pick(app, 'b');
const shown = await rows(app);
await app.click('c');
await app.wait(() => true);
assert.equal(await rows(app), 1);
await app.click('d');
// Read once: nothing may have changed.
assert.equal(await rows(app), 1);
await app.click('e');
await app.waitForValue(() => rows(app), 1);
const first = (app) => app.exec('return [1, 2].find((n) => n > 1)');
await app.click('f');
assert.equal(await first(app), 2);
`;
  assert.deepEqual(
    bareReadsAfterActions(source).map((f) => f.line),
    [7, 9, 20],
  );
});

const shared = sharedHelpers();
for (const file of files) {
  test(`${path.basename(file)}: every read after an action waits for what it reads`, () => {
    const found = bareReadsAfterActions(fs.readFileSync(file, 'utf8'), shared);
    assert.deepEqual(
      found.map((f) => `${path.basename(file)}:${f.line}: ${f.text}`),
      [],
      'wait for what is read (app.waitForValue, app.wait, waitForText), or say "Read once:" and why',
    );
  });
}
