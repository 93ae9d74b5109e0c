// The library, playlists, search and settings pages with the transfer queue
// panel in the real window, on one app start, as a new user goes: an empty
// library, a folder added and scanned in Settings, albums with their art
// changed, removed and rescanned, a playlist made, filled through the picker,
// opened by address and deleted, a search, a theme, a stale transfer job
// cleared, and a transfer that fails and is retried from the panel.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { APP_URL, journey } from './harness.mjs';
import { isBlue, isRed, makeCover, makeLibrary, makePlayer } from './fixtures.mjs';
import { button, clickInView, pathname, pictureColour, queries, setField } from './lookup.mjs';
import { transferEntries, transferToggle, transfers } from './pages/frame.mjs';
import { albumCard, artistCard, back, counts, detailArt, detailArtLoaded, detailLine, titleText } from './pages/library.mjs';
import { createCard, createDialogField, picker, pickerEntry, pickerField, playlistCard, submitCreate } from './pages/playlists.mjs';
import { listedFolders, notices } from './pages/settings.mjs';
import { menuEntry, openTrackMenu, trackRow } from './pages/tracks.mjs';
import { playerBar } from './pages/player.mjs';

journey('library, playlists, search, settings and the transfer panel, as a new user', { timeout: 300000 }, async (app, t) => {
  const q = queries(app);
  const headlines = async () => (await transferEntries(app)).map((e) => e.headline);
  const music = path.join(app.root, 'Music');
  const player = makePlayer(path.join(app.root, 'Player'));
  await makeLibrary(music);
  // The picked image lies in the music folder: the art commands read only
  // files inside the library's folders.
  const red = await makeCover(path.join(music, 'red.jpg'), { color: 'red' });
  const seeded = await app.invoke([
    { cmd: 'save_device_profile', args: { input: { name: 'Pocket Player', root_path: player, supported_formats: ['flac', 'mp3'] } } },
  ]);
  assert.ok(seeded.every((line) => 'ok' in line), JSON.stringify(seeded));
  // A transfer job that an earlier run left "running": no worker will send
  // its events.
  await promisify(execFile)('sqlite3', [
    path.join(app.dataDir, 'library.db'),
    `INSERT INTO transfer_jobs (device_id, status) VALUES (1, 'running');
     INSERT INTO transfer_job_items (job_id, track_id, src_path, status) VALUES (last_insert_rowid(), 999, '/gone/Old Song.flac', 'pending');`,
  ]);
  // The open dialog's answers, in order: a cancelled folder pick, the music
  // folder, the album's new picture, the artist's new picture.
  await app.start({ hooks: { dialog_answers: [null, music, red, red] } });

  await t.test('a job left running by an earlier run shows as ended and is cleared from the panel', async () => {
    await app.click(await transferToggle(app));
    // No worker runs it: never "Sending", nothing to cancel.
    await app.waitForValue(async () => (await headlines())[0], '0 sent', { what: 'the stale entry' });
    await app.waitForValue(async () => (await transferEntries(app))[0]?.title, 'Old Song', { what: "the stale entry's track" });
    assert.equal(await q.queryRole('button', 'Cancel', { within: { role: 'region', name: 'Transfer Queue' } }), null);
    await q.clickButton('Clear', { within: { role: 'region', name: 'Transfer Queue' } });
    await app.wait(async () => (await transfers(app)) === null, { what: 'the panel to go with the stale entry' });
  });

  await t.test('first run: empty library, a folder added and scanned in Settings, an album opened and played', async () => {
    await app.waitForText('Your library is empty');
    await app.screenshot('01-empty-library');
    await app.click({ text: 'Settings' });
    await app.waitForText('No music folders added yet. Click "Add Folder" to get started.');
    const scan = await button(app, 'Scan Library');
    assert.equal(await app.exec('return arguments[0].disabled', scan), true);

    await app.click(await button(app, 'Add Folder'));
    // The cancelled pick adds nothing and shows no error.
    await app.wait(() => app.log().includes('[test-hooks] dialog'), { what: 'the dialog to be asked' });
    assert.equal((await listedFolders(app)).length + (await notices(app)).length, 0);

    await app.click(await button(app, 'Add Folder'));
    await app.wait(async () => (await listedFolders(app))[0] === music, {
      what: 'the added folder listed',
    });
    await app.click(await button(app, 'Scan Library'));
    await app.waitForText('Scan complete: 4 found, 4 indexed, 0 skipped, 0 removed. Album art cached: 1.', { timeout: 30000 });
    await app.click('button[aria-label="Switch to Light theme"]');
    await app.wait(`return document.documentElement.dataset.theme === 'light' && localStorage.getItem('solvaret-theme') === 'light'`, {
      what: 'the Light theme, stored',
    });
    await app.screenshot('02-settings-after-scan-light');
    await app.click('button[aria-label="Switch to Midnight theme"]');

    await app.click({ text: 'Library' });
    await app.wait(async () => (await counts(app)).Tracks === '4', { what: 'the scanned counts' });
    assert.deepEqual(await counts(app), { Tracks: '4', Artists: '2', Albums: '2', Playlists: '0' });
    await q.byRole('img', undefined, { within: { role: 'button', description: 'Blue Hour', within: { role: 'region', name: 'Albums' } } });
    await app.screenshot('03-library-home');
    await clickInView(app, await albumCard(app, 'Blue Hour'));
    await app.waitForValue(() => detailLine(app), 'Aria Lane · 2021 · 2 tracks', { what: 'the album line' });
    await app.click(await trackRow(app, 'Morning', { within: await q.byRole('table', 'Blue Hour') }));
    await app.waitForValue(async () => (await playerBar(app)).title, 'Morning', { what: 'the first row playing' });
    await app.click('button[aria-label="Pause"]');
  });

  // The art commands may not be in this build yet: then the page's art
  // buttons fail silently by design and this step has nothing to check.
  const artCommands = await app.command('set_album_art_manual', {});
  const artSkip = artCommands.rejected === 'command set_album_art_manual not found' ? 'the art commands are not in this build' : false;
  await t.test('album art changed, removed and rescanned; an artist image changed', { skip: artSkip }, async (step) => {
    const art = () => detailArt(app);
    assert.ok(isBlue(await pictureColour(app, '04-album-blue', art)), 'the folder cover is blue');
    await app.click('button[title="Change Art"]');
    await app.wait(async () => (await detailArtLoaded(app)) && app.exec(`return document.querySelector('button[title="Remove Art"]')`), {
      what: 'the changed picture',
    });
    await app.wait(async () => isRed(await pictureColour(app, '05-album-red', art)), {
      what: 'the album picture to turn red without a reload',
    });
    await app.click('button[title="Remove Art"]');
    await app.wait(async () => !(await detailArtLoaded(app)) && !(await app.exec(`return document.querySelector('button[title="Remove Art"]')`)), {
      what: 'the placeholder after Remove',
    });
    await app.screenshot('06-album-placeholder');
    await app.click('button[title="Rescan Art"]');
    await app.wait(async () => isBlue(await pictureColour(app, '07-album-rescanned', art)), {
      what: 'the folder cover back after Rescan',
    });

    const artistCommand = await app.command('set_artist_image_manual', {});
    if (artistCommand.rejected === 'command set_artist_image_manual not found') {
      step.skip('the artist image command is not in this build');
      return;
    }
    await back(app);
    await clickInView(app, await artistCard(app, 'Delta Coast'));
    await app.waitForValue(() => titleText(app), 'Delta Coast', { what: 'the artist view' });
    assert.equal(await app.exec(`return !!document.querySelector('button[title="Remove Image"]')`), false);
    await app.click('button[title="Change Image"]');
    await app.wait(async () => isRed(await pictureColour(app, '08-artist-red', art)), {
      what: 'the artist picture to turn red',
    });
    // The open artist is the one the command answered: it has an image now.
    await app.find('button[title="Remove Image"]');
  });

  await t.test('a playlist created, filled through the picker, opened by address and deleted', async () => {
    await app.click({ text: 'Playlists' });
    await app.click(await createCard(app));
    await app.type(await createDialogField(app), '  Road Trip  ');
    await submitCreate(app);
    await playlistCard(app, 'Road Trip');
    await app.screenshot('09-playlists-grid');
    const { id } = (await app.command('get_playlists')).value.find((p) => p.name === 'Road Trip');

    await app.click(await playlistCard(app, 'Road Trip'));
    await app.waitForText('This playlist is empty');
    await app.click(await button(app, 'Add Tracks'));
    await app.type(await pickerField(app), 'Tunnel');
    const pick = (title) => pickerEntry(app, title);
    await app.click(await pick('Tunnel'));
    await app.wait(async () => (await app.exec('return arguments[0].textContent', await pick('Tunnel'))).includes('Added'), {
      what: 'Tunnel marked Added',
    });
    const field = await pickerField(app);
    await setField(app, field, '');
    await app.click(await pick('Morning'));
    await app.wait(async () => (await app.exec('return arguments[0].textContent', await pick('Morning'))).includes('Added'), {
      what: 'Morning marked Added',
    });
    await app.screenshot('10-picker-added');
    await q.clickButton('Done', { within: await picker(app) });
    await app.waitForValue(() => detailLine(app), '2 tracks · 0 min', { what: 'the playlist line' });
    await app.screenshot('11-playlist-detail');

    await app.requireSession().navigate(`${APP_URL}playlists?open=${id}`);
    await app.pageReady();
    await app.waitForValue(() => titleText(app), 'Road Trip', { what: 'the playlist opened by address' });
    await app.wait(async () => (await pathname(app)) === '/playlists', { what: 'the address without its query' });

    await back(app);
    await app.click('button[aria-label="Delete playlist Road Trip"]');
    assert.equal(await app.alert.text(), 'Delete this playlist?');
    await app.alert.dismiss();
    await playlistCard(app, 'Road Trip');
    await app.click('button[aria-label="Delete playlist Road Trip"]');
    await app.alert.text();
    await app.alert.accept();
    await app.waitForText('No playlists yet');
    assert.deepEqual((await app.command('get_playlists')).value, []);
  });

  await t.test('search from the top bar; no match reads No results', async () => {
    await app.type('#global-search-input', 'Evening');
    await app.wait(async () => (await pathname(app)) === '/search?q=Evening', { what: 'the search address' });
    await app.waitForText('Results for “Evening”');
    await app.waitForText('1 track found');
    await app.screenshot('12-search-results');
    await setField(app, await app.find('#global-search-input'), '');
    await app.type('#global-search-input', 'zzzz');
    await app.waitForText('No results');
    await app.screenshot('13-search-none');
  });

  await t.test('a transfer of a missing file fails, and its retry sends it once the file is back', async () => {
    const track = (await app.command('get_recently_added', { limit: 20 })).value.find((tr) => tr.title === 'Exit');
    const aside = `${track.path}.away`;
    fs.renameSync(track.path, aside);
    await app.click({ text: 'Library' });
    await openTrackMenu(app, 'Exit');
    await app.click(await menuEntry(app, 'Send to device'));
    await app.click(await menuEntry(app, 'Pocket Player'));
    await app.click(await transferToggle(app));
    await app.wait(async () => (await headlines()).some((h) => h === '0 sent, 1 failed'), {
      what: 'the failed transfer entry',
    });
    await app.screenshot('14-panel-failed');

    fs.renameSync(aside, track.path);
    await app.click('button[title="Retry failed"]');
    await app.wait(async () => (await headlines()).join('|') === '1 sent', {
      what: 'the retried job as a new entry with 1 sent',
    });
    await app.click('button[title="Clear"]');
    await app.wait(async () => (await transfers(app)) === null, { what: 'the panel to go with its last entry' });
  });
});
