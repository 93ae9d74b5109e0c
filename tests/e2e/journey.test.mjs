// One continuous journey of a new user through every page, on one data
// folder, from empty folders: a first scan, browsing and playing, a playlist,
// a search, a player set up and synced, a sync that runs while the user goes
// on, the device browser, art fixed online, and a restart that keeps it all.
// What one page did is checked on the others; a fake release keeps the update
// banner above every page until it is dismissed; the hostile title is checked
// as text wherever it shows. It acts only through the page's controls, found
// by role, name or visible text, and reads only the screen and the disk.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ARTIFACTS_DIR, holds, journey } from './harness.mjs';
import { averageColour, filesUnder, isBlue, isRed, makeCover, makePlayer, makeTrack } from './fixtures.mjs';
import { queries } from './lookup.mjs';
import { startReleaseServer } from './release-server.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';
const RELEASE = '0.2.0';
const BANNER = `Solvaret v${RELEASE} is available!`;
const ARTIFACTS = path.join(ARTIFACTS_DIR, 'journey');

const isYellow = ([r, g, b]) => r > 180 && g > 180 && b < 80;
const isMagenta = ([r, g, b]) => r > 180 && b > 180 && g < 80;
const isCyan = ([r, g, b]) => g > 180 && b > 180 && r < 80;

// The fake online services of the art fix: the release search finds Album
// Two with certainty and the cover store holds its magenta front; the artist
// search finds Artist B only with 72 %, so it is left for review, and the
// picture of the accepted match is cyan.
const ARTIST_B_ID = '2b2b2b2b-0000-4000-8000-00000000000b';
function onlineRoutes({ albumCover, artistPicture }) {
  const release = { id: '2a2a2a2a-0000-4000-8000-00000000000a', score: 100, title: 'Album Two', 'track-count': 3 };
  return [
    { host: 'musicbrainz.test', path_prefix: '/ws/2/release', body: JSON.stringify({ releases: [release] }) },
    { host: 'coverartarchive.test', path_prefix: `/release/${release.id}/`, content_type: 'image/jpeg', body_file: albumCover },
    {
      host: 'musicbrainz.test',
      path_prefix: '/ws/2/artist',
      body: JSON.stringify({ artists: [{ id: ARTIST_B_ID, name: 'Artist B', disambiguation: 'the one on Album Two', score: 72 }] }),
    },
    {
      host: 'query.wikidata.test',
      path_prefix: '/',
      body: JSON.stringify({ results: { bindings: [{ image: { value: 'http://commons.wikimedia.test/wiki/Special:FilePath/Artist_B.jpg' } }] } }),
    },
    { host: 'upload.wikimedia.test', path_prefix: '/', content_type: 'image/jpeg', body_file: artistPicture },
  ];
}

// Album One by Artist A (1999, three FLACs, a red cover); Album Two by Artist
// B (no year, three MP3s, no art) with the hostile title; tracks of 3 s.
async function makeMusic(folder) {
  const one = path.join(folder, 'Artist A', 'Album One');
  const two = path.join(folder, 'Artist B', 'Album Two');
  const tagsOne = { artist: 'Artist A', album: 'Album One', albumArtist: 'Artist A', year: 1999, seconds: 3 };
  const tagsTwo = { artist: 'Artist B', album: 'Album Two', albumArtist: 'Artist B', seconds: 3 };
  await Promise.all([
    makeTrack(path.join(one, '01 First Light.flac'), { ...tagsOne, title: 'First Light', track: 1, frequency: 330 }),
    makeTrack(path.join(one, '02 Second Wind.flac'), { ...tagsOne, title: 'Second Wind', track: 2, frequency: 392 }),
    makeTrack(path.join(one, '03 Third Rail.flac'), { ...tagsOne, title: 'Third Rail', track: 3, frequency: 440 }),
    makeCover(path.join(one, 'cover.jpg'), { color: 'red' }),
    makeTrack(path.join(two, '01 hostile.mp3'), { ...tagsTwo, title: HOSTILE, track: 1, frequency: 494 }),
    makeTrack(path.join(two, '02 Slow River.mp3'), { ...tagsTwo, title: 'Slow River', track: 2, frequency: 523 }),
    makeTrack(path.join(two, '03 Last Call.mp3'), { ...tagsTwo, title: 'Last Call', track: 3, frequency: 587 }),
  ]);
}

// "Long Player" by Artist A, with a cover: four FLACs of 3 minutes in CD
// quality, so that a sync that transcodes them runs for a while.
async function makeLongPlayer(folder) {
  const album = path.join(folder, 'Artist A', 'Long Player');
  const tags = { artist: 'Artist A', album: 'Long Player', albumArtist: 'Artist A', year: 2001, seconds: 180, sampleRate: 44100, channels: 2 };
  await Promise.all([
    makeCover(path.join(album, 'cover.jpg'), { color: 'green' }),
    ...['Long One', 'Long Two', 'Long Three', 'Long Four'].map((title, i) =>
      makeTrack(path.join(album, `0${i + 1} ${title}.flac`), { ...tags, title, track: i + 1, frequency: 220 + 55 * i }),
    ),
  ]);
}

