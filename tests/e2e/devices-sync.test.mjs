// The Devices page's other paths in the real window, on one app start: a
// set-up refused for a folder inside the library, a saved player whose folder
// is not offered, a removal asked first; an album and a playlist synced and
// found again on re-entry; an extra file removed; slow runs (long FLACs made
// mp3) guarded against leaving, cancelled, left, and ended by their player
// going away; the plan of the large library timed; and, started again without
// FFmpeg, the warning with transcoding turned off.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { holds, journey, recordSpeed } from './harness.mjs';
import { LARGE_LIBRARY_TRACKS, filesUnder, insertLargeLibrary, makeLibrary, makePlayer, makeTrack } from './fixtures.mjs';
import { button, clickToFirst, pathname } from './lookup.mjs';
import {
  actionCount,
  actionLabels,
  actionRows,
  actionsList,
  ffmpegWarning,
  midRun as runStarted,
  percent,
  rowButtons,
  runErrors,
  savedPlayerButton,
  savedPlayerRow,
  status,
  summary,
  syncChoice,
  syncedChoices as pills,
  syncOption as option,
  volumeRow,
} from './pages/devices.mjs';

const LEAVE_QUESTION =
  'A sync is in progress. Leaving the Devices page may interrupt the sync. Are you sure you want to leave?';
const GONE = 'Device root does not exist. Is the device connected?';
const SLOW_TRACKS = 6;

// Ticks the choice (album or playlist) whose title is `title`.
const choose = async (app, title) => app.click(await syncChoice(app, title));
// Waits until the run has sent its first action: the view shows "i / n".
const midRun = (app) => runStarted(app, { timeout: 30000 });

// The sidebar's Library link: answers whether a question was asked (and
// what), accepting or dismissing it as told.
async function leaveForLibrary(app, answer) {
  await app.click({ text: 'Library' });
  if (answer === undefined) {
    await app.wait(async () => (await pathname(app)) === '/', { what: 'the Library page without a question' });
    return null;
  }
  const text = await app.alert.text();
  await (answer ? app.alert.accept() : app.alert.dismiss());
  return text;
}

// Starts the slow album's run on SLOWDAP from the Devices page and waits for
// its first action.
async function startSlowRun(app) {
  await app.click({ text: 'Devices' });
  await app.click(await savedPlayerButton(app, 'SLOWDAP', 'Sync'));
  await choose(app, 'Long Play');
  await app.click(await option(app, 'Transcode unsupported formats'));
  await app.click(await button(app, 'Preview Sync Plan'));
  await app.wait(async () => (await summary(app)).Transcode === String(SLOW_TRACKS), { what: 'the slow plan' });
  await app.click(await button(app, 'Start Sync'));
  await midRun(app);
}

