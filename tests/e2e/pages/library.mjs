// The Library page: its count cards, the album and artist cards of its
// sections, and the album or artist view a card opens (shared with an open
// playlist: the way back, a header with the picture, the title and its line).
import { TEXT_PARTS, headingLine, queries } from '../lookup.mjs';

// The library page's count cards as {label: value}: each card reads its
// value above its label.
export const counts = (app) =>
  app.exec(`${TEXT_PARTS}
    const group = document.querySelector('[role="group"][aria-label="Library counts"]');
    return Object.fromEntries([...(group?.children ?? [])].map((card) => textParts(card).reverse()));`);

// The card of the album or artist `title` in its section of the main region
// ("Albums" or "Artists"); its hover text is the name.
export const albumCard = (app, title, options = {}) =>
  queries(app).byRole('button', undefined, { within: { role: 'region', name: 'Albums' }, description: title, ...options });
export const artistCard = (app, title, options = {}) =>
  queries(app).byRole('button', undefined, { within: { role: 'region', name: 'Artists' }, description: title, ...options });

// The hover texts of the cards of a section drawn now ("Albums" or "Artists").
export const cardTitles = (app, section) =>
  app.exec(
    `const region = [...document.querySelectorAll('main section[aria-labelledby]')].find((s) => document.getElementById(s.getAttribute('aria-labelledby'))?.textContent.trim() === arguments[0]);
     return [...(region?.querySelectorAll('button[title]') ?? [])].map((b) => b.title);`,
    section,
  );

// A card's line under its name (an album's artist and year), or null.
export const cardLine = (app, card) => app.exec('return arguments[0]?.lastElementChild?.textContent ?? null', card);

// The open view's title: the main region's first-level heading.
export const title = (app) => queries(app).byRole('heading', undefined, { within: { role: 'main' }, level: 1 });
export const titleText = async (app) =>
  app.exec('return arguments[0]?.textContent ?? null', await queries(app).queryRole('heading', undefined, { within: { role: 'main' }, level: 1 }));

// The line under the open view's title ("Aria Lane · 2021 · 2 tracks").
export const detailLine = headingLine;

// The picture of the open view: the first thing of the header its title
// stands in.
export const detailArt = async (app) =>
  app.exec(`return arguments[0].closest('header')?.firstElementChild ?? null`, await title(app));

// Whether the open view's picture is a loaded image (not the placeholder).
export const detailArtLoaded = async (app) =>
  app.exec(`const img = arguments[0]?.querySelector('img'); return !!img && img.complete && img.naturalWidth > 0`, await detailArt(app));

// The way back from an open view ("Back to Library", "Back to Playlists").
export const back = (app) => queries(app).clickButton('Back to', { within: { role: 'main' }, partial: true });
