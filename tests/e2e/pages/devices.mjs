// The Devices page: the detected volumes and the saved players, the set-up
// form with its preset picker, and a sync's choices, plan and progress.
import { TEXT_PARTS, queries, textParts } from '../lookup.mjs';

const VOLUMES = { role: 'list', name: 'Detected volumes' };
const SAVED = { role: 'list', name: 'Saved devices' };

// The row of a detected volume or a saved player showing `name`.
export const volumeRow = (app, name) => queries(app).byRole('listitem', undefined, { within: VOLUMES, has: name });
export const savedPlayerRow = (app, name) => queries(app).byRole('listitem', undefined, { within: SAVED, has: name });

// A button of a saved player's row ("Sync", "Browse"), by its text.
export const savedPlayerButton = async (app, name, label) => queries(app).byRole('button', label, { within: await savedPlayerRow(app, name) });

// A row's own texts: its name, its line, its marks and status.
export const rowLines = textParts;

// Whether a saved player shows as "Connected" or "Disconnected".
export const status = async (app, name) =>
  (await rowLines(app, await savedPlayerRow(app, name))).find((line) => line === 'Connected' || line === 'Disconnected') ?? null;

// The texts of the buttons of a row.
export const rowButtons = (app, row) =>
  app.exec(`return [...arguments[0].querySelectorAll('button')].map((b) => b.textContent.trim()).filter(Boolean)`, row);

// The open preset picker and its preset buttons ({button, lines}): each
// preset's brand group holds buttons that show the model on a line.
export const presetPicker = (app) => queries(app).byRole('dialog', 'Choose DAP Preset');
export const presetOptions = async (app) =>
  app.exec(`return [...arguments[0].querySelectorAll('[role="group"] button')].filter((b) => b.getClientRects().length > 0)`, await presetPicker(app));
export const preset = async (app, model) => queries(app).byRole('button', undefined, { within: await presetPicker(app), has: model });

// The set-up form's line of where a track would go, and the line of where
// syncs put it.
export const templatePreview = (app) => queries(app).byText('Preview: ', { partial: true });
export const templateActual = async (app) => app.exec('return arguments[0].nextElementSibling', await templatePreview(app));

// The check box of a sync choice (an album or a playlist) or of an option,
// by the title its label shows.
export const syncChoice = (app, title, { within = { role: 'main' } } = {}) => queries(app).byRole('checkbox', undefined, { within, has: title });
export const syncOption = syncChoice;

// The titles of the albums and playlists marked "Synced". A choice's title
// is the first text of its label.
export const syncedChoices = (app) =>
  app.exec(`${TEXT_PARTS}
    return [...document.querySelectorAll('main ul[aria-label="Albums"] label, main ul[aria-label="Playlists"] label')]
      .map(textParts)
      .filter((parts) => parts.includes('Synced'))
      .map((parts) => parts[0]);`);

// The summary cards of the sync plan: label to value, each card reading its
// value above its label.
export const summary = (app) =>
  app.exec(`
    const region = [...document.querySelectorAll('main section[aria-labelledby]')].find((s) => document.getElementById(s.getAttribute('aria-labelledby'))?.textContent.trim() === 'Summary');
    const cards = region ? [...region.querySelectorAll('*')].filter((el) => el.children.length === 2 && [...el.children].every((c) => c.children.length === 0)) : [];
    return Object.fromEntries(cards.map((c) => [c.children[1].textContent, c.children[0].textContent]));`);

// The plan's action rows drawn now, and their labels ("COPY", "COPY ART").
const ACTIONS = 'main ul[aria-label="Actions"] > li';
export const actionRows = ACTIONS;
export const actionLabels = (app) =>
  app.exec(`${TEXT_PARTS} return [...document.querySelectorAll(arguments[0])].map((li) => textParts(li)[0])`, ACTIONS);
export const actionCount = (app) => app.exec(`return document.querySelectorAll(arguments[0]).length`, ACTIONS);
export const actionsList = (app) => queries(app).byRole('list', 'Actions', { within: { role: 'main' } });

// The sync's progress bar, the percent it shows beside it and the line of
// the file being written ("3 / 6: Song.flac").
const PERCENT = `
  const bar = document.querySelector('[role="progressbar"][aria-label="Sync progress"]');
  const shown = bar && [...bar.parentElement.querySelectorAll('*')].find((el) => el.children.length === 0 && /^\\d+%$/.test(el.textContent.trim()));
  return shown ? shown.textContent : null;`;
export const shownPercent = (app) => app.exec(PERCENT);
export const percent = async (app) => Number(((await shownPercent(app)) ?? '').replace('%', ''));
// Records every percent the bar shows from now on in window.__percents.
export const recordPercents = (app) =>
  app.exec(`
    const read = () => { ${PERCENT} };
    window.__percents = [];
    new MutationObserver(() => {
      const shown = read();
      if (shown && window.__percents.at(-1) !== shown) window.__percents.push(shown);
    }).observe(document.querySelector('main'), { subtree: true, childList: true, characterData: true });`);
// Whether the bar's fill is drawn across its whole width.
export const barFull = (app) =>
  app.exec(`
    const bar = document.querySelector('[role="progressbar"][aria-label="Sync progress"]');
    return !!bar && Math.abs(bar.firstElementChild.getBoundingClientRect().width - bar.getBoundingClientRect().width) < 1;`);
// Waits until the run has sent its first action: the view shows "i / n: file".
export const midRun = (app, { timeout = 15000 } = {}) =>
  app.wait(
    `const bar = document.querySelector('[role="progressbar"][aria-label="Sync progress"]');
     return bar && [...bar.parentElement.querySelectorAll('*')].find((el) => /^\\d+ \\/ \\d+: /.test(el.textContent.trim())) || null`,
    { timeout, what: 'the line of the file being written' },
  );

// The error texts of the run: the page's alerts and the run's own line
// under its bar, in the order they show.
export const runErrors = (app) =>
  app.exec(`
    const bar = document.querySelector('[role="progressbar"][aria-label="Sync progress"]');
    const own = bar ? [...bar.parentElement.querySelectorAll('[role="status"]')] : [];
    const all = [...document.querySelectorAll('main [role="alert"]'), ...own];
    all.sort((a, b) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
    return all.map((b) => b.textContent.trim());`);

// The note that FFmpeg is missing.
export const ffmpegWarning = (app) => queries(app).byRole('note', 'ffmpeg not found', { partial: true });
