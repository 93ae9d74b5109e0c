// How the journeys find and read the page, the way a user sees it. Two
// kinds of lookup, each waiting for a visible match (see App.wait):
// - queries(app): by role and accessible name, or by visible text, never by
//   class names; answers WebDriver element references;
// - the helpers below it: buttons and menu entries by their exact text,
//   track rows by their title, the player bar, the count and summary cards,
//   saved players, pictures by their colour, and a click's time to a first
//   paint.
import { averageColour } from './fixtures.mjs';

// Runs in the page: the first visible element of `role` whose accessible
// name is `name` (exactly, or containing it when `partial`), under `scope`
// (an element, or the document). A role of null matches any element whose
// own visible text is `name`.
const FIND_IN_PAGE = `
const [role, name, scope, partial] = arguments;
const IMPLICIT = [
  ['button', 'button, input[type="button"], input[type="submit"], summary'],
  ['link', 'a[href]'],
  ['heading', 'h1, h2, h3, h4, h5, h6'],
  ['textbox', 'input:not([type]), input[type="text"], input[type="search"], textarea'],
  ['checkbox', 'input[type="checkbox"]'],
  ['radio', 'input[type="radio"]'],
  ['list', 'ul, ol'],
  ['listitem', 'li'],
  ['navigation', 'nav'],
  ['img', 'img[alt]'],
  ['dialog', 'dialog'],
  ['region', 'section[aria-label], section[aria-labelledby]'],
  ['form', 'form[aria-label], form[aria-labelledby]'],
];
const roleOf = (el) => el.getAttribute('role') || (IMPLICIT.find(([, sel]) => el.matches(sel)) || [null])[0];
const text = (el) => (el.textContent || '').replace(/\\s+/g, ' ').trim();
const nameOf = (el) => {
  const label = el.getAttribute('aria-label');
  if (label) return label.trim();
  const by = el.getAttribute('aria-labelledby');
  if (by) return by.split(/\\s+/).map((id) => text(document.getElementById(id) || document.createElement('i'))).join(' ').trim();
  if (el.labels && el.labels.length) return text(el.labels[0]);
  if (el.matches('input, textarea')) return el.getAttribute('placeholder') || el.getAttribute('title') || '';
  if (el.matches('img')) return el.getAttribute('alt') || '';
  return text(el) || el.getAttribute('title') || '';
};
const fits = (value) => (partial ? value.includes(name) : value === name);
const visible = (el) => el.getClientRects().length > 0;
const root = scope || document;
if (role === null) {
  const all = [...root.querySelectorAll('body *')].filter((el) => visible(el) && fits(text(el)));
  // The innermost: no child of it shows the same text.
  return all.find((el) => ![...el.children].some((child) => fits(text(child)))) || null;
}
return [...root.querySelectorAll('*')].find((el) => roleOf(el) === role && visible(el) && (name === undefined || fits(nameOf(el)))) || null;
`;

// The queries of one App.
export function queries(app) {
  const describe = (role, name, scope) =>
    `${role ?? 'text'} ${JSON.stringify(name)}${scope ? ' (in its scope)' : ''}`;
  const q = {
    // Waits for the element of `role` named `name`.
    byRole(role, name, { within = null, partial = false, timeout = 15000 } = {}) {
      return app.wait(() => app.exec(FIND_IN_PAGE, role, name, within, partial), {
        timeout,
        what: describe(role, name, within),
      });
    },
    // The element of `role` named `name` now, or null.
    queryRole(role, name, { within = null, partial = false } = {}) {
      return app.exec(FIND_IN_PAGE, role, name, within, partial);
    },
    // Waits for the innermost visible element whose text is `text`.
    byText(text, { within = null, partial = false, timeout = 15000 } = {}) {
      return app.wait(() => app.exec(FIND_IN_PAGE, null, text, within, partial), {
        timeout,
        what: describe(null, text, within),
      });
    },
    async clickRole(role, name, options) {
      return app.click(await q.byRole(role, name, options));
    },
    button: (name, options) => q.byRole('button', name, options),
    clickButton: (name, options) => q.clickRole('button', name, options),
    // A cell's or an element's visible text.
    textOf: (element) => app.exec('return (arguments[0].textContent || "").trim()', element),
  };
  return q;
}

