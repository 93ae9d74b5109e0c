// Smoke: the real window with the real back end and real files. A music
// folder picked through the dialog module is added and scanned through the
// command module, and the library page shows the folder's counts.
import assert from 'node:assert/strict';
import path from 'node:path';
import { APP_URL, bridgeModule, journey } from './harness.mjs';
import { LIBRARY, makeLibrary } from './fixtures.mjs';
import { counts } from './pages/library.mjs';

journey('a folder picked in the dialog, added and scanned, shows its counts on the library page', async (app) => {
  const music = path.join(app.root, 'Music');
  await makeLibrary(music);
  await app.start({ hooks: { dialog_answers: [music] } });
  assert.equal(await app.url(), APP_URL);
  await app.wait(async () => (await counts(app)).Tracks === '0', { what: 'the empty library counts' });
  await app.screenshot('01-empty-library');

  const picked = await app.evaluate(`import(${JSON.stringify(bridgeModule('dialog'))}).then((m) => m.open({ directory: true }))`);
  assert.deepEqual(picked, { value: music });
  const added = await app.command('add_music_folder', { path: picked.value });
  assert.ok('value' in added, JSON.stringify(added));
  const scan = await app.command('scan_library');
  assert.equal(scan.value?.files_indexed, LIBRARY.tracks, JSON.stringify(scan));
  assert.deepEqual(scan.value.errors, []);

  await app.refresh();
  await app.waitForValue('return location.pathname', '/', { what: 'the library address after the refresh' });
  const shown = await app.wait(async () => {
    const now = await counts(app);
    return now.Tracks === String(LIBRARY.tracks) ? now : null;
  }, { what: 'the scanned counts' });
  assert.deepEqual(shown, { Tracks: '4', Artists: '2', Albums: '2', Playlists: '0' });
  await app.waitForText('Blue Hour');
  await app.screenshot('02-scanned-library');
});
