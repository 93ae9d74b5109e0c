// A large library in the real window: 50,000 hard links of one short untagged
// file (the scanner takes each file name as its title and "Unknown" as artist
// and album), scanned from the Settings page while a long track plays. During
// the scan the track's position keeps rising and a sidebar click changes the
// page at once, showing the counts it had until the scan lets go of the
// database; the click-to-heading times go to speed.json. Then a playlist of 20,000 of them
// is filled through solvaret-invoke, and the "Unknown" album, its artist and
// the playlist are each opened with a click and scrolled to their end; the
// first-row times and the longest frame gaps go to speed.json as figures,
// never checked against a limit. What is checked: every list shows its
// count, draws a few hundred rows at most and reaches its last row.
//
// A second journey opens the library's home view over 1,000 albums with
// covers and 300 artists, scrolls it, and opens it again; its figures go to
// speed.json as "library_home". Over the same library it then opens every
// other sidebar page, a search, an album and an artist twice each (the
// second time from the page's cache) and records the click-to-content times
// and the longest frame gaps as "routes"; a playlist of all 10,000 tracks is
// opened and scrolled to its end ("playlist_10000"). Each list journey's
// figures hold the mean and the longest frame while scrolling.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { journey, recordSpeed } from './harness.mjs';
import { insertManyAlbums, makeTrack } from './fixtures.mjs';
import { FIND_FUNCTION, clickToFirst, findScript, queries, setField } from './lookup.mjs';
import { round, scrollFrames, timeLongList } from './long-list.mjs';
import { cardTitles, counts, detailLine } from './pages/library.mjs';
import { playerBar } from './pages/player.mjs';
import { rowTitles, rowsOf, trackRow } from './pages/tracks.mjs';

const execFileAsync = promisify(execFile);

const FILES = 50000;
const PLAYLIST = 20000;
const name = (i) => `Take ${String(i).padStart(5, '0')}`;

// One untagged file, linked under 50,000 names.
async function makeHardLinkedLibrary(folder) {
  const sample = await makeTrack(path.join(path.dirname(folder), 'sample.mp3'), { seconds: 1 });
  fs.mkdirSync(folder, { recursive: true });
  for (let i = 1; i <= FILES; i += 1) fs.linkSync(sample, path.join(folder, `${name(i)}.mp3`));
}

// The card of an album or an artist (`section` "Albums" or "Artists") and
// the cover button of a playlist, as queries of the page's finder.
const card = (section, title) => ({ role: 'button', description: title, within: { role: 'region', name: section } });
const playlistCard = (name) => ({ role: 'button', name, within: { role: 'list', name: 'Playlists' } });

// Opens one list (the track table named `table`) with a click, checks what
// it shows, records its figures.
async function measure(app, key, clickTarget, table, { count, line, last }) {
  const figures = await timeLongList(app, clickTarget, table);
  await recordSpeed(key, { tracks: count, ...figures });
  app.measure(`${key}_click_to_first_row_ms`, figures.click_to_first_row_ms);
  app.measure(`${key}_longest_frame_gap_ms`, figures.longest_frame_gap_ms);
  await app.waitForValue(() => detailLine(app), line, { what: `the line of ${key}` });
  assert.ok(figures.rows_drawn < 400, `${key}: rows drawn: ${figures.rows_drawn}`);
  await app.wait(async () => (await rowTitles(app, table)).includes(last), {
    what: `the last row of ${key} after scrolling to the end`,
  });
  await app.screenshot(`${key}-end`);
}

const scanning = (app) => app.exec(`return !!document.querySelector('[role="progressbar"][aria-label="Scanning"]')`);
const sidebarLink = (app, text) =>
  app.wait(
    () =>
      app.exec(
        `return [...document.querySelectorAll('nav[aria-label="Main navigation"] a')].find((a) => a.textContent.trim() === arguments[0]) || null`,
        text,
      ),
    { what: `the sidebar link ${text}` },
  );

// Clicks a sidebar link and answers the milliseconds until the new page's
// heading (`heading`) is drawn.
async function clickToHeading(app, link, heading) {
  const timed = await clickToFirst(app, await sidebarLink(app, link), { role: 'heading', name: heading, level: 1, within: { role: 'main' } }, { settleFrames: 1 });
  return Math.round(timed.first * 10) / 10;
}

