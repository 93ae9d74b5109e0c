// A library kept over time, on one app start and one restart: a scan of
// folders that went away lists its errors and where the art cache is, folders
// are removed without a question and art added to an album shows after a
// rescan; albums without a year; a playlist made and opened from the sidebar
// and filled with the picker's recent tracks; two transfers, one failing,
// cleared together; a theme kept over a restart.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { journey } from './harness.mjs';
import { isRed, makeCover, makePlayer, makeTrack } from './fixtures.mjs';
import { button, clickInView, pathname, pictureColour, queries, spilledText } from './lookup.mjs';
import { sidebarPlaylist, transferEntries, transferQueue, transfers } from './pages/frame.mjs';
import { albumCard, back, cardLine as lineOf, counts, detailArt, detailLine, titleText } from './pages/library.mjs';
import { picker, pickerEntry } from './pages/playlists.mjs';
import { listedFolders, notices, scanErrors } from './pages/settings.mjs';
import { menuEntry, openTrackMenu } from './pages/tracks.mjs';

const GONE_FOLDERS = 12;

const noDialogOpen = async (app) => {
  try {
    await app.requireSession().alertText();
    return false;
  } catch (error) {
    return error.error === 'no such alert';
  }
};

// Whether the page's local storage files on disk hold `text` (stored as
// UTF-16, or UTF-8).
function webStorageHolds(app, text) {
  const folder = path.join(app.dataDir, 'webview', 'localstorage');
  const files = fs.existsSync(folder) ? fs.readdirSync(folder).map((name) => path.join(folder, name)) : [];
  return files.some((file) => {
    const bytes = fs.readFileSync(file);
    return bytes.includes(Buffer.from(text, 'utf16le')) || bytes.includes(text);
  });
}

