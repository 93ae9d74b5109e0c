// The track lists of every page (a table of rows and cells) and the track
// menu they open.
import { elementWithText, queries } from '../lookup.mjs';

// The rows of a track table hold their cells in the order of its column
// headers; the row of `title` is the one whose Title cell reads it.
const ROW_OF_TITLE = `
  const [scope, title] = arguments;
  const root = scope || document.querySelector('main');
  for (const table of root.matches('[role="table"]') ? [root] : root.querySelectorAll('[role="table"]')) {
    const headers = [...table.querySelectorAll('[role="columnheader"]')].map((h) => h.textContent.trim());
    const at = headers.indexOf('Title');
    const row = [...table.querySelectorAll('[role="row"]')].find(
      (r) => r.getClientRects().length > 0 && r.querySelectorAll('[role="cell"]')[at]?.textContent.trim() === title,
    );
    if (row) return row;
  }
  return null;`;

// The first track row of the main region (or of `within`, a table or a
// region holding one) showing `title`.
export const trackRow = (app, title, { within = null } = {}) =>
  app.wait(() => app.exec(ROW_OF_TITLE, within, title), { what: `the row of ${title}` });

// The titles of the track rows drawn now in the table named `table` (or in
// every table of the main region).
export const rowTitles = async (app, table = null) => (await tableRows(app, table)).map((row) => row.title);

// The Title cells of the main region's track rows drawn now: their text,
// hover text and whether they are cut.
export const titleCells = (app) =>
  app.exec(
    `return [...document.querySelectorAll('main [role="table"]')].flatMap((t) => {
       const at = [...t.querySelectorAll('[role="columnheader"]')].findIndex((h) => h.textContent.trim() === 'Title');
       return [...t.querySelectorAll('[role="row"]')].map((r) => r.querySelectorAll('[role="cell"]')[at]).filter(Boolean);
     }).map((c) => ({ text: c.textContent, title: c.title, cut: c.scrollWidth > c.clientWidth }));`,
  );

// A selector for the body rows of the track table named `name` (or of any
// table in the main region): rows with cells, not the header row.
export const rowsOf = (name = null) => `main [role="table"]${name === null ? '' : `[aria-label=${JSON.stringify(name)}]`} [role="row"][aria-rowindex]:not([aria-rowindex="1"])`;

// The entry of the open track menu whose text is exactly `label`.
export const menuEntry = (app, label) => elementWithText(app, '[role="menu"] [role="menuitem"]', label, { what: `the menu entry ${label}` });

// Opens the track menu of a row with the secondary click, at (300, 300) or
// at the window's bottom-right corner.
export const openTrackMenu = async (app, title, { atCorner = false } = {}) => {
  await app.exec(
    `const [x, y] = arguments[1] ? [innerWidth - 4, innerHeight - 4] : [300, 300];
     arguments[0].dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: x, clientY: y }))`,
    await trackRow(app, title),
    atCorner,
  );
  return queries(app).byRole('menu', 'Track actions');
};

// The short note the track menu shows after an action ("Added").
export const menuNote = (app) => app.exec(`return document.querySelector('[role="menu"][aria-label="Track actions"] [role="status"]')?.textContent ?? null`);

// A script's function, run in the page: the cells of a track table's row by
// the text of their column headers ("#", "Title", "Artist").
export const CELLS_BY_COLUMN = `const cellsByColumn = (row) => {
  const table = row.closest('[role="table"]');
  const headers = [...table.querySelectorAll('[role="columnheader"]')].map((h) => h.textContent.trim());
  const cells = [...row.querySelectorAll('[role="cell"]')];
  return Object.fromEntries(headers.map((header, at) => [header, cells[at]]));
};`;

// The body rows of the track table named `name` (any table of the main
// region when null) drawn now: title, the "#" cell and whether the row is
// the current track.
export const tableRows = (app, name) =>
  app.exec(
    `${CELLS_BY_COLUMN}
     return [...document.querySelectorAll(arguments[0])].map((row) => {
       const cells = cellsByColumn(row);
       return { title: cells.Title?.textContent, number: cells['#']?.textContent, current: row.getAttribute('aria-current') === 'true' };
     });`,
    rowsOf(name),
  );