export const pathname = (app) => app.exec('return location.pathname + location.search');

// The first visible element matching `selector` whose text (or the text of
// its `part`, a selector inside it) is exactly `text`.
export const elementWithText = (app, selector, text, { part = null, what = JSON.stringify(text) } = {}) =>
  app.wait(
    () =>
      app.exec(
        `return [...document.querySelectorAll(arguments[0])].find((el) =>
           (arguments[2] ? el.querySelector(arguments[2]) : el)?.textContent.trim() === arguments[1] && el.getClientRects().length > 0) || null`,
        selector,
        text,
        part,
      ),
    { what },
  );

// The visible button whose text is exactly `label` (icons carry no text).
export const button = (app, label, scope = 'main') => elementWithText(app, `${scope} button`, label, { what: `the button ${JSON.stringify(label)}` });

// The entry of the open track menu whose text is exactly `label`.
export const menuEntry = (app, label) => elementWithText(app, '[role="menu"] [role="menuitem"]', label, { what: `the menu entry ${label}` });

// What the player bar shows: title, artist, play button and position.
export const playerBar = (app) =>
  app.exec(`
    const footer = document.querySelector('footer[aria-label="Now playing"]');
    const play = footer?.querySelector('button[aria-label="Play"], button[aria-label="Pause"]');
    return {
      title: footer?.querySelector('.player-title')?.textContent ?? null,
      artist: footer?.querySelector('.player-artist')?.textContent ?? null,
      button: play?.getAttribute('aria-label') ?? null,
      position: Number(footer?.querySelector('[aria-label="Playback position"]')?.getAttribute('aria-valuenow') ?? -1),
    };`);

// The first track row of the main region showing `title`.
export const trackRow = (app, title) =>
  elementWithText(app, 'main [role="row"].track-row', title, { part: '.track-title', what: `the row of ${title}` });

// The entry of the add-tracks picker showing `title`.
export const pickerEntry = (app, title) =>
  elementWithText(app, '.picker-track', title, { part: '.picker-track-title', what: `the picker entry ${title}` });

// Opens the track menu of a row with the secondary click, at (300, 300) or
// at the window's bottom-right corner.
export const openTrackMenu = async (app, title, { atCorner = false } = {}) => {
  await app.exec(
    `const [x, y] = arguments[1] ? [innerWidth - 4, innerHeight - 4] : [300, 300];
     arguments[0].dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: x, clientY: y }))`,
    await trackRow(app, title),
    atCorner,
  );
  return app.find('[role="menu"][aria-label="Track actions"]');
};

// Sets a text field's value as typing would, for a field the driver cannot
// clear (React keeps its own copy of the value).
export const setField = (app, field, value) =>
  app.exec(
    `const f = arguments[0]; Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, arguments[1]); f.dispatchEvent(new Event('input', { bubbles: true }));`,
    field,
    value,
  );

// Clicks an element of the main region after scrolling it to the middle of
// the view: the driver does not bring a card below the fold of the scrolling
// main region out from under the player bar.
export async function clickInView(app, selector) {
  const element = await app.find(selector);
  await app.exec(`arguments[0].scrollIntoView({ block: 'center' })`, element);
  await app.click(element);
}

// The library page's count cards as {label: value}.
export const counts = (app) =>
  app.exec(`
    const cards = [...document.querySelectorAll('[aria-label="Library counts"] .stat-card')];
    return Object.fromEntries(cards.map((c) => [c.querySelector('.stat-label')?.textContent, c.querySelector('.stat-value')?.textContent]));`);

// The picture's average colour, from a screenshot of its box once it loaded.
export async function pictureColour(app, name, selector) {
  await app
    .wait(
      () => app.exec(`const img = document.querySelector(arguments[0] + ' img'); return !!img && img.complete && img.naturalWidth > 0`, selector),
      { what: `a loaded picture in ${selector}` },
    )
    .catch(async (error) => {
      throw new Error(`${error.message}: ${await app.exec('return document.querySelector(arguments[0])?.outerHTML', selector)}`);
    });
  await app.painted();
  return averageColour(await app.screenshot(name, selector));
}