journey('a library kept over time: scan errors, removed folders, a sidebar playlist, two transfers, a kept theme', { timeout: 300000 }, async (app, t) => {
  const music = path.join(app.root, 'Music');
  const player = makePlayer(path.join(app.root, 'Player'));
  const notes = path.join(music, 'Kai Moss', 'Field Notes');
  const glow = path.join(music, 'Lumen', 'Single', '01 Glow.flac');
  await Promise.all([
    // A minute and more, so the playlist's length reads in minutes.
    makeTrack(path.join(notes, '01 Rain.mp3'), { title: 'Rain', artist: 'Kai Moss', album: 'Field Notes', track: 1, seconds: 65, frequency: 300 }),
    makeTrack(path.join(notes, '02 Wind.mp3'), { title: 'Wind', artist: 'Kai Moss', album: 'Field Notes', track: 2, frequency: 350 }),
    makeTrack(glow, { title: 'Glow', artist: 'Lumen', album: 'Single', track: 1, year: 0, frequency: 400 }),
  ]);
  // Folders added once and gone since (a drive no longer plugged in): each is
  // an error line of the next scan.
  const gone = Array.from({ length: GONE_FOLDERS }, (_, i) => path.join(app.root, `Gone-${String(i + 1).padStart(2, '0')}`));
  for (const folder of gone) fs.mkdirSync(folder);
  const seeded = await app.invoke([
    { cmd: 'add_music_folder', args: { path: music } },
    ...gone.map((folder) => ({ cmd: 'add_music_folder', args: { path: folder } })),
    { cmd: 'save_device_profile', args: { input: { name: 'Pocket Player', root_path: player, supported_formats: ['flac', 'mp3'] } } },
  ]);
  assert.ok(seeded.every((line) => 'ok' in line), JSON.stringify(seeded));
  for (const folder of gone) fs.rmdirSync(folder);
  // The open dialog's answer: the music folder, added again after its removal.
  await app.start({ hooks: { dialog_answers: [music] } });

  await t.test('a scan of vanished folders lists ten errors and how many more, and where the art cache is', async () => {
    await app.click({ text: 'Settings' });
    await app.wait(async () => (await listedFolders(app)).length === GONE_FOLDERS + 1, { what: 'the thirteen folders' });
    await app.click(await button(app, 'Scan Library'));
    await app.waitForText('Scan complete: 3 found, 3 indexed, 0 skipped, 0 removed. Album art cached: 0.', { timeout: 30000 });
    const errors = await scanErrors(app);
    assert.equal(errors.head, `${GONE_FOLDERS} error(s):`);
    assert.equal(errors.lines.length, 11, JSON.stringify(errors.lines));
    for (const [i, line] of errors.lines.slice(0, 10).entries()) assert.ok(line.includes(gone[i]), `${line} names ${gone[i]}`);
    assert.equal(errors.lines[10], '...and 2 more');
    // No album has art: the banner says where the cache is and what it holds.
    // It comes after the scan's answer, from a question of its own.
    const location = await app.waitForValue(
      async () => (await notices(app)).find((t) => t.startsWith('Art cache location: ')) || null,
      /^Art cache location: (\/.+) \(0 cached files\)$/,
      { what: 'the art cache banner' },
    );
    assert.ok(location.includes(app.root), `the cache lies in the journey's folders: ${location}`);
    assert.deepEqual(await spilledText(app), []);
    await app.screenshot('01-settings-scan-errors');
  });

  await t.test('folders are removed without a question and keep their files; added art shows after a rescan', async () => {
    await app.click(`button[aria-label="Remove folder ${music}"]`);
    await app.wait(async () => !(await listedFolders(app)).includes(music), { what: 'the music folder gone from the list' });
    assert.ok(await noDialogOpen(app), 'no confirmation asked');
    assert.ok(fs.existsSync(glow) && fs.existsSync(path.join(notes, '01 Rain.mp3')), 'the files stay');
    await app.click(await button(app, 'Add Folder'));
    await app.wait(async () => (await listedFolders(app)).includes(music), { what: 'the music folder added again' });
    for (const folder of gone) {
      await app.click(`button[aria-label="Remove folder ${folder}"]`);
      await app.wait(async () => !(await listedFolders(app)).includes(folder), { what: `${folder} gone from the list` });
    }
    assert.deepEqual(await listedFolders(app), [music]);

    await makeCover(path.join(notes, 'cover.jpg'), { color: 'red' });
    // The scan waits for the database while another program writes to it:
    // meanwhile the button says so and cannot start a second scan.
    const lock = await app.holdWriteLock(2000);
    await app.click(await button(app, 'Scan Library'));
    const scanning = await button(app, 'Scanning...');
    assert.equal(await app.exec('return arguments[0].disabled', scanning), true);
    await lock.released;
    await app.waitForText('Scan complete: 3 found, 0 indexed, 3 skipped, 0 removed. Album art cached: 1.', { timeout: 30000 });
    // The cache's diagnosis follows the scan's answer: the button comes back
    // once both are in.
    await button(app, 'Scan Library');
    assert.equal(
      ((await scanErrors(app)) === null ? 0 : 1) + (await notices(app)).filter((t) => t.startsWith('Art cache')).length,
      0,
      'no error lines and no cache banner once art was cached',
    );
  });

  await t.test('albums without a year: the card and the album view read artist and tracks only', async () => {
    await app.click({ text: 'Library' });
    await app.wait(async () => (await counts(app)).Tracks === '3', { what: 'the three tracks counted' });
    // The counts and the albums are two questions: the cards may come later.
    const cardLine = async (name) => lineOf(app, await queries(app).queryRole('button', undefined, { within: { role: 'region', name: 'Albums' }, description: name }));
    await app.waitForValue(() => cardLine('Field Notes'), 'Kai Moss', { what: 'the line of Field Notes' });
    await app.waitForValue(() => cardLine('Single'), 'Lumen', { what: 'the line of Single' });
    await clickInView(app, await albumCard(app, 'Single'));
    await app.waitForValue(() => detailLine(app), 'Lumen · 1 tracks', { what: 'the one-track album line' });
    await back(app);
    await clickInView(app, await albumCard(app, 'Field Notes'));
    await app.waitForValue(() => detailLine(app), 'Kai Moss · 2 tracks', { what: 'the album line without a year' });
    assert.ok(isRed(await pictureColour(app, '02-album-art-after-rescan', () => detailArt(app))), 'the added cover shows');
    await back(app);
  });

  await t.test('a playlist made and opened from the sidebar, filled with the recent tracks of the picker', async () => {
    await app.click(await button(app, 'Create Playlist', 'aside'));
    await app.type('input[aria-label="Playlist name"]', 'Evening Walk');
    await app.click(await button(app, 'Create', '[role="dialog"]'));
    // Creating from the sidebar leads to the playlists page; the sidebar link
    // is followed from another page, as the open playlist is taken only when
    // the playlists page opens.
    await app.wait(async () => (await pathname(app)) === '/playlists', { what: 'the playlists page after the creation' });
    await app.click({ text: 'Library' });
    await app.wait(async () => (await pathname(app)) === '/', { what: 'the library page' });
    await app.click(await sidebarPlaylist(app, 'Evening Walk'));
    await app.waitForValue(() => titleText(app), 'Evening Walk', { what: 'the playlist opened from the sidebar' });
    await app.wait(async () => (await pathname(app)) === '/playlists', { what: 'the address without its query' });

    await app.click(await button(app, 'Add Tracks'));
    // Nothing typed: the picker lists the recently added tracks.
    const entry = (title) => pickerEntry(app, title);
    for (const title of ['Rain', 'Wind']) {
      await app.click(await entry(title));
      await app.wait(async () => (await app.exec('return arguments[0].textContent', await entry(title))).includes('Added'), {
        what: `${title} marked Added`,
      });
    }
    assert.equal(await app.exec(`return arguments[0].disabled`, await entry('Rain')), true, 'an added track cannot be chosen again');
    await queries(app).clickButton('Done', { within: await picker(app) });
    // 65 s + 2 s: whole minutes, rounded down.
    await app.waitForValue(() => detailLine(app), '2 tracks · 1 min', { what: 'the playlist line' });
  });

  await t.test('two transfers, one of a vanished file: its error in red, then both cleared at once', async () => {
    fs.renameSync(glow, `${glow}.away`);
    await app.click({ text: 'Library' });
    for (const title of ['Glow', 'Wind']) {
      await openTrackMenu(app, title);
      await app.click(await menuEntry(app, 'Send to device'));
      await app.click(await menuEntry(app, 'Pocket Player'));
      await app.wait(`return !document.querySelector('[role="menu"]')`, { what: 'the menu to close' });
    }
    await app.click(await app.find({ text: 'Transfers complete' }, { timeout: 30000 }));
    const shown = await app.wait(
      async () => {
        const entries = await transferEntries(app);
        return entries.length === 2 ? entries : null;
      },
      { what: 'the two entries' },
    );
    // Newest first: Wind was sent last.
    assert.deepEqual(
      shown.map(({ headline, title }) => [headline, title]),
      [
        ['1 sent', 'Wind'],
        ['0 sent, 1 failed', 'Glow'],
      ],
    );
    assert.equal(shown[0].status, 'Sent');
    assert.match(shown[1].status, /Glow\.flac/, 'the failed item says why');
    const [r, g, b] = shown[1].colour.match(/\d+/g).map(Number);
    assert.ok(r > 150 && g < 120 && b < 120, `the error reads in red: ${shown[1].colour}`);
    assert.deepEqual(await spilledText(app, await transferQueue(app)), []);
    await app.screenshot('03-panel-two-jobs');
    // At the window's smallest size the panel still lies inside the window.
    await app.resize(900, 600);
    const box = await app.exec(`const r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom, innerWidth, innerHeight]`, await transfers(app));
    assert.ok(box[0] >= 0 && box[1] >= 0 && box[2] <= box[4] && box[3] <= box[5], `the panel inside the window: ${box}`);
    assert.deepEqual(await spilledText(app, await transferQueue(app)), []);
    await app.screenshot('04-panel-900x600');
    await app.resize(1280, 800);

    await app.click('button[aria-label="Clear all"]');
    await app.wait(async () => (await transfers(app)) === null, { what: 'the panel to go with its entries' });
    fs.renameSync(`${glow}.away`, glow);
  });

  await t.test('a chosen theme is kept over a restart', async () => {
    await app.click({ text: 'Settings' });
    await app.click('button[aria-label="Switch to Ocean theme"]');
    await app.wait(`return document.documentElement.dataset.theme === 'ocean'`, { what: 'the Ocean theme' });
    // The driver ends the app at once, as a crash would: the restart waits
    // until the page's storage has written the choice to disk.
    await app.wait(() => webStorageHolds(app, 'ocean'), { what: 'the chosen theme written to disk' });
    await app.restart();
    await app.waitForValue(`return document.documentElement.dataset.theme`, 'ocean', { what: 'the Ocean theme after the restart' });
    await app.click({ text: 'Settings' });
    await app.wait(`return document.querySelector('button[aria-label="Switch to Ocean theme"]')?.getAttribute('aria-pressed') === 'true'`, {
      what: 'the Ocean card marked current',
    });
    await app.screenshot('05-settings-ocean-after-restart');
  });
});
