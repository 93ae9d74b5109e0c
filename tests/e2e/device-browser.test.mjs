// The device content browser in the real window, on one app start: a player
// synced beforehand through the headless harness with two albums and a
// playlist is browsed, searched, has tracks deleted, takes a drop of library
// tracks and refuses drops that are not track lists; an empty player and a
// player gone from its folder say so; and a player of 50,000 entries is
// opened and searched, its times recorded, never checked.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { holds, journey, recordSpeed } from './harness.mjs';
import { LARGE_LIBRARY_TRACKS, filesUnder, insertLargeLibrary, makeLibrary, makePlayer } from './fixtures.mjs';
import { button, clickInView, clickToFirst, setField } from './lookup.mjs';
import { TRACK_ROWS, groupArtLoaded, groups, playlistNames as playlistsShown, subtitle, trackCount, trackTitles } from './pages/deviceBrowser.mjs';
import { savedPlayerButton } from './pages/devices.mjs';
import { transferToggleText } from './pages/frame.mjs';

const TRACK_DRAG_TYPE = 'application/x-solvaret-tracks';

const sqlite = async (database, sql) => (await promisify(execFile)('sqlite3', [database, sql])).stdout.trim();

const rows = async (app) => (await trackTitles(app)).sort();

// Types into the search field.
const search = async (app, text) => setField(app, await app.find('input[aria-label="Search tracks on device"]'), text);

// Dispatches a drag event on the view (or on `at`, a selector inside it)
// carrying `data` under the track type, or a desktop file when `file`.
const drag = (app, type, { data, related, at, file } = {}) =>
  app.exec(
    `const [type, data, related, at, file] = arguments;
     const view = document.querySelector('[data-testid="device-content"]');
     const target = at ? view.querySelector(at) : view;
     const transfer = new DataTransfer();
     if (data !== null) transfer.setData(${JSON.stringify(TRACK_DRAG_TYPE)}, data);
     if (file) transfer.items.add(new File(['x'], 'song.mp3', { type: 'audio/mpeg' }));
     const relatedTarget = related ? view.querySelector(related) : null;
     target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer, relatedTarget }));`,
    type,
    data ?? null,
    related ?? null,
    at ?? null,
    !!file,
  );

// The "Browse" button of a saved player, from the browser's view or any page.
const browse = async (app, name) => {
  const back = await app.exec(
    `return [...document.querySelectorAll('main button')].find((b) => b.textContent.trim() === 'Back to Devices') || null`,
  );
  await app.click(back ?? { text: 'Devices' });
  return savedPlayerButton(app, name, 'Browse');
};

