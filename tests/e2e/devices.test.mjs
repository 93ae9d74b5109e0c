// The Devices page in the real window, on one app start, as a new user goes:
// a page with no saved player says what to do; a temporary folder offered as
// a detected volume is set up as a player with a preset; an album is planned,
// previewed and synced with its progress to "Sync complete"; the files are on
// the player; the device content browser groups them and deletes one track
// from the player.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { journey } from './harness.mjs';
import { filesUnder, makePlayer, seedLibrary } from './fixtures.mjs';
import { button, queries } from './lookup.mjs';
import { groupArtLoaded, groups, trackCount, trackTitles } from './pages/deviceBrowser.mjs';
import {
  actionLabels,
  barFull,
  preset,
  presetOptions,
  recordPercents,
  rowLines,
  savedPlayerRow,
  shownPercent,
  status,
  summary,
  syncChoice,
  volumeRow,
} from './pages/devices.mjs';

journey('the devices page: set-up with a preset, a sync, and the device content browser', async (app, t) => {
  const q = queries(app);
  const player = makePlayer(path.join(app.root, 'FAKEDAP'));
  await seedLibrary(app);
  // The player folder is offered as the one removable volume.
  await app.start({ hooks: { volumes: [player] } });
  await app.click({ text: 'Devices' });

  await t.test('with no saved player the page offers the folder and says the next step', async () => {
    await app.waitForText('No saved devices');
    await app.waitForText('Detect a removable volume above and select it as a DAP to create a device profile.');
    assert.equal((await rowLines(app, await q.byRole('listitem', undefined, { within: { role: 'list', name: 'Detected volumes' } })))[0], 'FAKEDAP');
    await button(app, 'Select as DAP');
    await app.screenshot('01-empty-with-volume');
  });

  await t.test('the folder is set up as a player with a Walkman preset', async () => {
    await app.click(await button(app, 'Select as DAP'));
    await app.waitForText('Configure "FAKEDAP" as a Digital Audio Player');
    await app.click(await button(app, 'Choose Preset'));
    await app.type('input[aria-label="Search brand or model"]', 'WALKMAN');
    await app.wait(async () => (await presetOptions(app)).length === 4, { what: 'four Walkman presets' });
    await app.click(await preset(app, 'NW-A306 Walkman'));
    await app.find('[aria-label="Selected preset"]');
    await app.screenshot('02-preset-picked');
    await app.click(await button(app, 'Apply Preset', 'body'));
    await app.wait(`return document.querySelector('input[aria-label="Folder template"]')?.value === 'Music/{artist}/{album}'`, {
      what: "the preset's folder template in the form",
    });
    assert.equal(await app.exec(`return document.querySelector('input[placeholder="My DAP"]').value`), 'FAKEDAP');
    await app.screenshot('03-setup-with-preset');
    // A notice shown for a few seconds: watched from before the click.
    const noticeShown = await app.watchForText('"FAKEDAP" saved as a DAP');
    await app.click(await button(app, 'Save Device Profile'));
    await noticeShown();
    await app.waitForValue(() => status(app, 'FAKEDAP'), 'Connected', { what: 'the saved player connected' });
    assert.ok((await rowLines(app, await volumeRow(app, 'FAKEDAP'))).includes('Saved'));
    assert.ok((await rowLines(app, await savedPlayerRow(app, 'FAKEDAP'))).includes('Preset'));
    await button(app, 'Browse');
    await app.screenshot('04-saved-connected');
    const [profile] = (await app.command('list_device_profiles')).value;
    assert.equal(profile.preset_id, 'sony_nw_a306');
    assert.equal(profile.root_path, fs.realpathSync(player));
  });

  await t.test('an album is planned, previewed and synced to "Sync complete"', async () => {
    await app.click(await button(app, 'Sync'));
    await app.waitForText('Sync to FAKEDAP');
    await app.click(await syncChoice(app, 'Blue Hour', { within: { role: 'list', name: 'Albums' } }));
    await app.click(await button(app, 'Preview Sync Plan'));
    await app.wait(async () => (await summary(app)).Copy === '2', { what: 'the plan with two copies' });
    const cards = await summary(app);
    assert.equal(cards.Art, '1', JSON.stringify(cards));
    assert.ok(cards.Transfer && !('Delete' in cards), JSON.stringify(cards));
    const labels = await actionLabels(app);
    assert.deepEqual([...labels].sort(), ['COPY', 'COPY', 'COPY ART'], JSON.stringify(labels));
    await app.screenshot('05-plan');

    // Every percent the bar shows on the way is recorded in the page.
    await recordPercents(app);
    await app.click(await button(app, 'Start Sync'));
    await app.find('[role="progressbar"][aria-label="Sync progress"]');
    await app.waitForText('Sync complete', { timeout: 30000 });
    await app.waitForValue(() => shownPercent(app), '100%', { what: 'the bar at 100%' });
    assert.equal(
      await app.exec(`return document.querySelector('[aria-label="Sync progress"]').getAttribute('aria-valuenow')`),
      '100',
    );
    // The fill slides to its width; the picture waits until it is full.
    await app.wait(() => barFull(app), { what: 'the bar drawn full' });
    const percents = await app.exec('return window.__percents');
    assert.equal(percents.at(-1), '100%', JSON.stringify(percents));
    await app.screenshot('06-sync-complete');

    const files = filesUnder(player);
    const album = path.join('Music', 'Aria Lane', 'Blue Hour');
    const tracks = files.filter((f) => f.startsWith(album + path.sep) && f.endsWith('.flac'));
    assert.equal(tracks.length, 2, JSON.stringify(files));
    assert.ok(files.includes(path.join(album, 'cover.jpg')), JSON.stringify(files));
    assert.ok(files.includes(path.join('.velquin', 'manifest.json')), JSON.stringify(files));
    for (const track of tracks) assert.ok(fs.statSync(path.join(player, track)).size > 1000, track);
    await app.click(await button(app, 'Done'));
  });

  await t.test('the browser shows the synced tracks grouped and deletes one from the player', async () => {
    await app.click(await button(app, 'Browse'));
    // What the page shows goes with a failure: once in many loaded runs this
    // wait ran out, and its count alone did not say why.
    await app.waitForValue(
      async () => ({ rows: await trackCount(app), page: await app.exec(`return document.querySelector('main')?.innerText.slice(0, 300)`) }),
      (seen) => seen?.rows === 2,
      { what: 'two synced tracks' },
    );
    assert.deepEqual(await groups(app), [['Blue Hour', 'Aria Lane']]);
    const titles = await trackTitles(app);
    assert.deepEqual([...titles].sort(), ['Evening', 'Morning']);
    // The group shows the album's cover from the library.
    await app.wait(() => groupArtLoaded(app), {
      what: "the album's cover in the group header",
    });
    await app.screenshot('07-device-content');

    const morning = filesUnder(player).find((f) => f.endsWith('.flac') && f.includes('Morning'));
    assert.ok(morning, JSON.stringify(filesUnder(player)));
    await app.click('button[aria-label="Delete Morning from device"]');
    await app.find('[role="alertdialog"]');
    await app.screenshot('08-delete-dialog');
    // A notice shown for a few seconds: watched from before the click.
    const noticeShown = await app.watchForText('Deleted "Morning"');
    await app.click(await button(app, 'Delete', '[role="alertdialog"]'));
    await noticeShown();
    await app.wait(async () => (await trackCount(app)) === 1, { what: 'one track left in the list' });
    assert.equal(fs.existsSync(path.join(player, morning)), false, 'the file is gone from the player');
    assert.ok(filesUnder(player).some((f) => f.endsWith('.flac') && f.includes('Evening')), 'the other track stays');
    await app.click('button[aria-label="Refresh"]');
    await app.wait(async () => (await trackCount(app)) === 1, { what: 'one track after a reload' });
  });
});