journey('a library of 50,000 files: scanned while a track plays, the album, the artist and a 20,000-track playlist', { timeout: 500000 }, async (app) => {
  const long = path.join(app.root, 'Long');
  await makeTrack(path.join(long, 'long take.mp3'), { title: 'Long Take', artist: 'Long Artist', album: 'Long Album', seconds: 240 });
  const music = path.join(app.root, 'Music');
  await makeHardLinkedLibrary(music);
  const seeded = await app.invoke([
    { cmd: 'add_music_folder', args: { path: long } },
    { cmd: 'scan_library' },
    { cmd: 'create_playlist', args: { name: 'Long Drive' } },
  ]);
  assert.ok(seeded.every((line) => 'ok' in line), JSON.stringify(seeded));
  const playlistId = seeded[2].ok.id;

  await app.start();
  await app.click(await trackRow(app, 'Long Take'));
  await app.wait(async () => {
    const now = await playerBar(app);
    return now.title === 'Long Take' && now.button === 'Pause' && now.position > 0;
  }, { what: 'Long Take playing', timeout: 20000 });

  // The large folder is added beside the app; the scan starts in the window.
  const added = await app.invoke([{ cmd: 'add_music_folder', args: { path: music } }]);
  assert.ok('ok' in added[0], JSON.stringify(added));
  await app.click(await sidebarLink(app, 'Settings'));
  await app.waitForText(music);
  await app.click({ text: 'Scan Library' });
  const scanBegin = performance.now();
  await app.wait(() => scanning(app), { what: 'the scan to show its progress' });

  // The track keeps playing: its position rises while the scan holds the
  // database (the player's stall watch may restart a stuck stream after 3 s).
  // A fast machine may finish the scan first; what is checked during the
  // scan is then checked only as far as the scan lasted, and the track's
  // progress across the scan is checked below in any case.
  const before = await playerBar(app);
  await app.wait(async () => !(await scanning(app)) || (await playerBar(app)).position >= before.position + 3, {
    timeout: 12000,
    what: `the position to rise from ${before.position} during the scan`,
  });
  let pending = null;
  if (await scanning(app)) {
    await app.screenshot('scan-while-playing');
    // A sidebar click changes the page at once; its data waits for the scan.
    const playlistsMs = await clickToHeading(app, 'Playlists', 'Playlists');
    const libraryMs = await clickToHeading(app, 'Library', 'Your Library');
    await recordSpeed('sidebar_during_scan', { playlists_click_to_heading_ms: playlistsMs, library_click_to_heading_ms: libraryMs });
    app.measure('playlists_click_to_heading_during_scan_ms', playlistsMs);
    app.measure('library_click_to_heading_during_scan_ms', libraryMs);
    // Recorded, not asserted: a loaded machine stretches any wall-clock
    // limit, and the headings above were waited for in any case.
    // The page shows the counts it had before the scan (none, or the one
    // long track it showed when the window opened), never a part of the
    // scanned library's: read while the scan still runs.
    const shown = await counts(app);
    if (await scanning(app)) {
      assert.ok(['0', '1'].includes(shown.Tracks), `the library's data came before the scan ended (${JSON.stringify(shown)})`);
      pending = shown;
      await app.screenshot('library-during-scan');
    }
  } else {
    await app.click(await sidebarLink(app, 'Library'));
  }
  // The first counts the page shows after the scan are the scanned library's.
  const loaded = await app.wait(async () => {
    const now = await counts(app);
    return (pending ? now.Tracks !== pending.Tracks : now.Tracks === '50,001') && now;
  }, { timeout: 300000, what: 'the library counts after the scan' });
  const scanMs = Math.round(performance.now() - scanBegin);
  await recordSpeed('scan_in_window', { files: FILES + 1, scan_to_library_data_ms: scanMs });
  app.measure('scan_to_library_data_ms', scanMs);
  assert.deepEqual(loaded, { Tracks: '50,001', Artists: '2', Albums: '2', Playlists: '1' });
  const after = await playerBar(app);
  assert.ok(after.title === 'Long Take' && after.position > before.position, `the track went on: ${JSON.stringify([before, after])}`);

  const [album] = await app.invoke([{ cmd: 'get_album_tracks', args: { album: 'Unknown', albumArtist: 'Unknown' } }]);
  assert.equal(album.ok.length, FILES);
  const ids = album.ok.slice(0, PLAYLIST).map((track) => track.id);
  const filled = await app.invoke(
    ids.map((trackId) => ({ cmd: 'add_track_to_playlist', args: { playlistId, trackId } })),
    { timeout: 300000 },
  );
  assert.ok(filled.every((line) => 'ok' in line), JSON.stringify(filled.find((line) => !('ok' in line))));
  const lastInPlaylist = album.ok[PLAYLIST - 1].title;

  await app.wait(async () => (await cardTitles(app, 'Albums')).length > 0, { what: 'the album card', timeout: 30000 });
  await measure(app, 'unknown_album', findScript(card('Albums', 'Unknown')), 'Unknown', {
    count: FILES,
    line: new RegExp(`^Unknown · ${FILES} tracks$`),
    last: name(FILES),
  });

  await app.click({ text: 'Back to Library' });
  await app.wait(async () => (await cardTitles(app, 'Artists')).length > 0, { what: 'the artist card' });
  await measure(app, 'unknown_artist', findScript(card('Artists', 'Unknown')), 'Unknown', {
    count: FILES,
    line: new RegExp(`^${FILES} tracks$`),
    last: name(FILES),
  });

  await app.click({ text: 'Playlists' });
  await queries(app).byRole('button', 'Long Drive', { within: { role: 'list', name: 'Playlists' } });
  await measure(app, 'playlist_20000', findScript(playlistCard('Long Drive')), 'Long Drive', {
    count: PLAYLIST,
    line: new RegExp(`^${PLAYLIST} tracks · \\d+h \\d+m$`),
    last: lastInPlaylist,
  });
});

