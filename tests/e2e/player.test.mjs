// The player and the track list in the real window, on one app start: play
// from the library's Recently Added list and let tracks end on their own,
// repeat and wrap; a hostile title shown as text; the track menu at the
// window's corner adding to a playlist, sending to a player and revealing the
// folder; a row's drag data; and an artist of 50,000 tracks scrolled from top
// to bottom, its first-row time and longest frame gap recorded, never checked.
import assert from 'node:assert/strict';
import path from 'node:path';
import { holds, journey, recordSpeed } from './harness.mjs';
import {
  LARGE_LIBRARY_TRACKS as BULK,
  filesUnder,
  insertLargeLibrary,
  makeLibrary,
  makePlayer,
  makeTrack,
} from './fixtures.mjs';
import { findScript } from './lookup.mjs';
import { timeLongList } from './long-list.mjs';
import { cardTitles, detailLine } from './pages/library.mjs';
import { NOW_PLAYING, playerBar } from './pages/player.mjs';
import { menuEntry, menuNote, openTrackMenu, rowTitles, tableRows, trackRow } from './pages/tracks.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';

// The rows of the Recently Added list: title, the "#" cell and whether current.
const recentRows = (app) => tableRows(app, 'Recently Added');

// Records every change of the player bar in the page (title, play button,
// position), so that short tracks cannot slip past a slow poll.
const recordBar = (app) =>
  app.exec(`${NOW_PLAYING}
    const footer = document.querySelector('footer[aria-label="Now playing"]');
    window.__bar = [];
    const note = () => {
      const play = footer.querySelector('button[aria-label="Play"], button[aria-label="Pause"]');
      const entry = {
        title: nowPlaying(footer)[0] ?? null,
        button: play?.getAttribute('aria-label') ?? null,
        position: Number(footer.querySelector('[aria-label="Playback position"]')?.getAttribute('aria-valuenow') ?? -1),
      };
      const last = window.__bar.at(-1);
      if (!last || last.title !== entry.title || last.button !== entry.button || last.position !== entry.position) window.__bar.push(entry);
    };
    new MutationObserver(note).observe(footer, { subtree: true, childList: true, characterData: true, attributes: true });
    note();`);

// Waits until the recorded bar went through `steps` in order (each a partial
// state or a test), starting from the first record after `from`.
const waitForSequence = (app, steps, what, from = 0) =>
  app.wait(
    async () => {
      const log = (await app.exec('return window.__bar')).slice(from);
      let index = 0;
      for (const entry of log) {
        const step = steps[index];
        const fits = typeof step === 'function' ? step(entry) : Object.entries(step).every(([k, v]) => entry[k] === v);
        if (fits && ++index === steps.length) return true;
      }
      return false;
    },
    { what, timeout: 20000 },
  );
const barLength = (app) => app.exec('return window.__bar.length');

const waitForBar = (app, wanted, what) =>
  app.wait(
    async () => {
      const now = await playerBar(app);
      return Object.entries(wanted).every(([key, value]) => (typeof value === 'function' ? value(now[key]) : now[key] === value)) ? now : null;
    },
    { what, timeout: 20000 },
  );