journey('the device content browser: groups, search, delete, drops, failures and 50,000 entries', { timeout: 360000 }, async (app, t) => {
  const music = path.join(app.root, 'Music');
  const fakedap = makePlayer(path.join(app.root, 'FAKEDAP'));
  const emptydap = makePlayer(path.join(app.root, 'EMPTYDAP'));
  const bigdap = makePlayer(path.join(app.root, 'BIGDAP'));
  await makeLibrary(music);
  const formats = ['mp3', 'flac'];
  const seeded = await app.invoke([
    { cmd: 'add_music_folder', args: { path: music } },
    { cmd: 'scan_library' },
    { cmd: 'create_playlist', args: { name: 'Night Mix' } },
    { cmd: 'get_recently_added', args: { limit: 50 } },
    { cmd: 'get_album_list' },
    ...[fakedap, emptydap, bigdap].map((folder) => ({
      cmd: 'save_device_profile',
      args: { input: { name: path.basename(folder), root_path: folder, supported_formats: formats } },
    })),
  ]);
  assert.ok(seeded.every((line) => 'ok' in line), JSON.stringify(seeded));
  const playlistId = seeded[2].ok.id ?? seeded[2].ok;
  const trackIds = Object.fromEntries(seeded[3].ok.map((track) => [track.title, track.id]));
  const deviceIds = Object.fromEntries(seeded.slice(5).map((line) => [line.ok.name, line.ok.id]));
  const planned = await app.invoke([
    { cmd: 'add_track_to_playlist', args: { playlistId, trackId: trackIds.Tunnel } },
    {
      cmd: 'build_sync_plan',
      args: {
        input: {
          device_id: deviceIds.FAKEDAP,
          playlist_ids: [playlistId],
          album_ids: seeded[4].ok.map((album) => album.id),
          options: { delete_extras: false, transcode_if_needed: false, include_album_art: true },
        },
      },
    },
  ]);
  assert.ok(planned.every((line) => 'ok' in line), JSON.stringify(planned));
  const synced = await app.invoke([{ cmd: 'run_sync_plan', args: { plan: planned[1].ok } }]);
  assert.ok('ok' in synced[0], JSON.stringify(synced));
  assert.equal(filesUnder(fakedap).filter((f) => /\.(flac|mp3)$/.test(f)).length, 4, JSON.stringify(filesUnder(fakedap)));
  // Kept as the model of the large player's manifest (the player goes later).
  const manifestFile = path.join(fakedap, '.velquin', 'manifest.json');
  const modelManifest = path.join(app.root, '.model-manifest.json');
  fs.copyFileSync(manifestFile, modelManifest);
  // The browser lists the playlists a manifest holds: the sync's own record
  // of the M3U is replaced by one with a known name and count.
  const m3u = filesUnder(fakedap).find((f) => f.endsWith('.m3u'));
  assert.ok(m3u, JSON.stringify(filesUnder(fakedap)));
  const written = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
  written.playlists = [{ playlist_id: playlistId, name: 'Night Mix', dest_path: path.join(fakedap, m3u), track_count: 1 }];
  fs.writeFileSync(manifestFile, JSON.stringify(written, null, 2));

  await app.start({ hooks: { volumes: [fakedap, emptydap, bigdap] } });

  await t.test('the synced player: count, last sync, groups in order and the playlist', async () => {
    await app.click(await browse(app, 'FAKEDAP'));
    await app.wait(async () => (await rows(app)).length === 4, { what: 'four tracks' });
    await app.waitForValue(() => subtitle(app), /^4 tracks on device · Last synced \S/, { what: 'the count and the last sync' });
    await app.waitForValue(async () => [...(await groups(app))].sort(), [['Blue Hour', 'Aria Lane'], ['Night Drive', 'Delta Coast']]);
    await app.waitForValue(() => playlistsShown(app), ['Night Mix']);
    await app.wait(() => groupArtLoaded(app), {
      what: "the album's cover in its group header",
    });
    await app.screenshot('01-browser-groups');
  });

  await t.test('search: a folder of the path, blanks, and the empty field', async () => {
    await search(app, 'Music/Delta');
    await app.wait(async () => (await rows(app)).join() === 'Exit,Tunnel', { what: "the folder's two tracks" });
    await app.waitForValue(() => playlistsShown(app), [], { what: 'no playlist for a folder' });
    await search(app, '   ');
    await app.wait(async () => (await rows(app)).length === 4, { what: 'every track for blanks' });
    await app.waitForValue(() => playlistsShown(app), [], { what: 'no playlist for blanks' });
    await search(app, '');
    await app.wait(async () => (await playlistsShown(app)).length === 1, { what: 'the playlist back' });
  });

  await t.test('delete: cancelled keeps; confirmed removes the file and prunes the empty album folder', async () => {
    const album = path.join(fakedap, 'Music', 'Delta Coast', 'Night Drive');
    const albumFolder = filesUnder(fakedap).find((f) => f.endsWith('.mp3'));
    assert.ok(albumFolder, JSON.stringify(filesUnder(fakedap)));
    await app.click('button[aria-label="Delete Tunnel from device"]');
    await app.find('[role="alertdialog"]');
    await app.click(await button(app, 'Cancel', '[role="alertdialog"]'));
    await app.wait(`return !document.querySelector('[role="alertdialog"]')`, { what: 'the dialog to close' });
    assert.equal((await rows(app)).length, 4);

    for (const [title, left] of [['Tunnel', 3], ['Exit', 2]]) {
      // The list redraws after a delete: the button is taken fresh and
      // brought into view.
      await clickInView(app, `button[aria-label="Delete ${title} from device"]`);
      // A notice shown for a few seconds: watched from before the click.
      const noticeShown = await app.watchForText(`Deleted "${title}"`);
      await app.click(await button(app, 'Delete', '[role="alertdialog"]'));
      await noticeShown();
      await app.wait(async () => (await rows(app)).length === left, { what: `${left} tracks left` });
    }
    await app.waitForValue(() => subtitle(app), /^2 tracks on device/, { what: 'the count of 2' });
    await app.waitForValue(() => groups(app), [['Blue Hour', 'Aria Lane']]);
    const left = filesUnder(fakedap);
    assert.equal(left.filter((f) => f.endsWith('.mp3')).length, 0, JSON.stringify(left));
    assert.equal(fs.existsSync(path.dirname(path.join(fakedap, albumFolder))), false, `${album} is pruned`);
  });

  await t.test('drops: the overlay, a track list sent, text that is not JSON, and a non-list', async () => {
    await drag(app, 'dragover', { data: '[]' });
    await app.waitForText('Drop tracks to send to FAKEDAP');
    await app.screenshot('02-drag-overlay');
    // Leaving towards one of the view's own elements keeps the overlay.
    await drag(app, 'dragleave', { related: 'input[aria-label="Search tracks on device"]' });
    await holds(() => app.exec(`return !!document.querySelector('[data-testid="drop-overlay"]')`), { ms: 300, what: 'the overlay kept' });
    await drag(app, 'dragleave', {});
    await app.wait(`return !document.querySelector('[data-testid="drop-overlay"]')`, { what: 'the overlay gone' });

    const jobsBefore = (await app.command('list_transfer_jobs')).value.length;
    // The notice shows for a few seconds only: watched from before the drop.
    const sendingShown = await app.watchForText('Sending 1 track to FAKEDAP...');
    await drag(app, 'drop', { data: JSON.stringify([trackIds.Exit]) });
    await sendingShown();
    await app.wait(async () => (await transferToggleText(app))?.includes('Transfer complete'), {
      what: 'the panel saying "Transfer complete"',
      timeout: 30000,
    });
    assert.equal(filesUnder(fakedap).filter((f) => f.endsWith('.mp3') && f.includes('Exit')).length, 1, JSON.stringify(filesUnder(fakedap)));
    const jobsAfterSend = (await app.command('list_transfer_jobs')).value.length;
    assert.equal(jobsAfterSend, jobsBefore + 1);

    const parserMessage = await app.exec(`try { JSON.parse('{'); } catch (error) { return error.message; }`);
    await drag(app, 'drop', { data: '{' });
    await app.wait(() => app.exec(`return document.querySelector('[data-testid="device-content"] [role="alert"]')?.textContent === arguments[0]`, parserMessage), {
      what: "the parser's message",
    });
    for (const data of ['5', '{}', '[]']) await drag(app, 'drop', { data });
    await drag(app, 'drop', { file: true });
    await holds(async () => (await app.command('list_transfer_jobs')).value.length === jobsAfterSend, { ms: 500, what: 'nothing more sent' });
  });

  await t.test('an empty player, and a player whose folder is gone', async () => {
    await app.click(await browse(app, 'EMPTYDAP'));
    await app.waitForText('No tracks on this device');
    await app.screenshot('03-empty-player');
    await app.click(await browse(app, 'FAKEDAP'));
    // A sent track is on the player but not in its manifest.
    await app.wait(async () => (await rows(app)).length === 2, { what: 'the two synced tracks' });
    fs.rmSync(fakedap, { recursive: true, force: true });
    await app.click('button[aria-label="Refresh"]');
    await app.waitForText('Failed to load device content');
    assert.equal((await rows(app)).length, 2, 'the list is kept');
  });

  await t.test('a player of 50,000 entries opens and searches with only the rows in view drawn', async () => {
    const database = path.join(app.dataDir, 'library.db');
    await insertLargeLibrary(database);
    const first = Number(await sqlite(database, `SELECT MIN(id) FROM tracks WHERE album = 'Bulk Album'`));
    // The synced player's manifest is the model: its layout, one entry's
    // fields, and the device it names.
    const model = JSON.parse(fs.readFileSync(modelManifest, 'utf8'));
    const sample = Object.values(model.tracks).find((entry) => entry.track_id > 0);
    const tracks = {};
    for (let i = 0; i < LARGE_LIBRARY_TRACKS; i += 1) {
      const dest = path.join(bigdap, 'Music', 'Bulk Artist', 'Bulk Album', `${String(i + 1).padStart(5, '0')} - Bulk.flac`);
      tracks[dest] = { ...sample, track_id: first + i, src_path: `/nowhere/bulk/${String(i + 1).padStart(5, '0')}.flac`, dest_path: dest };
    }
    fs.mkdirSync(path.join(bigdap, '.velquin'), { recursive: true });
    fs.writeFileSync(path.join(bigdap, '.velquin', 'manifest.json'), JSON.stringify({ ...model, device_id: deviceIds.BIGDAP, tracks, playlists: [] }));

    const opened = await clickToFirst(app, await browse(app, 'BIGDAP'), TRACK_ROWS);
    app.measure('large_player_open_to_first_row_ms', opened.first);
    await app.wait(async () => /^50,?000 tracks on device/.test(await subtitle(app)), {
      what: 'the count of 50,000',
    });
    const drawn = await trackCount(app);
    assert.ok(drawn < 200, `rows drawn: ${drawn}`);

    // One keystroke that narrows the list to one track, timed to the frame
    // that shows it.
    await app.exec(
      `const field = document.querySelector('input[aria-label="Search tracks on device"]');
       window.__typed = null;
       const begin = performance.now();
       let last = begin, longest = 0;
       const tick = (now) => {
         longest = Math.max(longest, now - last);
         last = now;
         if (document.querySelectorAll(arguments[0]).length === 1) window.__typed = { update: performance.now() - begin, longest };
         else requestAnimationFrame(tick);
       };
       requestAnimationFrame(tick);
       Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, 'bulk 12345');
       field.dispatchEvent(new Event('input', { bubbles: true }));`,
      TRACK_ROWS,
    );
    const typed = await app.wait('return window.__typed', { timeout: 60000, what: 'the search to narrow the list' });
    app.measure('large_player_keystroke_to_update_ms', typed.update);
    app.measure('large_player_longest_frame_gap_ms', Math.max(opened.longestFrameGap, typed.longest));
    await recordSpeed('large_player', {
      tracks: LARGE_LIBRARY_TRACKS,
      open_to_first_row_ms: Math.round(opened.first * 10) / 10,
      keystroke_to_update_ms: Math.round(typed.update * 10) / 10,
      longest_frame_gap_ms: Math.round(Math.max(opened.longestFrameGap, typed.longest) * 10) / 10,
      answer: opened.answer,
    });
    assert.deepEqual(await rows(app), ['Bulk 12345']);
  });
});
