// The frame around every page: the sidebar (logo, navigation, playlists),
// the top bar, the update banner, the transfer panel docked at the foot and
// the dialogs laid over the page.
import { TEXT_PARTS, queries } from '../lookup.mjs';

const SIDEBAR = { role: 'complementary' };

export const sidebar = (app) => queries(app).byRole('complementary');
export const sidebarCreate = (app) => queries(app).clickButton('Create Playlist', { within: SIDEBAR });
export const sidebarPlaylist = (app, name) => queries(app).byRole('link', name, { within: SIDEBAR });
export const sidebarPlaylistNames = async (app) => queries(app).textsOf('link', { within: { role: 'list', within: SIDEBAR } });

// The sidebar's logo and title, once the logo has loaded (else null).
export const sidebarHeader = (app) =>
  app.exec(`
    const aside = document.querySelector('aside');
    const logo = aside?.querySelector('img[alt]');
    if (!logo || !logo.complete || logo.naturalWidth === 0) return null;
    return { alt: logo.alt, title: aside.querySelector('h1')?.textContent };`);

// The frame's landmarks and the top bar's search and profile, by what they
// are, for the checks of what spills out of the window.
export const FRAME_PARTS = [
  ['sidebar', 'aside'],
  ['top bar', 'header:not(main header, aside header)'],
  ['main region', 'main'],
  ['player bar', 'footer[aria-label="Now playing"]'],
  ['search', 'form[role="search"]'],
  ['profile', 'button[aria-label="User profile"]'],
];

// The update banner (a status line) and its notes.
export const updateBanner = (app) => queries(app).queryRole('status', 'is available!', { partial: true });
export const updateNotes = (app) =>
  app.exec(`
    const heading = [...document.querySelectorAll('h3')].find((h) => h.textContent.startsWith('Release Notes'));
    return heading ? { text: heading.nextElementSibling?.textContent ?? null, bold: heading.parentElement.querySelectorAll('b').length } : null;`);

// The transfer panel: its region, its toggle (the button that opens and
// closes the queue, reading the queue's state) and its entries.
const TRANSFERS = `const transfers = document.querySelector('[role="region"][aria-label="Transfers"]');`;
export const transfers = (app) => queries(app).queryRole('region', 'Transfers');
export const transferToggle = (app) =>
  app.wait(`${TRANSFERS} return transfers?.querySelector('button[aria-expanded]') ?? null`, { what: 'the transfer panel toggle' });
export const transferToggleText = (app) => app.exec(`${TRANSFERS} return transfers?.querySelector('button[aria-expanded]')?.textContent ?? null`);
export const transferQueue = (app) => queries(app).byRole('region', 'Transfer Queue');

// The queue's entries, newest first: each its headline, its first track's
// title and status, and the colour the status is written in.
export const transferEntries = (app) =>
  app.exec(`${TEXT_PARTS}
    const queue = [...document.querySelectorAll('section[aria-labelledby]')].find((s) => document.getElementById(s.getAttribute('aria-labelledby'))?.textContent === 'Transfer Queue');
    const entries = queue ? [...queue.querySelectorAll('li[aria-label^="Transfer "]')] : [];
    return entries.map((entry) => {
      const item = entry.querySelector('li');
      const [title = null, status = null] = item ? textParts(item) : [];
      const walker = item && document.createTreeWalker(item, NodeFilter.SHOW_TEXT);
      let statusNode = null;
      for (let node = walker?.nextNode(); node; node = walker.nextNode()) if (node.textContent.trim() === status) statusNode = node;
      return {
        headline: textParts(entry)[0],
        title,
        status,
        colour: statusNode ? getComputedStyle(statusNode.parentElement).color : null,
      };
    });`);

// The dialog open over the page, and whether a click at the middle of
// `element` lands on the backdrop laid under that dialog.
export const dialog = (app) => queries(app).byRole('dialog');
export const hitsDialogBackdrop = (app, element) =>
  app.exec(
    `const r = arguments[0].getBoundingClientRect();
     const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
     const open = [...document.querySelectorAll('[role="dialog"]')].find((d) => d.getClientRects().length > 0);
     return !!hit && !!open && hit === open.parentElement;`,
    element,
  );