journey('the devices page: refusals, re-entry, extras, guarded slow runs and no FFmpeg', { timeout: 360000 }, async (app, t) => {
  const music = path.join(app.root, 'Music');
  const fakedap = makePlayer(path.join(app.root, 'FAKEDAP'));
  const slowdap = makePlayer(path.join(app.root, 'SLOWDAP'));
  const olddap = makePlayer(path.join(app.root, 'OLDDAP'));
  await Promise.all([
    makeLibrary(music),
    makeTrack(path.join(music, 'Aria Lane', 'Blue Hour', '03 Noon.flac'), { title: 'Noon', artist: 'Aria Lane', album: 'Blue Hour', track: 3, frequency: 349 }),
    // Long enough that each transcode to mp3 takes a while.
    ...Array.from({ length: SLOW_TRACKS }, (_, i) =>
      makeTrack(path.join(music, 'Slow Lane', 'Long Play', `0${i + 1} Long ${i + 1}.flac`), {
        title: `Long ${i + 1}`, artist: 'Slow Lane', album: 'Long Play', track: i + 1, seconds: 600, frequency: 200 + 20 * i,
      })),
  ]);
  const seeded = await app.invoke([
    { cmd: 'add_music_folder', args: { path: music } },
    { cmd: 'scan_library' },
    { cmd: 'create_playlist', args: { name: 'Morning Mix' } },
    { cmd: 'get_recently_added', args: { limit: 50 } },
    { cmd: 'save_device_profile', args: { input: { name: 'SLOWDAP', root_path: slowdap, supported_formats: ['mp3'] } } },
    { cmd: 'save_device_profile', args: { input: { name: 'OLDDAP', root_path: olddap, supported_formats: ['mp3'] } } },
  ]);
  assert.ok(seeded.every((line) => 'ok' in line), JSON.stringify(seeded));
  const playlistId = seeded[2].ok.id ?? seeded[2].ok;
  const byTitle = Object.fromEntries(seeded[3].ok.map((track) => [track.title, track.id]));
  const filled = await app.invoke(
    ['Morning', 'Evening'].map((title) => ({ cmd: 'add_track_to_playlist', args: { playlistId, trackId: byTitle[title] } })),
  );
  assert.ok(filled.every((line) => 'ok' in line), JSON.stringify(filled));
  // OLDDAP's folder is not offered; the music folder is.
  await app.start({ hooks: { volumes: [fakedap, slowdap, music] } });
  await app.click({ text: 'Devices' });

  await t.test('a folder inside the library is refused; a player not offered is disconnected; removal asks first', async () => {
    // A player's status follows the volumes the page looks up after its list.
    await app.waitForValue(() => status(app, 'SLOWDAP'), 'Connected', { what: 'SLOWDAP connected' });
    await app.waitForValue(() => status(app, 'OLDDAP'), 'Disconnected', { what: 'OLDDAP disconnected' });
    assert.equal((await rowButtons(app, await savedPlayerRow(app, 'OLDDAP'))).join(), '');

    const musicRow = await volumeRow(app, 'Music');
    await app.click(await app.exec(`return arguments[0].querySelector('button')`, musicRow));
    await app.click(await button(app, 'Save Device Profile'));
    await app.waitForText('Failed to save device profile');
    // The text stays after "Cancel".
    await app.click(await button(app, 'Cancel'));
    await app.find('[aria-label="Saved devices"]');
    await app.waitForText('Failed to save device profile');

    await app.click(await app.exec(`return arguments[0].querySelector('button')`, await volumeRow(app, 'FAKEDAP')));
    // A notice shown for a few seconds: watched from before the click.
    const noticeShown = await app.watchForText('"FAKEDAP" saved as a DAP');
    await app.click(await button(app, 'Save Device Profile'));
    await noticeShown();
    await app.waitForValue(() => status(app, 'FAKEDAP'), 'Connected', { what: 'FAKEDAP connected' });
    await app.screenshot('01-connected-and-disconnected');

    await app.click('button[aria-label="Remove device profile OLDDAP"]');
    assert.equal(await app.alert.text(), 'Remove "OLDDAP" from your saved devices?');
    await app.alert.dismiss();
    await holds(async () => (await status(app, 'OLDDAP')) === 'Disconnected', { ms: 300, what: 'OLDDAP kept' });
    await app.click('button[aria-label="Remove device profile OLDDAP"]');
    await app.alert.text();
    await app.alert.accept();
    await app.wait(`return !document.querySelector('button[aria-label="Remove device profile OLDDAP"]')`, { what: 'OLDDAP removed' });
    const names = (await app.command('list_device_profiles')).value.map((p) => p.name).sort();
    assert.deepEqual(names, ['FAKEDAP', 'SLOWDAP']);
  });

  await t.test('an album with its cover and a playlist are synced, and found again on re-entry', async () => {
    await app.click(await savedPlayerButton(app, 'FAKEDAP', 'Sync'));
    await choose(app, 'Morning Mix');
    await choose(app, 'Blue Hour');
    await app.click(await button(app, 'Preview Sync Plan'));
    await app.wait(async () => (await summary(app)).Copy === '3', { what: 'the plan with three copies' });
    const cards = await summary(app);
    assert.equal(cards.Art, '1', JSON.stringify(cards));
    assert.equal(cards.Playlists, '1', JSON.stringify(cards));
    assert.ok('Transfer' in cards && !('Delete' in cards), JSON.stringify(cards));
    const labels = await actionLabels(app);
    assert.deepEqual([...new Set(labels)].sort(), ['COPY', 'COPY ART', 'CREATE PLAYLIST_M3U'], JSON.stringify(labels));

    await app.click(await button(app, 'Start Sync'));
    await app.waitForText('Sync complete', { timeout: 30000 });
    await app.waitForValue(() => percent(app), 100, { what: 'the bar at 100 %' });
    const files = filesUnder(fakedap);
    const album = path.join('Music', 'Aria Lane', 'Blue Hour');
    assert.equal(files.filter((f) => f.startsWith(album + path.sep) && f.endsWith('.flac')).length, 3, JSON.stringify(files));
    assert.ok(files.includes(path.join(album, 'cover.jpg')), JSON.stringify(files));
    assert.ok(files.includes(path.join('.velquin', 'manifest.json')), JSON.stringify(files));
    const lists = files.filter((f) => f.startsWith('Playlists' + path.sep) && f.endsWith('.m3u'));
    assert.equal(lists.length, 1, JSON.stringify(files));
    const m3u = fs.readFileSync(path.join(fakedap, lists[0]), 'utf8');
    assert.ok(m3u.includes('Morning') && m3u.includes('Evening'), m3u);
    await app.click(await button(app, 'Done'));

    await app.click(await savedPlayerButton(app, 'FAKEDAP', 'Sync'));
    await app.waitForText('3 tracks currently on device');
    // The manifest records the playlist's file as well as the album's tracks:
    // both are marked.
    await app.wait(async () => (await pills(app)).sort().join() === 'Blue Hour,Morning Mix', { what: 'the Synced pills of the album and the playlist' });
  });

  await t.test('an extra file under Music is planned for deletion, in red, and removed', async () => {
    const stray = path.join(fakedap, 'Music', 'stray.mp3');
    fs.writeFileSync(stray, 'not really audio');
    // Re-entry reset the choices: tick them again.
    await app.click(await button(app, 'Back to Devices', 'main'));
    await app.click(await savedPlayerButton(app, 'FAKEDAP', 'Sync'));
    await choose(app, 'Morning Mix');
    await choose(app, 'Blue Hour');
    await app.click(await option(app, 'Remove extra files'));
    await app.click(await button(app, 'Preview Sync Plan'));
    await app.waitForText('1 file(s) on the device will be deleted (not in your sync selection).');
    const cards = await summary(app);
    assert.equal(cards.Delete, '1', JSON.stringify(cards));
    assert.equal(cards.Copy, undefined, JSON.stringify(cards));
    await app.screenshot('02-plan-with-delete');
    const before = await app.rect();
    await app.resize(900, 600);
    await app.exec(`arguments[0].parentElement.scrollIntoView({ block: 'center' })`, await actionsList(app));
    await app.screenshot('03-plan-900x600');
    await app.resize(before.width, before.height);

    await app.click(await button(app, 'Start Sync'));
    await app.waitForText('Sync complete', { timeout: 30000 });
    assert.equal(fs.existsSync(stray), false, 'the extra file is gone');
    assert.equal(filesUnder(fakedap).filter((f) => f.endsWith('.flac')).length, 3);
    await app.screenshot('04-sync-complete');
    await app.click(await button(app, 'Done'));

    // Planned again with nothing changed: every action is a skip, and the
    // page says so instead of only dimming Start Sync.
    await app.click(await savedPlayerButton(app, 'FAKEDAP', 'Sync'));
    await choose(app, 'Blue Hour');
    await app.click(await button(app, 'Preview Sync Plan'));
    await app.waitForText('Everything on "FAKEDAP" is already up to date: there is nothing to sync.');
    assert.equal(await app.exec('return arguments[0].disabled', await button(app, 'Start Sync')), true);
    await app.screenshot('04b-plan-up-to-date');
    // The plan may have scrolled its top link under the title bar.
    const back = await button(app, 'Back to Selection', 'main');
    await app.exec(`arguments[0].scrollIntoView({ block: 'center' })`, back);
    await app.click(back);
    await app.click(await button(app, 'Back to Devices', 'main'));
  });

  await t.test('a slow run: leaving asks first, dismissed stays; cancelled below 100 %; then leaving asks nothing', async () => {
    await startSlowRun(app);
    await app.screenshot('05-progress-mid-run');
    assert.equal(await leaveForLibrary(app, false), LEAVE_QUESTION);
    assert.equal(await pathname(app), '/devices');
    await app.click(await button(app, 'Cancel'));
    await app.waitForText('Sync cancelled', { timeout: 30000 });
    assert.ok((await percent(app)) < 100);
    await app.waitForText('Cancelled');
    await app.screenshot('06-sync-cancelled');
    assert.equal(await leaveForLibrary(app), null);
  });

  await t.test('a slow run left for the Library goes on; once it ended, Devices shows its result and asks nothing', async () => {
    await startSlowRun(app);
    // Every run's events, as the page's own event module gets them.
    const listened = await app.evaluate(`import(${JSON.stringify((await import('./harness.mjs')).bridgeModule('event'))}).then((m) => {
      window.__syncEnds = [];
      return m.listen('sync-progress', (p) => { if (['DONE', 'ERROR'].includes(p.current_action) || p.status === 'cancelled') window.__syncEnds.push(p); });
    }).then(() => true)`);
    assert.equal(listened.value, true, JSON.stringify(listened));
    assert.equal(await leaveForLibrary(app, true), LEAVE_QUESTION);
    await app.wait(async () => (await pathname(app)) === '/', { what: 'the Library page' });
    // The player goes away: the run ends with an error while no page shows it.
    fs.rmSync(slowdap, { recursive: true, force: true });
    const [end] = await app.wait('return window.__syncEnds.length ? window.__syncEnds : null', { timeout: 60000, what: 'the run to end' });
    assert.equal(end.current_action, 'ERROR', JSON.stringify(end));
    await app.click({ text: 'Devices' });
    // The run ended while no page showed it: its result waits here.
    await app.waitForText('Sync failed');
    await app.click(await button(app, 'Done'));
    await app.find('[aria-label="Saved devices"]');
    assert.equal(await leaveForLibrary(app), null);
  });

  await t.test('the player removed mid-run ends it as failed, with the reason in both banners', async () => {
    makePlayer(slowdap);
    await startSlowRun(app);
    fs.rmSync(slowdap, { recursive: true, force: true });
    await app.waitForText('Sync failed', { timeout: 60000 });
    await app.waitForText('Failed');
    await app.waitForValue(() => runErrors(app), [GONE, GONE], {
      what: 'the reason in both banners',
    });
    await app.screenshot('07-sync-failed');
    await app.click(await button(app, 'Done'));
    assert.equal(await leaveForLibrary(app), null);
  });

  await t.test('the large library planned: 50,000 copies, only the rows in view drawn', async () => {
    await insertLargeLibrary(path.join(app.dataDir, 'library.db'));
    await app.click({ text: 'Devices' });
    await app.click(await savedPlayerButton(app, 'FAKEDAP', 'Sync'));
    await choose(app, 'Bulk Album');
    const preview = await button(app, 'Preview Sync Plan');
    const timed = await clickToFirst(app, preview, actionRows);
    app.measure('large_plan_click_to_first_row_ms', timed.first);
    app.measure('large_plan_longest_frame_gap_ms', timed.longestFrameGap);
    await recordSpeed('large_plan', {
      actions: LARGE_LIBRARY_TRACKS,
      click_to_first_row_ms: Math.round(timed.first * 10) / 10,
      longest_frame_gap_ms: Math.round(timed.longestFrameGap * 10) / 10,
      answer: timed.answer,
    });
    const cards = await summary(app);
    assert.equal(cards.Copy, String(LARGE_LIBRARY_TRACKS), JSON.stringify(cards));
    const drawn = await actionCount(app);
    assert.ok(drawn < 100, `rows drawn: ${drawn}`);
    await app.click(await button(app, 'Back'));
  });

  await t.test('started without FFmpeg: the warning, transcoding off, the pills still there', async () => {
    // A PATH of every program but ffmpeg.
    const noFfmpeg = path.join(app.root, '.no-ffmpeg-bin');
    fs.mkdirSync(noFfmpeg, { recursive: true });
    for (const folder of ['/usr/local/bin', '/usr/bin', '/bin']) {
      for (const name of fs.existsSync(folder) ? fs.readdirSync(folder) : []) {
        if (name.startsWith('ffmpeg') || fs.existsSync(path.join(noFfmpeg, name))) continue;
        fs.symlinkSync(path.join(folder, name), path.join(noFfmpeg, name));
      }
    }
    await app.restart({ hooks: { volumes: [fakedap] }, env: { PATH: `${app.dirs.bin}:${noFfmpeg}` } });
    await app.click({ text: 'Devices' });
    await app.click(await savedPlayerButton(app, 'FAKEDAP', 'Sync'));
    const warning = await ffmpegWarning(app);
    assert.equal(await app.exec('return arguments[0].disabled', await option(app, 'Transcode unsupported formats')), true);
    await app.wait(async () => (await pills(app)).sort().join() === 'Blue Hour,Morning Mix', { what: 'the Synced pills of the album and the playlist' });
    await app.exec(`arguments[0].scrollIntoView({ block: 'center' })`, warning);
    await app.screenshot('08-select-pills-no-ffmpeg');
  });
});