// Boxes of the region whose content runs out of them sideways (cut off, or
// drawn over their neighbours), by class and the start of their text; the
// deliberately shortened texts (".truncate") and scrolling boxes are left out.
export const spilledText = (app, scope = 'main') =>
  app.exec(
    `const out = [];
     for (const el of document.querySelectorAll(arguments[0] + ', ' + arguments[0] + ' *')) {
       if (!el.getClientRects().length || el.clientWidth === 0 || el.closest('.truncate')) continue;
       const overflowX = getComputedStyle(el).overflowX;
       if (overflowX === 'auto' || overflowX === 'scroll') continue;
       if (el.scrollWidth > el.clientWidth + 1) out.push(el.className + ': ' + el.textContent.slice(0, 60));
     }
     return out;`,
    scope,
  );

// The summary cards of the sync plan view: label to value.
export const summary = (app) =>
  app.exec(`
    return Object.fromEntries([...document.querySelectorAll('.sync-summary-card')].map((c) =>
      [c.querySelector('.sync-summary-label')?.textContent, c.querySelector('.sync-summary-value')?.textContent]));`);

// The row of a saved player on the Devices page, and one of its buttons.
export const savedPlayerRow = (app, name) =>
  elementWithText(app, '[aria-label="Saved devices"] li', name, { part: '.device-row-name', what: `the saved player ${name}` });
export const savedPlayerButton = async (app, name, label) =>
  app.wait(
    async () =>
      app.exec(
        `return [...arguments[0].querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[1]) || null`,
        await savedPlayerRow(app, name),
        label,
      ),
    { what: `${label} of ${name}` },
  );

// Milliseconds from clicking `target` (an element) until `selector` matches
// (with `text`, an element of it whose text contains `text`), and the
// longest gap between animation frames over that time and the next
// `settleFrames` frames, measured in the page. `submit` submits `target` (a
// form) instead of clicking it. `answer` holds what reading the largest
// answer that came by address in that time took (the page's
// "solvaret-answer" measure), or null when none came so. The page records
// them and the journey polls, so a slow machine meets the wait's limit, not
// the driver's script limit.
export async function clickToFirst(app, target, selector, { settleFrames = 30, timeout = 120000, text = null, submit = false } = {}) {
  await app.exec(
    `const [target, selector, settle, text, submit] = arguments;
     const shown = () => text === null
       ? document.querySelector(selector) !== null
       : [...document.querySelectorAll(selector)].some((el) => el.textContent.includes(text));
     window.__clickToFirst = null;
     const begin = performance.now();
     const answer = () => {
       const read = performance.getEntriesByName('solvaret-answer').filter((e) => e.startTime >= begin && e.detail);
       const largest = read.sort((a, b) => b.detail.bytes - a.detail.bytes)[0];
       if (!largest) return null;
       const { bytes, wireBytes, chunks, encoding, replyMs, wireMs, transferMs, parseMs, turns, turnMs } = largest.detail;
       const ms = (value) => Math.round(value * 10) / 10;
       return {
         bytes, wire_bytes: wireBytes, chunks, encoding, reply_ms: ms(replyMs), wire_ms: ms(wireMs), transfer_ms: ms(transferMs),
         parse_ms: ms(parseMs), turns, turn_ms: ms(turnMs),
       };
     };
     let last = begin, longest = 0, found = null, after = 0;
     const tick = (now) => {
       longest = Math.max(longest, now - last);
       last = now;
       if (found === null && shown()) found = performance.now() - begin;
       if (found !== null && ++after >= settle) window.__clickToFirst = { first: found, longestFrameGap: longest, answer: answer() };
       else requestAnimationFrame(tick);
     };
     requestAnimationFrame(tick);
     setTimeout(() => (submit ? target.requestSubmit() : target.click()), 0);`,
    target,
    selector,
    settleFrames,
    text,
    submit,
  );
  return app.wait('return window.__clickToFirst', { timeout, what: `${selector}${text === null ? '' : ` showing ${text}`} after the click` });
}

// The check box of the sync option whose title is `title`.
export const syncOption = (app, title) =>
  app.wait(
    () =>
      app.exec(
        `return [...document.querySelectorAll('.sync-option')].find((l) => l.querySelector('.settings-row-title')?.textContent === arguments[0])?.querySelector('input') || null`,
        title,
      ),
    { what: `the option ${title}` },
  );