journey('a new user, every page, one sitting', { timeout: 600000 }, async (app, t) => {
  const q = queries(app);
  const times = { steps: {}, routes: {} };
  const music = path.join(app.root, 'Music');
  const player = makePlayer(path.join(app.root, 'WALKMAN-A'));
  const secondPlayer = makePlayer(path.join(app.root, 'PLAYER-B'));
  const long = path.join(app.root, 'Long');
  await Promise.all([makeMusic(music), makeLongPlayer(long)]);
  // Pictures the user picks lie in the music folder: the art commands read
  // only files inside the library's folders.
  const blue = await makeCover(path.join(music, 'blue.jpg'), { color: 'blue' });
  const yellow = await makeCover(path.join(music, 'yellow.jpg'), { color: 'yellow' });
  // What the online services serve lies outside the library's folders.
  const online = path.join(app.root, 'online');
  const services = await app.startServices(
    onlineRoutes({
      albumCover: await makeCover(path.join(online, 'album-two.jpg'), { color: 'magenta' }),
      artistPicture: await makeCover(path.join(online, 'artist-b.jpg'), { color: 'cyan' }),
    }),
  );
  const releases = await startReleaseServer({
    releases: [{ platform: 'linux', version: RELEASE, release_notes: null, download_url: null }],
  });
  t.after(() => releases.close());
  fs.rmSync(ARTIFACTS, { recursive: true, force: true });
  fs.mkdirSync(ARTIFACTS, { recursive: true });

  // ---- what every step uses

  let shotNumber = 0;
  const shot = async (name) => {
    await app.painted();
    shotNumber += 1;
    return app.screenshot(`${String(shotNumber).padStart(2, '0')}-${name}`);
  };

  // Runs one step as a subtest and records its time. Each step builds on the
  // last: after a failed step the rest are skipped.
  let broken = null;
  const step = (name, body) =>
    t.test(name, { skip: broken ? `after the failed step "${broken}"` : false }, async () => {
      if (broken) return;
      const begin = performance.now();
      try {
        await body();
      } catch (error) {
        broken = name;
        await app.screenshot(`FAILED-step-${name}`).catch(() => undefined);
        fs.writeFileSync(path.join(ARTIFACTS, 'app-and-driver.log'), app.log());
        throw error;
      } finally {
        times.steps[name] = Math.round(performance.now() - begin);
      }
    });

  // Goes to a sidebar page and records the time from the click to `content`
  // (a text the page shows once loaded).
  const visit = async (link, content) => {
    const element = await q.byRole('link', link, { within: await q.byRole('navigation', 'Main navigation') });
    const begin = performance.now();
    await app.click(element);
    await app.wait(() => app.exec('return document.querySelector("main")?.innerText.includes(arguments[0])', content), {
      interval: 10,
      what: `${JSON.stringify(content)} on the ${link} page`,
    });
    (times.routes[link] ??= []).push(Math.round(performance.now() - begin));
  };

  const mainText = () => app.exec('return document.querySelector("main")?.innerText ?? ""');
  const waitInMain = (text, options = {}) =>
    app.wait(async () => (await mainText()).includes(text), { what: `${JSON.stringify(text)} in the page`, ...options });

  // The banner stands above the frame, and the page beneath it answers.
  let bannerDismissed = false;
  const bannerAbove = async () => {
    if (bannerDismissed) return;
    const banner = await q.byText(BANNER, { timeout: 20000 });
    const layout = await app.exec(
      `const banner = arguments[0].getBoundingClientRect();
       const nav = document.querySelector('nav[aria-label="Main navigation"]').getBoundingClientRect();
       const search = document.getElementById('global-search-input').getBoundingClientRect();
       return { bannerBottom: banner.bottom, navTop: nav.top, searchTop: search.top, fits: document.documentElement.scrollHeight <= innerHeight };`,
      banner,
    );
    assert.ok(layout.bannerBottom <= layout.navTop && layout.bannerBottom <= layout.searchTop, JSON.stringify(layout));
    assert.ok(layout.fits, `the banner pushes the page out of the window: ${JSON.stringify(layout)}`);
  };

  // The hostile title is shown as text in `where`, and nothing of it ran.
  const hostileIsText = async (where) => {
    const scope = typeof where === 'string' ? await app.find(where) : where;
    const shown = await app.exec('return arguments[0].innerText.includes(arguments[1])', scope, HOSTILE);
    assert.ok(shown, `the hostile title as text in ${typeof where === 'string' ? where : 'its scope'}`);
    assert.equal(await app.exec('return document.querySelectorAll(\'img[src="x"]\').length'), 0, 'an img element made of a title');
    await assert.rejects(app.requireSession().alertText(), (error) => error.error === 'no such alert');
  };

  // What the player bar shows.
  const bar = () =>
    app.exec(`
      const footer = document.querySelector('footer[aria-label="Now playing"]');
      const play = [...footer.querySelectorAll('button')].find((b) => ['Play', 'Pause'].includes(b.getAttribute('aria-label')));
      const slider = [...footer.querySelectorAll('[role="slider"]')].find((s) => s.getAttribute('aria-label') === 'Playback position');
      const lines = footer.innerText.split('\\n').map((line) => line.trim()).filter(Boolean);
      return { lines, button: play?.getAttribute('aria-label') ?? null, position: Number(slider?.getAttribute('aria-valuenow') ?? -1) };`);
  const footer = () => app.find('footer[aria-label="Now playing"]');

  // The rows of a track table (role table, named `label`): cells' texts.
  const rowsOf = (table) =>
    app.exec(
      `return [...arguments[0].querySelectorAll('[role="row"]')].slice(1).map((row) =>
         [...row.querySelectorAll('[role="cell"]')].map((cell) => cell.innerText.trim()))`,
      table,
    );
  const rowOf = (table, title) =>
    app.wait(
      () =>
        app.exec(
          `return [...arguments[0].querySelectorAll('[role="row"]')].find((row) =>
             [...row.querySelectorAll('[role="cell"]')].some((cell) => cell.innerText.trim() === arguments[1])) || null`,
          table,
          title,
        ),
      { what: `the row of ${JSON.stringify(title)}` },
    );

  // The picture inside `element`: loaded, and its average colour on screen.
  const pictureOf = async (element, name) => {
    // Pictures load lazily: only once they come into view.
    await app.exec(`arguments[0].scrollIntoView({ block: 'center' })`, element);
    const img = await app.wait(
      () => app.exec(`const img = arguments[0].querySelector('img'); return img && img.complete && img.naturalWidth > 0 ? img : null`, element),
      { what: `a loaded picture for ${name}` },
    );
    await app.exec(`arguments[0].scrollIntoView({ block: 'center' })`, img);
    await app.painted();
    return { src: await app.exec('return arguments[0].src', img), colour: await averageColour(await app.screenshot(`pic-${name}`, img)) };
  };

  const counts = async () =>
    Object.fromEntries(
      await app.exec(`
        return [...document.querySelector('[role="group"][aria-label="Library counts"]').children].map((card) => {
          const [value, label] = card.innerText.split('\\n').map((s) => s.trim()).filter(Boolean);
          return [label, value];
        });`),
    );

  const menuItem = (label) => q.byRole('menuitem', label);
  // Ticks the sync option that converts what the player cannot play.
  const transcodeOn = async () => {
    const option = await q.byRole('checkbox', 'Transcode unsupported formats', { partial: true });
    if (!(await app.exec('return arguments[0].checked', option))) await app.click(option);
    await app.wait(() => app.exec('return arguments[0].checked', option), { what: 'transcoding chosen' });
  };
  const openTrackMenu = async (row) => {
    await app.exec(`arguments[0].scrollIntoView({ block: 'center' })`, row);
    await app.click(await q.button('Track options', { within: row }));
    return q.byRole('menu', 'Track actions');
  };

  try {
    await app.start({
      hooks: { release_base_url: releases.url, volumes: [player, secondPlayer], dialog_answers: [music, blue, long, yellow], services },
    });

    await step('1. first run: an empty library, a folder added and scanned', async () => {
      await waitInMain('Your library is empty');
      await bannerAbove();
      await shot('first-run-empty');
      await visit('Settings', 'Music Folders');
      await waitInMain('No music folders added yet. Click "Add Folder" to get started.');
      assert.equal(await app.exec('return arguments[0].disabled', await q.button('Scan Library')), true, 'Scan with no folder');
      await q.clickButton('Add Folder');
      await app.wait(
        async () => (await app.exec('return arguments[0].innerText', await q.byRole('list', 'Music folders'))).includes(music),
        { what: 'the added folder listed' },
      );
      await q.clickButton('Scan Library');
      await waitInMain('Scan complete: 6 found, 6 indexed, 0 skipped, 0 removed. Album art cached: 1.', { timeout: 30000 });
      await bannerAbove();
      await shot('settings-scanned');
      await visit('Library', 'Recently Added');
      await app.wait(async () => (await counts()).Tracks === '6', { what: 'six tracks counted' });
      assert.deepEqual(await counts(), { Tracks: '6', Artists: '2', Albums: '2', Playlists: '0' });
      await hostileIsText(await q.byRole('table', 'Recently Added'));
      await shot('library-after-scan');
    });

    await step('2. browse and play; playback goes on across pages; a replaced cover shows at once', async () => {
      const albumTwo = await q.button('Album Two', { partial: true });
      assert.equal(await q.queryRole('img', 'Album art', { within: albumTwo }), null, 'Album Two has no picture');
      assert.ok(await app.exec(`return arguments[0].querySelector('svg') !== null`, albumTwo), "Album Two's placeholder");
      await app.exec(`arguments[0].scrollIntoView({ block: 'center' })`, await q.button('Album One', { partial: true }));
      await app.click(await q.button('Album One', { partial: true }));
      await q.byText('Artist A · 1999 · 3 tracks');
      const header = await q.byRole('heading', 'Album One');
      const red = await pictureOf(await app.exec('return arguments[0].closest("header")', header), 'album-one-red');
      assert.ok(isRed(red.colour), `the folder cover is red: ${red.colour}`);

      const table = await q.byRole('table', 'Album One', { partial: true }).catch(() => app.find('main [role="table"]'));
      // Every change of the bar is recorded in the page, so that a short
      // track cannot slip past a slow poll.
      await app.exec(`
        const footer = document.querySelector('footer[aria-label="Now playing"]');
        window.__bar = [];
        const note = () => {
          const play = [...footer.querySelectorAll('button')].find((b) => ['Play', 'Pause'].includes(b.getAttribute('aria-label')));
          const slider = [...footer.querySelectorAll('[role="slider"]')].find((s) => s.getAttribute('aria-label') === 'Playback position');
          window.__bar.push({ text: footer.innerText, button: play?.getAttribute('aria-label'), position: Number(slider?.getAttribute('aria-valuenow') ?? -1) });
        };
        new MutationObserver(note).observe(footer, { subtree: true, childList: true, characterData: true, attributes: true });`);
      await app.click(await rowOf(table, 'First Light'));
      const played = await app.wait(
        async () => {
          const log = await app.exec('return window.__bar');
          const first = log.filter((e) => e.text.includes('First Light') && e.text.includes('Artist A') && e.button === 'Pause');
          const rising = first.some((e, i) => i > 0 && e.position > first[0].position);
          const next = log.findIndex((e) => e.text.includes('Second Wind') && e.button === 'Pause');
          return rising && next > log.indexOf(first[0]) ? log : null;
        },
        { timeout: 20000, what: 'First Light playing, its position rising, then Second Wind starting by itself' },
      ).catch(async (error) => {
        throw new Error(`${error.message}\nthe bar went: ${JSON.stringify(await app.exec('return window.__bar'))}`);
      });
      assert.ok(played.length > 2);
      await shot('album-one-playing');

      // The player goes on while other pages are open.
      await visit('Playlists', 'Playlists');
      const onPlaylists = await bar();
      assert.equal(onPlaylists.button, 'Pause', JSON.stringify(onPlaylists));
      await visit('Devices', 'Detected Volumes');
      await app.wait(
        async () => {
          const now = await bar();
          return now.button === 'Pause' && (now.position > onPlaylists.position || now.lines.join() !== onPlaylists.lines.join());
        },
        { what: 'playback to go on while Devices is open' },
      );
      await bannerAbove();
      await shot('devices-while-playing');
      await app.click(await q.button('Pause', { within: await footer() }));

      // Album One's cover replaced by a blue picture: the same address, blue at once.
      await visit('Library', 'Recently Added');
      await app.click(await q.button('Album One', { partial: true }));
      await q.byText('Artist A · 1999 · 3 tracks');
      await app.click(await q.button('Change', { within: await app.exec('return arguments[0].closest("header")', await q.byRole('heading', 'Album One')) }));
      // Read once: the header around the heading, whose picture is awaited below.
      const headerNow = await app.exec('return arguments[0].closest("header")', await q.byRole('heading', 'Album One'));
      const changed = await app.wait(
        async () => {
          const picture = await pictureOf(headerNow, 'album-one-blue');
          return isBlue(picture.colour) ? picture : null;
        },
        { what: 'the album picture to turn blue without a reload' },
      );
      assert.equal(changed.src, red.src, 'the picture keeps its address');
      await shot('album-one-blue');
    });

    await step('3. a playlist from the sidebar, filled through the picker and the track menu', async () => {
      await app.click(await q.button('Create Playlist', { within: await app.find('aside') }).catch(() => q.button('Create Playlist')));
      const dialog = await q.byRole('dialog', 'Create Playlist');
      await app.type(await q.byRole('textbox', 'Playlist name', { within: dialog }), '  Road Trip  ');
      await shot('create-playlist-dialog');
      await app.click(await q.button('Create', { within: dialog }));
      await q.byRole('link', 'Road Trip', { within: await app.find('aside') });
      await app.wait(() => app.exec('return location.pathname === "/playlists"'), { what: 'the playlists page' });
      // On the playlists page already, the sidebar's entry opens nothing:
      // the page's own card does.
      await app.click(await q.button('Road Trip', { within: await q.byRole('list', 'Playlists') }));
      await waitInMain('This playlist is empty');
      await q.clickButton('Add Tracks');
      const picker = await q.byRole('dialog', 'Add Tracks');
      for (const title of ['Slow River', HOSTILE]) {
        const field = await q.byRole('textbox', 'Search your library', { within: picker });
        await app.exec(
          `const f = arguments[0]; Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, ''); f.dispatchEvent(new Event('input', { bubbles: true }));`,
          field,
        );
        await app.type(field, title === HOSTILE ? 'onerror' : title);
        const choice = await q.button(title, { within: picker, partial: true });
        await app.click(choice);
        await app.wait(async () => (await q.textOf(choice)).includes('Added'), { what: `${title} marked Added` });
      }
      await hostileIsText(picker);
      await shot('picker-added');
      await app.click(await q.button('Done', { within: picker }));
      await waitInMain('2 tracks · 0 min');

      // The third from the library's track menu.
      await visit('Library', 'Recently Added');
      const recent = await q.byRole('table', 'Recently Added');
      await openTrackMenu(await rowOf(recent, 'First Light'));
      await app.click(await menuItem('Add to playlist'));
      await app.click(await menuItem('Road Trip'));
      await app.wait(async () => !(await q.queryRole('menu', 'Track actions')), { what: 'the menu to close after adding' });
      await app.click(await q.byRole('link', 'Road Trip', { within: await app.find('aside') }));
      await waitInMain('3 tracks · 0 min');
      const list = await app.find('main [role="table"]');
      assert.deepEqual((await rowsOf(list)).map((cells) => cells[1]), ['Slow River', HOSTILE, 'First Light']);
      await hostileIsText(list);
      await bannerAbove();
      await shot('road-trip');
    });

    await step('4. search from the top bar', async () => {
      const field = await q.byRole('textbox', 'Search tracks, artists, albums...');
      await app.type(field, 'Wind');
      await app.wait(() => app.exec('return location.pathname + location.search === "/search?q=Wind"'), { what: 'the search address' });
      await waitInMain('Results for “Wind”');
      await waitInMain('1 track found');
      await app.exec(
        `const f = arguments[0]; Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, ''); f.dispatchEvent(new Event('input', { bubbles: true }));`,
        field,
      );
      await app.type(field, 'onerror');
      await app.wait(() => app.exec('return location.search === "?q=onerror"'), { what: 'the second search address' });
      await waitInMain('Results for “onerror”');
      await waitInMain('1 track found');
      const results = await app.find('main [role="table"]');
      await hostileIsText(results);
      // Played from the results: the bar shows it as text too.
      await app.click(await rowOf(results, HOSTILE));
      await app.wait(async () => (await bar()).lines.includes(HOSTILE), { what: 'the hostile title in the player bar' });
      await hostileIsText(await footer());
      await app.click(await q.button('Pause', { within: await footer() }));
      await bannerAbove();
      await shot('search-hostile');
    });

    await step('5. the hooked folder set up as a player with a preset', async () => {
      await visit('Devices', 'Detected Volumes');
      const volumes = await q.byRole('list', 'Detected volumes');
      await q.byText('WALKMAN-A', { within: volumes });
      await app.click(await q.button('Select as DAP', { within: volumes }));
      await waitInMain('Configure "WALKMAN-A" as a Digital Audio Player');
      await q.clickButton('Choose Preset');
      const picker = await app.wait(() => app.exec(`return document.querySelector('[role="dialog"]')`), { what: 'the preset picker' });
      await app.type(await q.byRole('textbox', 'Search brand or model', { within: picker }), 'WALKMAN');
      const models = await app.wait(
        async () => {
          const found = await app.exec(
            `return [...arguments[0].querySelectorAll('[role="group"] button')].map((b) => [b, b.innerText.trim()])`,
            picker,
          );
          return found.length === 4 && found.every(([, text]) => /walkman/i.test(text)) ? found : null;
        },
        { what: 'four Walkman presets' },
      );
      const brands = await app.exec(`return [...arguments[0].querySelectorAll('[role="group"]')].map((g) => g.getAttribute('aria-label'))`, picker);
      assert.deepEqual(brands, ['Sony'], JSON.stringify(models.map(([, text]) => text)));
      await app.click(models[0][0]);
      await shot('preset-picker');
      await app.click(await q.button('Apply Preset', { within: picker }));
      // A notice shown for a few seconds: watched from before the click.
      const noticeShown = await app.watchForText('"WALKMAN-A" saved as a DAP');
      await app.click(await q.button('Save Device Profile'));
      await noticeShown();
      const saved = await q.byRole('list', 'Saved devices');
      await q.byText('Connected', { within: saved });
      await q.byText('Saved', { within: await q.byRole('list', 'Detected volumes') });
      await bannerAbove();
      await shot('device-saved');
    });

    await step('6. Album One and "Road Trip" synced; the player holds them', async () => {
      const saved = await q.byRole('list', 'Saved devices');
      await app.click(await q.button('Sync', { within: saved }));
      await waitInMain('Sync to WALKMAN-A');
      await app.click(await q.byRole('checkbox', 'Road Trip', { within: await q.byRole('list', 'Playlists'), partial: true }));
      await app.click(await q.byRole('checkbox', 'Album One', { within: await q.byRole('list', 'Albums'), partial: true }));
      await q.clickButton('Preview Sync Plan');
      const actions = await q.byRole('list', 'Actions');
      const labels = await app.wait(
        async () => {
          const found = await app.exec(`return [...arguments[0].querySelectorAll('li')].map((li) => li.children[1]?.textContent)`, actions);
          return found.length > 0 ? found : null;
        },
        { what: 'the plan rows' },
      );
      for (const label of ['COPY', 'COPY ART', 'CREATE PLAYLIST_M3U']) assert.ok(labels.includes(label), `${label} in ${labels}`);
      await shot('sync-plan');
      await q.clickButton('Start Sync');
      await waitInMain('Sync complete', { timeout: 30000 });
      await shot('sync-complete');

      const files = filesUnder(player);
      const album = path.join('Music', 'Artist A', 'Album One');
      assert.equal(files.filter((f) => f.startsWith(album + path.sep) && f.endsWith('.flac')).length, 3, JSON.stringify(files));
      assert.ok(files.includes(path.join(album, 'cover.jpg')), JSON.stringify(files));
      assert.ok(isBlue(await averageColour(path.join(player, album, 'cover.jpg'))), 'the cover on the player is the blue one');
      assert.ok(files.includes(path.join('.velquin', 'manifest.json')), JSON.stringify(files));
      const m3u = files.filter((f) => f.startsWith(`Playlists${path.sep}`) && f.endsWith('.m3u'));
      assert.equal(m3u.length, 1, JSON.stringify(files));
      const entries = fs
        .readFileSync(path.join(player, m3u[0]), 'utf8')
        .split(/\r?\n/)
        .filter((line) => line && !line.startsWith('#'));
      assert.equal(entries.length, 3, entries.join('\n'));
      for (const entry of entries) {
        assert.ok(fs.existsSync(path.resolve(path.join(player, 'Playlists'), entry)), `the playlist names ${entry}, on the player`);
      }

      await q.clickButton('Done');
      await app.click(await q.button('Sync', { within: await q.byRole('list', 'Saved devices') }));
      await waitInMain('5 tracks currently on device');
      // The albums with tracks on the player are marked.
      for (const name of ['Album One', 'Album Two']) {
        const choice = await q.byRole('checkbox', name, { within: await q.byRole('list', 'Albums'), partial: true });
        // The marks come from the player's manifest, after the count.
        await app.wait(() => app.exec('return arguments[0].labels[0].innerText.includes("Synced")', choice), { what: `${name} marked Synced` });
      }
      await bannerAbove();
      await shot('sync-reentry');
      await app.click(await q.byRole('button', 'Back to Devices', { partial: true }));
    });

    await step('7. a sync that transcodes runs while the user plays and goes elsewhere; a second run cancelled', async () => {
      await visit('Settings', 'Music Folders');
      await q.clickButton('Add Folder');
      await app.wait(
        async () => (await app.exec('return arguments[0].innerText', await q.byRole('list', 'Music folders'))).includes(long),
        { what: 'the second folder listed' },
      );
      await q.clickButton('Scan Library');
      // The six known files are skipped as unchanged; Album One keeps the
      // cover the user chose, counted with Long Player's.
      await waitInMain('Scan complete: 10 found, 4 indexed, 6 skipped, 0 removed. Album art cached: 2.', { timeout: 60000 });

      // A long track plays all through the sync.
      await visit('Library', 'Recently Added');
      await app.click(await rowOf(await q.byRole('table', 'Recently Added'), 'Long One'));
      await app.wait(async () => (await bar()).lines.includes('Long One') && (await bar()).button === 'Pause', { what: 'Long One playing' });

      // The second player takes no FLAC: the sync transcodes.
      await visit('Devices', 'Detected Volumes');
      await app.click(await q.button('Select as DAP', { within: await app.exec('return arguments[0].closest("li")', await q.byText('PLAYER-B', { within: await q.byRole('list', 'Detected volumes') })) }));
      await waitInMain('Configure "PLAYER-B" as a Digital Audio Player');
      const formats = await q.byRole('group', 'Supported formats');
      const flac = await q.button('.flac', { within: formats, partial: true });
      if ((await app.exec('return arguments[0].getAttribute("aria-pressed")', flac)) === 'true') await app.click(flac);
      await app.wait(() => app.exec('return arguments[0].getAttribute("aria-pressed") === "false"', flac), { what: '.flac left out' });
      // A notice shown for a few seconds: watched from before the click.
      const noticeShown = await app.watchForText('"PLAYER-B" saved as a DAP');
      await q.clickButton('Save Device Profile');
      await noticeShown();
      const rowB = await app.exec('return arguments[0].closest("li")', await q.byText('PLAYER-B', { within: await q.byRole('list', 'Saved devices') }));
      await app.click(await q.button('Sync', { within: rowB }));
      await waitInMain('Sync to PLAYER-B');
      await app.click(await q.byRole('checkbox', 'Long Player', { within: await q.byRole('list', 'Albums'), partial: true }));
      await transcodeOn();
      await q.clickButton('Preview Sync Plan');
      await q.byText('TRANSCODE COPY', { within: await q.byRole('list', 'Actions') });

      // Every headline of the run is recorded, to prove what it never said.
      await app.exec(`
        window.__headlines = [];
        new MutationObserver(() => {
          const line = document.querySelector('main [role="status"]')?.textContent;
          if (line && window.__headlines.at(-1) !== line) window.__headlines.push(line);
        }).observe(document.querySelector('main'), { subtree: true, childList: true, characterData: true });`);
      const startRun = async () => {
        await q.clickButton('Start Sync');
        const progress = await q.byRole('progressbar', 'Sync progress');
        const percent = Number(await app.exec('return arguments[0].getAttribute("aria-valuenow")', progress));
        if (percent >= 100 || (await mainText()).includes('Sync complete')) throw new Error('fixture too small: the sync ended before the journey could act during it');
      };
      await startRun();
      const before = await bar();
      await shot('sync-mid-run');

      // The guard asks; no keeps the page, yes leaves while the run goes on.
      const library = await q.byRole('link', 'Library', { within: await q.byRole('navigation', 'Main navigation') });
      await app.click(library);
      assert.equal(await app.alert.text(), 'A sync is in progress. Leaving the Devices page may interrupt the sync. Are you sure you want to leave?');
      await app.alert.dismiss();
      await holds(() => app.exec('return location.pathname === "/devices" && !!document.querySelector("[role=progressbar][aria-label=\'Sync progress\']")'), {
        ms: 300,
        what: 'the Devices page kept after No',
      });
      await app.click(library);
      await app.alert.text();
      await app.alert.accept();
      await q.byRole('heading', 'Your Library');
      const transcoded = () => filesUnder(secondPlayer).filter((f) => f.endsWith('.mp3')).length;
      const duringRun = !fs.existsSync(path.join(secondPlayer, '.velquin', 'manifest.json'));
      let slowest = 0;
      for (let i = 0; i < 10; i += 1) {
        const begin = performance.now();
        await app.exec('return document.readyState');
        slowest = Math.max(slowest, performance.now() - begin);
      }
      times.exec_during_sync_max_ms = Math.round(slowest);
      assert.ok(duringRun, 'the run ended before the Library page showed: fixture too small');
      // Recorded in times.json; the check is that no answer waited for the
      // run's database lock, with room for a loaded machine's scheduling.
      assert.ok(slowest < 1000, `a script took ${Math.round(slowest)} ms to answer during the sync`);
      // The page shows the counts it last had at once; the fresh ones wait
      // for the run's database lock, and the run's files are all there once
      // its manifest is saved.
      await app.wait(() => fs.existsSync(path.join(secondPlayer, '.velquin', 'manifest.json')), {
        timeout: 120000,
        what: 'the run to save its manifest',
      });
      await app.wait(async () => (await counts()).Tracks === '10', { timeout: 120000, what: 'the library counts after the run' });
      assert.equal(transcoded(), 4, JSON.stringify(filesUnder(secondPlayer)));
      assert.ok(fs.existsSync(path.join(secondPlayer, '.velquin', 'manifest.json')), 'the run saved its manifest before the library answered');
      const after = await bar();
      assert.ok(after.lines.includes('Long One') && after.button === 'Pause' && after.position > before.position, `the long track went on: ${JSON.stringify([before, after])}`);
      await shot('library-after-run');

      // The run that ended while the Library showed waits on Devices with
      // its result; the flag cleared: leaving Devices asks nothing now.
      await visit('Devices', 'Sync complete');
      await q.clickButton('Done');
      await app.wait(() => app.exec('return document.querySelector("main")?.innerText.includes("Saved Devices")'), {
        what: 'the saved devices after Done',
      });
      await visit('Library', 'Recently Added');
      await assert.rejects(app.requireSession().alertText(), (error) => error.error === 'no such alert');
      await visit('Devices', 'Saved Devices');

      // A second run, on a player wiped meanwhile, is cancelled.
      fs.rmSync(path.join(secondPlayer, 'Music'), { recursive: true, force: true });
      const rowAgain = await app.exec('return arguments[0].closest("li")', await q.byText('PLAYER-B', { within: await q.byRole('list', 'Saved devices') }));
      await app.click(await q.button('Sync', { within: rowAgain }));
      await app.click(await q.byRole('checkbox', 'Long Player', { within: await q.byRole('list', 'Albums'), partial: true }));
      await transcodeOn();
      await q.clickButton('Preview Sync Plan');
      await q.byText('TRANSCODE COPY', { within: await q.byRole('list', 'Actions') });
      await app.exec('window.__headlines = []');
      await startRun();
      await app.click(await app.wait(async () => {
        const cancel = await q.button('Cancel');
        return (await app.exec('return arguments[0].disabled', cancel)) ? null : cancel;
      }, { what: 'Cancel enabled' }));
      await waitInMain('Sync cancelled', { timeout: 60000 });
      await holds(async () => !(await mainText()).includes('Sync complete'), { ms: 1000, what: 'no "Sync complete" after the cancel' });
      const headlines = await app.exec('return window.__headlines');
      assert.ok(!headlines.some((line) => line.includes('Sync complete')), JSON.stringify(headlines));
      await shot('sync-cancelled');
      await q.clickButton('Done');
      await app.click(await q.button('Pause', { within: await footer() }));
    });

    await step('8. the device browser: a delete, a drop of a Library row, a send from the track menu', async () => {
      // The drag data the Library's row writes on its own dragstart.
      await visit('Library', 'Recently Added');
      const recent = await q.byRole('table', 'Recently Added');
      const dragData = await app.exec(
        `const data = new DataTransfer();
         arguments[0].dispatchEvent(new DragEvent('dragstart', { bubbles: true, cancelable: true, dataTransfer: data }));
         return data.getData('application/x-solvaret-tracks');`,
        await rowOf(recent, 'Slow River'),
      );
      assert.match(dragData, /^\[\d+\]$/, 'a list of one track id');

      await visit('Devices', 'Saved Devices');
      const rowA = await app.exec('return arguments[0].closest("li")', await q.byText('WALKMAN-A', { within: await q.byRole('list', 'Saved devices') }));
      await app.click(await q.button('Browse', { within: rowA }));
      const tracks = await q.byRole('region', 'Tracks on device');
      await app.wait(async () => /^5 tracks on device · Last synced .+/m.test(await mainText()), { what: 'the count and the last sync' });
      await hostileIsText(tracks);
      const slow = () => filesUnder(player).filter((f) => f.includes('Slow River'));
      assert.equal(slow().length, 1, JSON.stringify(filesUnder(player)));
      await app.click(await q.button('Delete Slow River from device', { within: tracks }));
      const confirm = await q.byRole('alertdialog', 'Delete Track from Device');
      await shot('device-delete-confirm');
      // A notice shown for a few seconds: watched from before the click.
      const noticeShown = await app.watchForText('Deleted "Slow River"');
      await app.click(await q.button('Delete', { within: confirm }));
      await noticeShown();
      await waitInMain('4 tracks on device');
      assert.deepEqual(slow(), [], 'the file is gone from the player');

      // The row's data dropped on the browser.
      const view = await app.exec('return arguments[0].closest("[data-testid=\'device-content\']") || document.querySelector("main")', tracks);
      await app.exec(
        `window.__drop = new DataTransfer();
         window.__drop.setData('application/x-solvaret-tracks', arguments[1]);
         for (const type of ['dragenter', 'dragover']) {
           arguments[0].dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: window.__drop }));
         }`,
        view,
        dragData,
      );
      await q.byText('Drop tracks to send to WALKMAN-A', { partial: true });
      await shot('device-drag-overlay');
      // The notice shows for a few seconds only: watched from before the drop.
      const sendingShown = await app.watchForText('Sending 1 track to WALKMAN-A...');
      await app.exec(
        `arguments[0].dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: window.__drop }))`,
        view,
      );
      await sendingShown();
      const toggle = await app.wait(() => app.exec(`return document.querySelector('button[aria-expanded]:not([aria-haspopup])') || null`), { what: 'the transfer panel toggle' });
      await app.wait(async () => (await q.textOf(toggle)).includes('Transfer complete'), { timeout: 30000, what: 'Transfer complete' });
      await app.wait(() => slow().length === 1, { what: 'the file back on the player' });

      // The hostile track sent from the Library's track menu: a toast, then the panel.
      await visit('Library', 'Recently Added');
      await openTrackMenu(await rowOf(await q.byRole('table', 'Recently Added'), HOSTILE));
      await app.click(await menuItem('Send to device'));
      await app.click(await menuItem('WALKMAN-A'));
      const toast = await q.byText(`Sending "${HOSTILE}" to WALKMAN-A`);
      await hostileIsText(toast);
      // The toast stays clear of the update banner and its buttons.
      const apart = await app.exec(
        `const a = arguments[0].getBoundingClientRect(), b = arguments[1].getBoundingClientRect();
         return a.bottom <= b.top || b.bottom <= a.top || a.right <= b.left || b.right <= a.left;`,
        toast,
        await app.exec('return arguments[0].closest("[role=status]")', await q.byText(BANNER)),
      );
      assert.ok(apart, 'the toast covers the update banner');
      await shot('toast');
      await app.wait(async () => (await q.textOf(toggle)).includes('Transfers complete'), { timeout: 30000, what: 'Transfers complete' });
      if ((await app.exec('return arguments[0].getAttribute("aria-expanded")', toggle)) !== 'true') await app.click(toggle);
      const panel = await q.byRole('region', 'Transfer Queue');
      await hostileIsText(panel);
      await shot('transfer-panel');
      await app.click(await q.button('Clear all', { within: panel }));
    });

    await step('9. missing art: a chosen artist image, Fix All online with a review; the pictures reach the library and the player', async () => {
      await visit('Missing Art', 'without artwork');
      await waitInMain('3 items without artwork');
      await app.click(await q.byRole('tab', 'Artists (2)'));
      const artists = await q.byRole('list', 'Artists without images');
      const rowA = await app.exec('return arguments[0].closest("li")', await q.byText('Artist A', { within: artists }));
      await app.click(await q.button('Choose Image', { within: rowA }));
      await waitInMain('2 items without artwork');
      await q.byRole('tab', 'Artists (1)');
      await shot('missing-art-after-choice');

      // Fix All against the fake services. The page moves on to the review as
      // soon as the run ends, so every state the dialog shows is recorded.
      await q.clickButton('Fix All Missing Art');
      const fixDialog = await q.byRole('dialog', 'Fix All Missing Art');
      await shot('art-fix-dialog');
      await app.exec(`
        window.__fix = [];
        const note = () => {
          const dialog = document.querySelector('[role="dialog"]');
          if (!dialog) return;
          const lines = dialog.innerText.split('\\n').map((line) => line.trim()).filter(Boolean);
          const state = {
            status: dialog.querySelector('[role="status"]')?.textContent ?? null,
            counters: lines.filter((line) => /^\\d+ (fixed|skipped|review|failed)$/.test(line)),
          };
          const last = window.__fix.at(-1);
          if (!last || JSON.stringify(last) !== JSON.stringify(state)) window.__fix.push(state);
        };
        new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });`);
      await app.click(await q.button('Start', { within: fixDialog }));
      await waitInMain('1 of 1', { timeout: 30000 });
      // The run's end takes the page straight to the review, so its "Complete"
      // and counters may never be painted; what it fixed shows below.
      const fixed = await app.exec('return window.__fix');
      assert.ok(!fixed.some((s) => ['Failed', 'Cancelled'].includes(s.status)), JSON.stringify(fixed));
      const asked = app.services.requests().map((r) => r.target);
      assert.ok(asked.some((r) => r.startsWith('/ws/2/release?')) && asked.some((r) => r.startsWith('/release/')), JSON.stringify(asked));

      const review = await mainText();
      for (const text of ['Artist', 'Artist B', 'Possible Matches', 'the one on Album Two', 'Confidence: 72%']) {
        assert.ok(review.includes(text), `${text} in the review: ${review}`);
      }
      await shot('art-fix-review');
      await q.clickButton('Use this');
      await waitInMain('0 items without artwork', { timeout: 20000 });
      await q.byRole('tab', 'Albums (0)');
      await q.byRole('tab', 'Artists (0)');

      // The library: Album Two's card and both artists' cards.
      await visit('Library', 'Recently Added');
      const shows = (element, name, looks) =>
        app.wait(
          async () => {
            const shown = await pictureOf(await element(), name);
            return looks(shown.colour) ? shown : null;
          },
          { what: `${name} showing its new picture` },
        );
      const artistCard = (name) => async () =>
        q.button(name, { within: await app.exec('return document.getElementById("artists-heading").closest("section")'), partial: true });
      const chosen = await shows(artistCard('Artist A'), 'artist-a-yellow', isYellow);
      assert.ok(chosen.src.includes('/artist'), chosen.src);
      await shows(artistCard('Artist B'), 'artist-b-cyan', isCyan);
      await shows(() => q.button('Album Two', { partial: true }), 'album-two-card-magenta', isMagenta);
      await shot('library-after-art-fix');

      // The album's own page. (The player bar shows a note icon, never art.)
      await app.click(await q.button('Album Two', { partial: true }));
      const header = async () => app.exec('return arguments[0].closest("header")', await q.byRole('heading', 'Album Two'));
      await shows(header, 'album-two-header-magenta', isMagenta);
      await hostileIsText('main [role="table"]');

      // A sync with Album Two copies its new cover onto the player.
      await visit('Devices', 'Saved Devices');
      const walkman = await app.exec('return arguments[0].closest("li")', await q.byText('WALKMAN-A', { within: await q.byRole('list', 'Saved devices') }));
      await app.click(await q.button('Sync', { within: walkman }));
      await waitInMain('Sync to WALKMAN-A');
      const albumTwo = await q.byRole('checkbox', 'Album Two', { within: await q.byRole('list', 'Albums'), partial: true });
      if (!(await app.exec('return arguments[0].checked', albumTwo))) await app.click(albumTwo);
      await q.clickButton('Preview Sync Plan');
      await app.wait(
        async () => (await app.exec(`return [...arguments[0].querySelectorAll('li')].map((li) => li.innerText)`, await q.byRole('list', 'Actions'))).some(
          (row) => row.includes('COPY ART') && row.includes('Album Two'),
        ),
        { what: "the plan copying Album Two's art" },
      );
      await q.clickButton('Start Sync');
      await waitInMain('Sync complete', { timeout: 30000 });
      const cover = path.join(player, 'Music', 'Artist B', 'Album Two', 'cover.jpg');
      assert.ok(fs.existsSync(cover), JSON.stringify(filesUnder(player)));
      assert.ok(isMagenta(await averageColour(cover)), "the cover on the player is Album Two's online art");
      await shot('sync-album-two-art');
      await q.clickButton('Done');
    });

    await step('11. the update banner dismissed before the restart', async () => {
      await bannerAbove();
      await app.click(await q.button('Dismiss update notification'));
      await app.wait(async () => !(await app.exec('return document.body.innerText.includes(arguments[0])', BANNER)), { what: 'the banner to go' });
      bannerDismissed = true;
    });

    await step('10. the Ocean theme; a restart keeps library, playlist, profile and theme', async () => {
      await visit('Settings', 'Music Folders');
      await q.clickButton('Switch to Ocean theme');
      await app.wait(() => app.exec('return document.documentElement.dataset.theme === "ocean"'), { what: 'the Ocean theme' });
      const asked = releases.requests.length;
      await app.restart({ hooks: { release_base_url: releases.url, volumes: [player, secondPlayer] } });
      await app.waitForValue('return document.documentElement.getAttribute("data-theme")', 'ocean', { what: 'the Ocean theme after the restart' });
      await app.wait(async () => (await counts()).Tracks === '10', { what: 'the library after the restart' });
      assert.deepEqual(await counts(), { Tracks: '10', Artists: '2', Albums: '3', Playlists: '1' });
      await q.byText('Road Trip', { within: await app.find('aside') });
      await app.wait(() => releases.requests.length > asked, { what: 'the release service asked again' });
      await holds(async () => !(await app.exec('return document.body.innerText.includes(arguments[0])', BANNER)), {
        ms: 1500,
        what: 'no banner for the dismissed release',
      });
      await visit('Devices', 'Saved Devices');
      await q.byText('Connected', { within: await q.byRole('list', 'Saved devices') });
      await shot('after-restart-ocean');
    });
  } catch (error) {
    fs.writeFileSync(path.join(ARTIFACTS, 'app-and-driver.log'), app.log());
    throw error;
  } finally {
    fs.writeFileSync(path.join(ARTIFACTS, 'times.json'), `${JSON.stringify(times, null, 2)}\n`);
  }
});
