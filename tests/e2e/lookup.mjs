// How the journeys find and read the page, the way a user sees it: by role,
// accessible name and visible text, never by class names (no-class.check.mjs
// keeps it so). Two kinds of lookup:
// - queries(app): the finder, waiting for a visible match (see App.wait) or
//   answering what is there now; answers WebDriver element references;
// - the helpers below it: buttons and menu entries by their exact text, the
//   texts an element shows, pictures by their colour, text running out of
//   its box, and a click's time to a first paint.
// What each page shows and how to reach it lives in its page model under
// pages/, built on these.
import { averageColour } from './fixtures.mjs';
import { isElement } from './webdriver.mjs';

// Runs in the page: the visible elements that fit `query`, under `scope`
// (an element, or the document): all of them when `all`, else the first or
// null. A query is { role, name, partial, description, level, has, within }:
// - role: an ARIA role, given or implied by the element's tag; null matches
//   the innermost element whose own visible text is `name`;
// - name: the accessible name (exactly, or containing it when `partial`);
// - description: the hover text or aria-describedby text, exactly;
// - level: a heading's level;
// - has: a text the element (or a control's label) holds exactly, in
//   itself or in an element inside it;
// - within: a query for the element to look under (its first match).
// A plain function: it is sent to the page as its source.
function findInPage(query, scope, all) {
  const IMPLICIT = {
    button: 'button, input[type="button"], input[type="submit"], summary',
    link: 'a[href]',
    heading: 'h1, h2, h3, h4, h5, h6',
    textbox: 'input:not([type]), input[type="text"], input[type="search"], textarea',
    checkbox: 'input[type="checkbox"]',
    radio: 'input[type="radio"]',
    list: 'ul, ol',
    listitem: 'li',
    navigation: 'nav',
    img: 'img[alt]',
    dialog: 'dialog',
    region: 'section[aria-label], section[aria-labelledby]',
    form: 'form[aria-label], form[aria-labelledby]',
    main: 'main',
    complementary: 'aside',
    // A header or footer of the page, not of a section inside it.
    banner: 'header:not(main header, section header, article header, aside header, nav header)',
    contentinfo: 'footer:not(main footer, section footer, article footer, aside footer, nav footer)',
  };
  const text = (el) => (el.textContent || '').replace(/\s+/g, ' ').trim();
  const byIds = (ids) => ids.split(/\s+/).map((id) => text(document.getElementById(id) || document.createElement('i'))).join(' ').trim();
  const nameOf = (el) => {
    const label = el.getAttribute('aria-label');
    if (label) return label.trim();
    const by = el.getAttribute('aria-labelledby');
    if (by) return byIds(by);
    if (el.labels && el.labels.length) return text(el.labels[0]);
    if (el.matches('input, textarea')) return el.getAttribute('placeholder') || el.getAttribute('title') || '';
    if (el.matches('img')) return el.getAttribute('alt') || '';
    return text(el) || el.getAttribute('title') || '';
  };
  const descriptionOf = (el) => {
    const by = el.getAttribute('aria-describedby');
    return by ? byIds(by) : el.getAttribute('title') || '';
  };
  const levelOf = (el) => Number(el.getAttribute('aria-level') || (/^H[1-6]$/.test(el.tagName) ? el.tagName[1] : 0));
  const fits = (value) => (query.partial ? value.includes(query.name) : value === query.name);
  const visible = (el) => el.getClientRects().length > 0;
  const holds = (el) =>
    [el, ...(el.labels || [])].some((part) => [part, ...part.querySelectorAll('*')].some((inner) => (inner.textContent || '').trim() === query.has));
  let root = scope || document;
  if (!scope && query.within) {
    root = findInPage(query.within, null, false);
    if (!root) return all ? [] : null;
  }
  let found;
  if (query.role === null || query.role === undefined) {
    const shown = [...root.querySelectorAll('*')].filter((el) => visible(el) && fits(text(el)));
    // The innermost: no child of it shows the same text.
    found = shown.filter((el) => ![...el.children].some((child) => fits(text(child))));
  } else {
    const implicit = IMPLICIT[query.role];
    const selector = `[role="${query.role}"]${implicit ? `, ${implicit}` : ''}`;
    found = [...root.querySelectorAll(selector)].filter(
      (el) =>
        (!el.hasAttribute('role') || el.getAttribute('role') === query.role) &&
        visible(el) &&
        (query.name === undefined || fits(nameOf(el))) &&
        (query.description === undefined || descriptionOf(el) === query.description) &&
        (query.level === undefined || levelOf(el) === query.level) &&
        (query.has === undefined || holds(el)),
    );
  }
  return all ? found : found[0] || null;
}
const FIND_IN_PAGE = `return (${findInPage})(...arguments)`;
// The texts of every element that fits (an element inside a list does not
// come back from the driver as an element).
const TEXTS_IN_PAGE = `return (${findInPage})(...arguments).map((el) => (el.textContent || '').trim())`;

// A script body that answers the first element fitting `query` (see
// findInPage) when run in the page; and the finder itself, for a script
// that looks more than once.
export const findScript = (query) => `return (${findInPage})(${JSON.stringify(query)}, null, false)`;
export const FIND_FUNCTION = String(findInPage);