// What the other pages show of the many-albums library: a playlist of every
// track, a music folder and a saved player. Answers the playlist's id.
async function seedOtherPages(app, tracks) {
  const music = path.join(app.root, 'Music');
  const player = path.join(app.root, 'Player');
  fs.mkdirSync(music, { recursive: true });
  fs.mkdirSync(player, { recursive: true });
  const seeded = await app.invoke([
    { cmd: 'create_playlist', args: { name: 'Every Song' } },
    { cmd: 'add_music_folder', args: { path: music } },
    { cmd: 'save_device_profile', args: { input: { name: 'Pocket Player', root_path: player, supported_formats: ['flac', 'mp3'] } } },
  ]);
  assert.ok(seeded.every((line) => 'ok' in line), JSON.stringify(seeded));
  const playlistId = seeded[0].ok.id;
  await execFileAsync('sqlite3', [
    path.join(app.dataDir, 'library.db'),
    `INSERT INTO playlist_items (playlist_id, track_id, position) SELECT ${Number(playlistId)}, id, id FROM tracks ORDER BY id LIMIT ${Number(tracks)};`,
  ]);
  return { playlistId };
}

// Each sidebar page and what it shows once its data is there (never only
// its heading); `away` is where the journey goes between two visits.
const SIDEBAR_ROUTES = [
  { key: 'playlists', link: 'Playlists', content: playlistCard('Every Song') },
  { key: 'devices', link: 'Devices', content: { role: 'listitem', within: { role: 'list', name: 'Saved devices' } } },
  { key: 'missing_art', link: 'Missing Art', content: { role: 'tab', name: 'Artists (300)', partial: true } },
  { key: 'settings', link: 'Settings', content: { role: 'listitem', within: { role: 'list', name: 'Music folders' } }, away: 'playlists' },
];
const ALBUM_CARD = { role: 'button', within: { role: 'region', name: 'Albums' } };
const LIBRARY = { key: 'library', link: 'Library', content: ALBUM_CARD };
const awayFrom = (route) => SIDEBAR_ROUTES.find((other) => other.key === (route.away ?? 'settings'));

const visit = async (app, { link, content }) => clickToFirst(app, await sidebarLink(app, link), content);

// Opens a page, goes away, and opens it again; answers both openings' figures.
async function openTwice(app, open, goAway) {
  const first = await open();
  await goAway();
  const second = await open();
  return {
    click_to_first_content_ms: round(first.first),
    longest_frame_gap_ms: round(first.longestFrameGap),
    second_visit_ms: round(second.first),
    second_visit_longest_frame_gap_ms: round(second.longestFrameGap),
  };
}

// Searches from the top bar (the text typed, then Enter) and answers the
// time to the first result row.
async function searchFor(app, text) {
  const field = await app.find('#global-search-input');
  await setField(app, field, text);
  const form = await app.find('form[role="search"]');
  return clickToFirst(app, form, rowsOf('Search results'), { submit: true });
}

// Opens an album or artist card of the library home (the page shown) with a
// click; answers the time to its first track row.
async function openCard(app, section, title) {
  const found = await app.wait(
    () =>
      app.exec(
        `const [section, query] = arguments;
         const find = ${FIND_FUNCTION};
         const found = () => find(query, null, false);
         // The grids draw the cards near the visible part: bring the card's grid into view first.
         if (!found()) find({ role: 'heading', name: section, within: { role: 'main' } }, null, false)?.scrollIntoView();
         // Where the home view is left, for the way back.
         window.__homeScroll = document.querySelector('main').scrollTop;
         return found();`,
        section,
        card(section, title),
      ),
    { what: `the card of ${title}` },
  );
  return clickToFirst(app, found, rowsOf(title));
}

