// The Missing Art page: its tabs and lists, the Fix All dialog with its
// bar and counts, and the review of uncertain matches.
import { TEXT_PARTS, queries } from '../lookup.mjs';

// The names in the open tab's list: each row shows its name first.
export const names = (app) =>
  app.exec(`${TEXT_PARTS}
    const panel = [...document.querySelectorAll('main [role="tabpanel"]')].find((p) => p.getClientRects().length > 0);
    return [...(panel?.querySelectorAll('li') ?? [])].map((row) => textParts(row)[0]);`);

// A button of the row of `name`, by its text.
export const rowButton = async (app, name, label) => {
  const q = queries(app);
  return q.byRole('button', label, { within: await q.byRole('listitem', undefined, { within: { role: 'tabpanel' }, has: name }) });
};

// The Fix All dialog's counts ("0 fixed", ...) and the percent it shows
// beside its bar.
export const counters = (app) =>
  app.exec(`return [...(document.querySelector('[role="dialog"] ul[aria-label="Results"]')?.children ?? [])].map((li) => li.textContent.trim())`);
export const fixPercent = (app) =>
  app.exec(`
    const bar = document.querySelector('[role="progressbar"][aria-label="Art fix progress"]');
    const shown = bar && [...bar.parentElement.children].find((el) => el !== bar && /^\\d+%$/.test(el.textContent.trim()));
    return shown ? shown.textContent : null;`);

// The review of uncertain matches: where it stands ("1 of 2"), the name
// under review, and its candidates as {name, score} (each shows its name
// first and its score as "Confidence: N%").
export const reviewCounter = (app) => app.exec(`return document.querySelector('main [role="status"]')?.textContent ?? null`);
export const reviewName = async (app) => queries(app).textOf(await queries(app).byRole('heading', undefined, { within: { role: 'main' }, level: 1 }));
export const candidates = (app) =>
  app.exec(`${TEXT_PARTS}
    return [...document.querySelectorAll('main section[aria-label="Possible Matches"] li')].map((li) => {
      const parts = textParts(li);
      const score = [...li.querySelectorAll('*')].find((el) => el.children.length === 0 && el.textContent.startsWith('Confidence:'));
      return { name: parts[0], score: score?.textContent ?? null };
    });`);
export const reviewPictures = (app) => app.exec(`return document.querySelectorAll('main img').length`);