// The query for an element of `role` named `name`; `within` is an element or
// a query for one.
const roleQuery = (role, name, { within = null, partial = false, description, level, has } = {}) => ({
  role,
  name,
  partial,
  description,
  level,
  has,
  within: within && !isElement(within) ? within : null,
});
const scopeOf = (options = {}) => (options.within && isElement(options.within) ? options.within : null);
const describe = (query) =>
  `${query.role ?? 'text'} ${JSON.stringify(query.name ?? query.description ?? query.has ?? '')}${query.within ? ` in ${describe(query.within)}` : ''}`;

// The queries of one App.
export function queries(app) {
  const find = (query, options, all = false) => app.exec(FIND_IN_PAGE, query, scopeOf(options), all);
  const q = {
    // Waits for the element of `role` named `name`.
    byRole(role, name, options = {}) {
      const query = roleQuery(role, name, options);
      return app.wait(() => find(query, options), {
        timeout: options.timeout ?? 15000,
        what: `${describe(query)}${scopeOf(options) ? ' (in its scope)' : ''}`,
      });
    },
    // The element of `role` named `name` now, or null.
    queryRole: (role, name, options = {}) => find(roleQuery(role, name, options), options),
    // Every visible element of `role` now (named `name` when given).
    allByRole: (role, options = {}) => find(roleQuery(role, options.name, options), options, true),
    // The texts of every visible element of `role` now.
    textsOf: (role, options = {}) => app.exec(TEXTS_IN_PAGE, roleQuery(role, options.name, options), scopeOf(options), true),
    // Waits for the innermost visible element whose text is `text`.
    byText(text, options = {}) {
      const query = roleQuery(null, text, options);
      return app.wait(() => find(query, options), {
        timeout: options.timeout ?? 15000,
        what: `${describe(query)}${scopeOf(options) ? ' (in its scope)' : ''}`,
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

// A script's function, run in the page: the texts an element shows, one
// for each run of text as the page wrote it (an icon adds none), in order.
// What a card or a row shows as its lines, whatever its layout.
export const TEXT_PARTS = `const textParts = (el) => {
  const out = [];
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.trim();
    if (text) out.push(text);
  }
  return out;
};`;

// The texts an element shows (see TEXT_PARTS).
export const textParts = (app, element) => app.exec(`${TEXT_PARTS} return textParts(arguments[0])`, element);

// The line under the open page's first-level heading (an album's "Aria Lane
// · 2021 · 2 tracks", a player's "4 tracks on device"), or null.
export const headingLine = (app) =>
  app.exec(`
    const heading = [...document.querySelectorAll('main h1')].find((h) => h.getClientRects().length > 0);
    return heading?.nextElementSibling?.textContent ?? null;`);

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

// The picture's average colour, from a screenshot of its box once it loaded;
// `findBox` answers the box (an element), found again on every call: a
// changed picture may come in a new box.
export async function pictureColour(app, name, findBox) {
  const box = await app
    .wait(
      async () => {
        const element = await findBox();
        const loaded = await app.exec(`const img = arguments[0]?.querySelector('img'); return !!img && img.complete && img.naturalWidth > 0`, element);
        return loaded ? element : null;
      },
      { what: `a loaded picture for ${name}` },
    )
    .catch(async (error) => {
      throw new Error(`${error.message}: ${await app.exec('return arguments[0]?.outerHTML ?? null', await findBox().catch(() => null))}`);
    });
  await app.painted();
  return averageColour(await app.screenshot(name, box));
}

// Boxes of the region (an element, or the main region) whose content runs
// out of them sideways (cut off, or drawn over their neighbours), by tag,
// role or name and the start of their text; the deliberately shortened
// texts (cut with an ellipsis) and scrolling boxes are left out.
export const spilledText = (app, region = null) =>
  app.exec(
    `const root = arguments[0] || document.querySelector('main');
     const shortened = (el) => {
       for (let at = el; at && at !== root.parentElement; at = at.parentElement) {
         if (getComputedStyle(at).textOverflow === 'ellipsis') return true;
       }
       return false;
     };
     const out = [];
     for (const el of [root, ...root.querySelectorAll('*')]) {
       if (!el.getClientRects().length || el.clientWidth === 0 || shortened(el)) continue;
       const overflowX = getComputedStyle(el).overflowX;
       if (overflowX === 'auto' || overflowX === 'scroll') continue;
       const what = el.getAttribute('aria-label') || el.getAttribute('role') || el.tagName.toLowerCase();
       if (el.scrollWidth > el.clientWidth + 1) out.push(what + ': ' + el.textContent.slice(0, 60));
     }
     return out;`,
    region,
  );

// Milliseconds from clicking `target` (an element) until `selector` matches
// (a CSS selector, with `text` an element of it whose text contains `text`;
// or a query of findInPage), and the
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
     const find = ${findInPage};
     const shown = () => typeof selector !== 'string'
       ? find(selector, null, false) !== null
       : text === null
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
  const what = typeof selector === 'string' ? selector : describe(selector);
  return app.wait('return window.__clickToFirst', { timeout, what: `${what}${text === null ? '' : ` showing ${text}`} after the click` });
}
