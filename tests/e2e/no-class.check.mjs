// A lint of the journeys and their page models: nothing here finds or reads
// the page by a CSS class.
//
// Class names are the stylesheet's business and change with every restyle; a
// journey finds things as a user does, by role, accessible name and text
// (lookup.mjs and the page models under pages/). This check reads every .mjs
// file here and fails on:
// - a selector naming one of the page's classes (".album-card", "li.row",
//   '[role="row"].track-row'), in any string or template of the file;
// - any reach for classes in a script run in the page (className,
//   classList, getElementsByClassName, a [class] attribute selector).
// The page's classes are read from frontend/src, so a file name such as
// ".velquin" or ".flac" is not mistaken for one.
//
// Run: node tests/e2e/no-class.check.mjs [files...]
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const FRONTEND = path.resolve(HERE, '../../frontend/src');

function filesUnder(dir, keep) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return entry.name === 'node_modules' ? [] : filesUnder(full, keep);
    return keep(entry.name) ? [full] : [];
  });
}

// Every class the page may carry: the selectors of its stylesheets and the
// words of its className texts.
export function pageClasses(sources) {
  const names = new Set();
  for (const { file, text } of sources) {
    if (file.endsWith('.css')) {
      // The selectors only: what stands before each block's opening brace.
      const selectors = text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/\{[^{}]*\}/g, '\n');
      for (const match of selectors.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) names.add(match[1]);
    } else {
      for (const match of text.matchAll(/className=(?:"([^"]*)"|\{([^}]*)\})/g)) {
        const words = (match[1] ?? match[2]).matchAll(/['"`]([^'"`]*)['"`]/g);
        for (const value of match[1] !== undefined ? [[null, match[1]]] : words) {
          for (const word of value[1].split(/[\s${}]+/)) if (/^-?[_a-zA-Z][\w-]*$/.test(word)) names.add(word);
        }
      }
    }
  }
  return names;
}

// The strings and templates of a file, with the line each starts on.
export function literals(source) {
  const out = [];
  const code = source.replace(/^\s*\/\/.*$/gm, (line) => ' '.repeat(line.length));
  const pattern = /'(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*"|`(?:[^`\\]|\\.)*`/g;
  for (const match of code.matchAll(pattern)) {
    out.push({ line: code.slice(0, match.index).split('\n').length, text: match[0].slice(1, -1) });
  }
  return out;
}

const TAGS = 'a|article|aside|button|code|dialog|div|footer|form|h[1-6]|header|img|input|label|li|main|nav|ol|p|section|span|svg|ul';
const CLASS_TOKEN = new RegExp(`(?:^|[\\s,>+~(*'"]|\\b(?:${TAGS})|\\[[a-z-]+(?:[~|^$*]?=[^\\]]*)?\\])\\.(-?[_a-zA-Z][\\w-]*)`, 'g');
const FILE_NAME = /^\.?[\w-]+(\.[\w-]+)*\.[a-z0-9]{1,5}$/;
const REACH = /\bclassName\b|\bclassList\b|getElementsByClassName|\[class[~|^$*]?=|\[class\]/;

// Each class selector or reach for classes: {line, text}.
export function classSelectors(source, classes) {
  const found = [];
  for (const { line, text } of literals(source)) {
    // A file's name (".app.log", "x.model.json") is no selector.
    if (FILE_NAME.test(text)) continue;
    // A class token: a dot at the start, after a space, a combinator or a
    // bracket, or right after a tag or an attribute selector it qualifies
    // (not after a script's value: "arguments[0].checked", "Math.round").
    const named = [...text.matchAll(CLASS_TOKEN)]
      .map((match) => match[1])
      .filter((name) => classes.has(name));
    if (named.length) found.push({ line, text: `.${named.join(', .')}` });
    else if (REACH.test(text)) found.push({ line, text: text.match(REACH)[0] });
  }
  return found;
}

const readAll = (files) => files.map((file) => ({ file, text: fs.readFileSync(file, 'utf8') }));

test('the rule finds class selectors and reaches for classes, and leaves file names and texts alone', () => {
  const classes = pageClasses([
    { file: 'a.css', text: '.album-card, .grid > .row:hover { color: red; }\n/* .commented */' },
    { file: 'A.tsx', text: `<div className="track-row current" /><p className={on ? 'pill on' : 'pill'} />` },
  ]);
  assert.deepEqual([...classes].sort(), ['album-card', 'current', 'grid', 'on', 'pill', 'row', 'track-row']);
  const source = [
    `app.find('.album-card');`,
    `app.find('main [role="row"].track-row');`,
    "app.exec(`return document.querySelector('li.row')`);",
    `path.join(root, '.velquin', 'x.flac', '.app.log');`,
    `app.exec('return arguments[0].className');`,
    `q.button('Pill', { what: 'the pill' });`,
    `// app.find('.album-card') in a comment`,
  ].join('\n');
  assert.deepEqual(
    classSelectors(source, classes).map((f) => f.line),
    [1, 2, 3, 5],
  );
});

const argv = process.argv.slice(2);
const files = argv.length
  ? argv
  : filesUnder(HERE, (name) => name.endsWith('.mjs') && name !== path.basename(fileURLToPath(import.meta.url)));
const classes = pageClasses(readAll(filesUnder(FRONTEND, (name) => /\.(css|tsx|ts)$/.test(name) && !/\.test\.tsx?$/.test(name))));

test('the page has classes to look for', () => {
  assert.ok(classes.size > 50, `found only ${classes.size} classes under ${FRONTEND}`);
});

for (const { file, text } of readAll(files)) {
  test(`${path.relative(HERE, file)}: finds nothing by a CSS class`, () => {
    assert.deepEqual(
      classSelectors(text, classes).map((f) => `${path.relative(HERE, file)}:${f.line}: ${f.text}`),
      [],
      'find it by role, accessible name or text (lookup.mjs, pages/); give the element a role or name if it has none',
    );
  });
}