// Back from an album or artist to the home view, with its card drawn again
// where the home view was left.
async function backToLibrary(app, section, title) {
  await app.click({ text: 'Back to Library' });
  await app.wait(async () => (await cardTitles(app, section)).includes(title), {
    what: `the card of ${title} again`,
  });
  await app.wait(`return Math.abs(document.querySelector('main').scrollTop - window.__homeScroll) <= 1`, {
    what: 'the home view back at the scroll it was left at',
  });
}

journey('the library home over 1,000 albums with covers: opened, scrolled and opened again; every page of it opened twice', { timeout: 420000 }, async (app) => {
  const seeded = await app.invoke([{ cmd: 'get_library_stats' }]);
  assert.ok('ok' in seeded[0], JSON.stringify(seeded));
  const library = await insertManyAlbums(app.dataDir);
  await seedOtherPages(app, library.tracks);
  await app.start();
  await queries(app).byRole('img', undefined, { within: { role: 'region', name: 'Albums' }, timeout: 60000 });

  // Opened from another page, as a user comes back to it.
  await clickToHeading(app, 'Settings', 'Settings');
  const opened = await clickToFirst(app, await sidebarLink(app, 'Library'), ALBUM_CARD);
  const cardsInDocument = (await cardTitles(app, 'Albums')).length + (await cardTitles(app, 'Artists')).length;
  assert.match(await app.exec(`return document.querySelector('[role="group"][aria-label="Library counts"]').textContent`), /10,000Tracks300Artists1,000Albums/);
  await app.screenshot('library-home-top');

  const scrolled = await scrollFrames(app, { steps: 120, timeout: 240000 });
  await app.wait(async () => (await cardTitles(app, 'Artists')).includes('Artist 300'), {
    what: 'the last artist card after scrolling to the end',
  });
  await app.screenshot('library-home-end');

  await clickToHeading(app, 'Settings', 'Settings');
  const again = await clickToFirst(app, await sidebarLink(app, 'Library'), ALBUM_CARD, { settleFrames: 1 });

  const figures = {
    albums: library.albums,
    click_to_first_card_ms: round(opened.first),
    longest_frame_gap_ms: round(opened.longestFrameGap),
    cards_in_document: cardsInDocument,
    scroll_mean_frame_ms: round(scrolled.mean),
    scroll_worst_frame_ms: round(scrolled.worst),
    second_visit_ms: round(again.first),
  };
  await recordSpeed('library_home', figures);
  for (const [key, value] of Object.entries(figures)) app.measure(`library_home_${key}`, value);
  assert.ok(cardsInDocument > 0, 'cards drawn');

  // Every other page of the same library, opened twice: the second time
  // from the cache.
  const routes = {};
  for (const route of SIDEBAR_ROUTES) routes[route.key] = await openTwice(app, () => visit(app, route), () => visit(app, awayFrom(route)));
  routes.search = await openTwice(app, () => searchFor(app, 'Song 000'), () => visit(app, awayFrom({})));
  await visit(app, LIBRARY);
  routes.album = await openTwice(app, () => openCard(app, 'Albums', 'Album 0001'), () => backToLibrary(app, 'Albums', 'Album 0001'));
  await backToLibrary(app, 'Albums', 'Album 0001');
  routes.artist = await openTwice(app, () => openCard(app, 'Artists', 'Artist 001'), () => backToLibrary(app, 'Artists', 'Artist 001'));
  await recordSpeed('routes', routes);
  for (const [route, figured] of Object.entries(routes)) {
    for (const [key, value] of Object.entries(figured)) app.measure(`routes_${route}_${key}`, value);
  }

  // A track list of all 10,000 tracks: a playlist opened and scrolled to its end.
  await visit(app, SIDEBAR_ROUTES.find((route) => route.key === 'playlists'));
  const list = await timeLongList(app, findScript(playlistCard('Every Song')), 'Every Song');
  await recordSpeed('playlist_10000', { tracks: library.tracks, ...list });
  for (const [key, value] of Object.entries(list)) app.measure(`playlist_10000_${key}`, value);
  await app.waitForValue(
    () => app.exec(`return document.querySelector('main [role="table"][aria-label="Every Song"]')?.getAttribute('aria-rowcount')`),
    String(library.tracks + 1),
    { what: "the playlist's row count" },
  );
  assert.ok(list.rows_drawn < 400, `rows drawn: ${list.rows_drawn}`);
  await app.wait(async () => (await rowTitles(app, 'Every Song')).includes('Song 09999'), {
    what: 'the last row of the playlist after scrolling to the end',
  });
});