journey('the player: playing, ends and repeats, the track menu, drag data and a 50,000-track list', { timeout: 300000 }, async (app, t) => {
  const music = path.join(app.root, 'Music');
  const player = makePlayer(path.join(app.root, 'Player'));
  await makeLibrary(music);
  await makeTrack(path.join(music, 'Hostile', 'Tags', '01 hostile.mp3'), {
    title: HOSTILE,
    artist: 'Hostile Artist',
    album: 'Tags',
    track: 1,
    frequency: 660,
  });
  const seeded = await app.invoke([
    { cmd: 'add_music_folder', args: { path: music } },
    { cmd: 'scan_library' },
    { cmd: 'create_playlist', args: { name: 'Mix' } },
    { cmd: 'save_device_profile', args: { input: { name: 'Pocket Player', root_path: player, supported_formats: ['flac', 'mp3'] } } },
  ]);
  assert.ok(seeded.every((line) => 'ok' in line), JSON.stringify(seeded));
  await app.start();
  await app.wait(async () => (await recentRows(app)).length === 5, { what: 'five recently added rows' });
  // The page is drawn with its stylesheet (the window once served it unusable).
  assert.ok(await app.exec('return document.styleSheets[0]?.cssRules.length > 100'), 'the stylesheet applies');
  const titles = (await recentRows(app)).map((row) => row.title);
  const [first, second] = titles;
  const last = titles.at(-1);

  await t.test('a clicked row plays; its end moves on to the next row by itself', async () => {
    await recordBar(app);
    await app.click(await trackRow(app, first));
    const rows = await app.wait(
      async () => {
        const now = await recentRows(app);
        return now[0].current && now[0].number === '♫' ? now : null;
      },
      { what: 'the clicked row marked as playing' },
    );
    assert.equal(rows[1].current, false);
    await app.screenshot('01-playing');
    await waitForSequence(
      app,
      [{ title: first, button: 'Pause' }, (e) => e.title === first && e.position > 0, { title: second, button: 'Pause' }],
      'the first track playing, its position rising, then the second without a click',
    );
  });

  await t.test('repeat one restarts the track; Next on the last wraps; the end of the last stops', async () => {
    await app.click('button[aria-label="Repeat: off"]');
    await app.click('button[aria-label="Repeat: all"]');
    await app.find('button[aria-label="Repeat: one"]');
    // The same track again: its position falls back near the start.
    const current = (await playerBar(app)).title;
    const from = await barLength(app);
    await waitForSequence(
      app,
      [(e) => e.title === current && e.position >= 60, (e) => e.title === current && e.position < 40],
      'the same track to start again',
      from,
    );
    await app.click('button[aria-label="Repeat: one"]');
    await app.find('button[aria-label="Repeat: off"]');

    // The bar's record is marked before the clicks: what they change may be
    // recorded before a read after them comes back.
    let from2 = await barLength(app);
    await app.click(await trackRow(app, last));
    await waitForSequence(app, [{ title: last, button: 'Pause' }], 'the last track playing', from2);
    from2 = await barLength(app);
    await app.click('button[aria-label="Next track"]');
    await waitForSequence(app, [{ title: first, button: 'Pause' }], 'Next track on the last to wrap to the first', from2);

    from2 = await barLength(app);
    await app.click(await trackRow(app, last));
    await waitForSequence(app, [{ title: last, button: 'Pause' }, { title: last, button: 'Play' }], 'the end of the last track to stop', from2);
    await holds(async () => (await playerBar(app)).title === last, { ms: 500, what: 'the last track kept as current' });
    await app.click('button[aria-label="Mute"]');
    await app.find('button[aria-label="Unmute"]');
    assert.equal(await app.exec(`return document.querySelector('[aria-label="Volume"]').getAttribute('aria-valuenow')`), '0');
    await app.screenshot('02-stopped-muted');
    await app.click('button[aria-label="Unmute"]');
  });

  await t.test('a hostile title is text in its row and in the bar, and runs nothing', async () => {
    await app.click(await trackRow(app, HOSTILE));
    await waitForBar(app, { title: HOSTILE, artist: 'Hostile Artist' }, 'the hostile title in the bar');
    assert.equal(await app.exec(`return document.querySelectorAll('main img[src="x"], footer img[src="x"]').length`), 0);
    await assert.rejects(app.requireSession().alertText(), (error) => error.error === 'no such alert');
    await app.screenshot('03-hostile-title');
    await app.click('button[aria-label="Pause"]');
    await waitForBar(app, { button: 'Play' }, 'the pause');
  });

  await t.test('the track menu at the corner: add to playlist, send to a player, reveal', async () => {
    const track = (await app.command('get_recently_added', { limit: 20 })).value.find((tr) => tr.title === first);

    const menu = await openTrackMenu(app, first, { atCorner: true });
    const box = await app.exec('const r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom, innerWidth, innerHeight];', menu);
    assert.ok(box[0] >= 0 && box[1] >= 0 && box[2] <= box[4] && box[3] <= box[5], `menu inside the window: ${box}`);
    await app.screenshot('04-menu-at-corner');
    await app.click(await menuEntry(app, 'Add to playlist'));
    await app.click(await menuEntry(app, 'Mix'));
    await app.wait(async () => (await menuNote(app)) === 'Added', {
      what: 'the menu to say Added',
    });
    await app.wait(`return !document.querySelector('[role="menu"]')`, { what: 'the menu to close after Added' });
    const mix = (await app.command('get_playlists')).value.find((p) => p.name === 'Mix');
    assert.deepEqual((await app.command('get_playlist_tracks', { playlistId: mix.id })).value.map((tr) => tr.id), [track.id]);

    await openTrackMenu(app, first, { atCorner: true });
    await app.click(await menuEntry(app, 'Send to device'));
    await menuEntry(app, 'Pocket Player');
    await app.screenshot('05-menu-device-pane');
    await app.click(await menuEntry(app, 'Pocket Player'));
    await app.waitForText(`Sending "${first}" to Pocket Player`);
    const sent = await app.wait(
      () => {
        const found = filesUnder(player).filter((f) => f.startsWith(`Music${path.sep}`));
        return found.length ? found : null;
      },
      { what: 'the sent file on the player' },
    );
    assert.equal(sent.length, 1, JSON.stringify(sent));
    assert.ok(sent[0].startsWith(`Music${path.sep}`) && sent[0].endsWith(path.extname(track.path)), JSON.stringify(sent));
    await app.waitForText('Transfer complete');

    await openTrackMenu(app, first, { atCorner: true });
    await app.click(await menuEntry(app, 'Reveal in file manager'));
    await app.wait(() => app.opened().length > 0, { what: 'the reveal to reach xdg-open' });
    assert.deepEqual(app.opened(), [[path.dirname(track.path)]]);
  });

  await t.test("a row's drag start carries its one id", async () => {
    const track = (await app.command('get_recently_added', { limit: 20 })).value.find((tr) => tr.title === second);
    const carried = await app.exec(
      `const data = new DataTransfer();
       const event = new DragEvent('dragstart', { bubbles: true, cancelable: true, dataTransfer: data });
       arguments[0].dispatchEvent(event);
       return { value: data.getData('application/x-solvaret-tracks'), effect: data.effectAllowed };`,
      await trackRow(app, second),
    );
    // A script-made DataTransfer keeps no allowed effect outside a real drag,
    // so only the data is checked here.
    assert.equal(carried.value, JSON.stringify([track.id]));
  });

  await t.test('an artist of 50,000 tracks opens and scrolls to its last row', async () => {
    // Written while the window runs; the library page reads it when opened.
    await insertLargeLibrary(path.join(app.dataDir, 'library.db'));
    await app.click({ text: 'Playlists' });
    await app.click({ text: 'Library' });
    await app.wait(async () => (await cardTitles(app, 'Artists')).includes('Bulk Artist'), {
      what: 'the bulk artist card',
    });
    const figures = await timeLongList(
      app,
      findScript({ role: 'button', description: 'Bulk Artist', within: { role: 'region', name: 'Artists' } }),
      'Bulk Artist',
    );
    await app.waitForValue(() => detailLine(app), `${BULK} tracks`, { what: "the bulk artist's line" });
    app.measure('bulk_artist_click_to_first_row_ms', figures.click_to_first_row_ms);
    app.measure('bulk_artist_scroll_longest_frame_gap_ms', figures.longest_frame_gap_ms);
    app.measure('bulk_artist_rows_drawn', figures.rows_drawn);
    await recordSpeed('bulk_artist', { tracks: BULK, ...figures });
    assert.ok(figures.rows_drawn < 400, `rows drawn: ${figures.rows_drawn}`);
    await app.wait(async () => (await rowTitles(app, 'Bulk Artist')).includes(`Bulk ${BULK}`), {
      what: 'the last row after scrolling to the end',
    });
    assert.equal(
      await app.exec(`return document.querySelector('main [role="table"][aria-label="Bulk Artist"]').getAttribute('aria-rowcount')`),
      String(BULK + 1),
    );
    await app.screenshot('06-bulk-artist-end');
  });
});
