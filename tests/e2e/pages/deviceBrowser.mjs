// A saved player's content browser: its header line, the playlists on the
// player, and the tracks grouped under album headings. Each track row
// carries a button "Delete <title> from device"; a long list draws only the
// rows near the view.
import { TEXT_PARTS, headingLine } from '../lookup.mjs';

const TRACKS = `const region = document.querySelector('section[aria-label="Tracks on device"]');`;

// The titles of the track rows drawn now, as their delete buttons name them.
export const trackTitles = (app) =>
  app.exec(`${TRACKS}
    return [...(region?.querySelectorAll('button[aria-label^="Delete "]') ?? [])]
      .map((b) => b.getAttribute('aria-label').replace(/^Delete (.*) from device$/s, '$1'));`);
export const trackCount = (app) => app.exec(`${TRACKS} return region?.querySelectorAll('button[aria-label^="Delete "]').length ?? 0`);
// A selector of the drawn track rows' delete buttons, one a row.
export const TRACK_ROWS = 'section[aria-label="Tracks on device"] button[aria-label^="Delete "]';

// The album groups drawn now: [album, artist] of each heading, which shows
// the album's picture, its name, its artist and its count.
export const groups = (app) =>
  app.exec(`${TEXT_PARTS} ${TRACKS}
    return [...(region?.querySelectorAll('[role="heading"][aria-level="3"]') ?? [])].map((g) => textParts(g).slice(0, 2));`);

// Whether the first group heading shows a loaded picture.
export const groupArtLoaded = (app) =>
  app.exec(`${TRACKS}
    const img = region?.querySelector('[role="heading"][aria-level="3"] img');
    return !!img && img.complete && img.naturalWidth > 0;`);

// The names of the playlists on the player.
export const playlistNames = (app) =>
  app.exec(`${TEXT_PARTS}
    return [...document.querySelectorAll('section[aria-label="Playlists on device"] li')].map((li) => textParts(li)[0]);`);

// The line under the player's name ("4 tracks on device · Last synced ...").
export const subtitle = headingLine;
