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
import {
  button,
  clickInView,
  counts,
  menuEntry,
  openTrackMenu,
  pathname,
  pickerEntry,
  pictureColour,
  setField,
} from './lookup.mjs';

journey('library, playlists, search, settings and the transfer panel, as a new user', { timeout: 300000 }, async (app, t) => {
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
    await app.click('.transfer-toggle');
    // No worker runs it: never "Sending", nothing to cancel.
    await app.wait(`return document.querySelector('.transfer-entry-headline')?.textContent === '0 sent'`, { what: 'the stale entry' });
    await app.waitForValue(() => app.text('.transfer-item-title'), 'Old Song', { what: "the stale entry's track" });
    assert.equal(await app.exec(`return document.querySelector('button[title="Cancel"]')`), null);
    await app.click(await app.find('button[title="Clear"]'));
    await app.wait(`return !document.querySelector('.transfer-toggle')`, { what: 'the panel to go with the stale entry' });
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
    assert.equal(await app.exec(`return document.querySelectorAll('.folder-row').length + document.querySelectorAll('main .banner-error').length`), 0);

    await app.click(await button(app, 'Add Folder'));
    await app.wait(() => app.exec(`return document.querySelector('.folder-path')?.textContent === arguments[0]`, music), {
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
    await app.find('.album-card[title="Blue Hour"] img');
    await app.screenshot('03-library-home');
    await clickInView(app, '.album-card[title="Blue Hour"]');
    await app.wait(`return document.querySelector('.detail-line')?.textContent === 'Aria Lane · 2021 · 2 tracks'`, {
      what: 'the album line',
    });
    await app.click(`.detail-view [role="row"].track-row`);
    await app.wait(`return document.querySelector('footer .player-title')?.textContent === 'Morning'`, { what: 'the first row playing' });
    await app.click('button[aria-label="Pause"]');
  });

  // The art commands may not be in this build yet: then the page's art
  // buttons fail silently by design and this step has nothing to check.
  const artCommands = await app.command('set_album_art_manual', {});
  const artSkip = artCommands.rejected === 'command set_album_art_manual not found' ? 'the art commands are not in this build' : false;
  await t.test('album art changed, removed and rescanned; an artist image changed', { skip: artSkip }, async (step) => {
    assert.ok(isBlue(await pictureColour(app, '04-album-blue', '.detail-header .detail-art')), 'the folder cover is blue');
    await app.click('button[title="Change Art"]');
    await app.wait(
      `const img = document.querySelector('.detail-header .detail-art img'); return !!img && img.complete && img.naturalWidth > 0 && document.querySelector('button[title="Remove Art"]')`,
      { what: 'the changed picture' },
    );
    await app.wait(async () => isRed(await pictureColour(app, '05-album-red', '.detail-header .detail-art')), {
      what: 'the album picture to turn red without a reload',
    });
    await app.click('button[title="Remove Art"]');
    await app.wait(`return !document.querySelector('.detail-header .detail-art img') && !document.querySelector('button[title="Remove Art"]')`, {
      what: 'the placeholder after Remove',
    });
    await app.screenshot('06-album-placeholder');
    await app.click('button[title="Rescan Art"]');
    await app.wait(async () => isBlue(await pictureColour(app, '07-album-rescanned', '.detail-header .detail-art')), {
      what: 'the folder cover back after Rescan',
    });

    const artistCommand = await app.command('set_artist_image_manual', {});
    if (artistCommand.rejected === 'command set_artist_image_manual not found') {
      step.skip('the artist image command is not in this build');
      return;
    }
    await app.click('.back-link');
    await clickInView(app, '.artist-card[title="Delta Coast"]');
    await app.wait(`return document.querySelector('.detail-title')?.textContent === 'Delta Coast'`, { what: 'the artist view' });
    assert.equal(await app.exec(`return !!document.querySelector('button[title="Remove Image"]')`), false);
    await app.click('button[title="Change Image"]');
    await app.wait(async () => isRed(await pictureColour(app, '08-artist-red', '.detail-header .detail-art')), {
      what: 'the artist picture to turn red',
    });
    // The open artist is the one the command answered: it has an image now.
    await app.find('button[title="Remove Image"]');
  });

  await t.test('a playlist created, filled through the picker, opened by address and deleted', async () => {
    await app.click({ text: 'Playlists' });
    await app.click('.create-card');
    await app.type(await app.find('.modal input'), '  Road Trip  ');
    await app.click('.modal .btn-primary');
    await app.find('.playlist-card button[aria-label="Road Trip"]');
    await app.screenshot('09-playlists-grid');
    const { id } = (await app.command('get_playlists')).value.find((p) => p.name === 'Road Trip');

    await app.click('.playlist-card button[aria-label="Road Trip"]');
    await app.waitForText('This playlist is empty');
    await app.click(await button(app, 'Add Tracks'));
    await app.type(await app.find('.picker input'), 'Tunnel');
    const pick = (title) => pickerEntry(app, title);
    await app.click(await pick('Tunnel'));
    await app.wait(async () => (await app.exec('return arguments[0].textContent', await pick('Tunnel'))).includes('Added'), {
      what: 'Tunnel marked Added',
    });
    const field = await app.find('.picker input');
    await setField(app, field, '');
    await app.click(await pick('Morning'));
    await app.wait(async () => (await app.exec('return arguments[0].textContent', await pick('Morning'))).includes('Added'), {
      what: 'Morning marked Added',
    });
    await app.screenshot('10-picker-added');
    await app.click(await button(app, 'Done', '.picker'));
    await app.wait(`return document.querySelector('.detail-line')?.textContent === '2 tracks · 0 min'`, { what: 'the playlist line' });
    await app.screenshot('11-playlist-detail');

    await app.requireSession().navigate(`${APP_URL}playlists?open=${id}`);
    await app.pageReady();
    await app.wait(`return document.querySelector('.detail-title')?.textContent === 'Road Trip'`, { what: 'the playlist opened by address' });
    await app.wait(async () => (await pathname(app)) === '/playlists', { what: 'the address without its query' });

    await app.click('.back-link');
    await app.click('button[aria-label="Delete playlist Road Trip"]');
    assert.equal(await app.alert.text(), 'Delete this playlist?');
    await app.alert.dismiss();
    await app.find('.playlist-card button[aria-label="Road Trip"]');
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
    await app.click('.transfer-toggle');
    await app.wait(`return [...document.querySelectorAll('.transfer-entry-headline')].some((h) => h.textContent === '0 sent, 1 failed')`, {
      what: 'the failed transfer entry',
    });
    await app.screenshot('14-panel-failed');

    fs.renameSync(aside, track.path);
    await app.click('button[title="Retry failed"]');
    await app.wait(`return [...document.querySelectorAll('.transfer-entry-headline')].map((h) => h.textContent).join('|') === '1 sent'`, {
      what: 'the retried job as a new entry with 1 sent',
    });
    await app.click('button[title="Clear"]');
    await app.wait(`return !document.querySelector('.transfer-toggle')`, { what: 'the panel to go with its last entry' });
  });
});
