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
import { button, summary } from './lookup.mjs';

journey('the devices page: set-up with a preset, a sync, and the device content browser', async (app, t) => {
  const player = makePlayer(path.join(app.root, 'FAKEDAP'));
  await seedLibrary(app);
  // The player folder is offered as the one removable volume.
  await app.start({ hooks: { volumes: [player] } });
  await app.click({ text: 'Devices' });

  await t.test('with no saved player the page offers the folder and says the next step', async () => {
    await app.waitForText('No saved devices');
    await app.waitForText('Detect a removable volume above and select it as a DAP to create a device profile.');
    assert.equal(await app.text('[aria-label="Detected volumes"] .device-row-name'), 'FAKEDAP');
    await button(app, 'Select as DAP');
    await app.screenshot('01-empty-with-volume');
  });

  await t.test('the folder is set up as a player with a Walkman preset', async () => {
    await app.click(await button(app, 'Select as DAP'));
    await app.waitForText('Configure "FAKEDAP" as a Digital Audio Player');
    await app.click(await button(app, 'Choose Preset'));
    await app.type('input[aria-label="Search brand or model"]', 'WALKMAN');
    await app.wait(`return document.querySelectorAll('.preset-option').length === 4`, { what: 'four Walkman presets' });
    await app.click(
      await app.wait(
        `return [...document.querySelectorAll('.preset-option')].find((b) => b.querySelector('.preset-option-model')?.textContent === 'NW-A306 Walkman') || null`,
        { what: 'the NW-A306 preset' },
      ),
    );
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
    await app.wait(`return document.querySelector('[aria-label="Saved devices"] .device-status')?.textContent === 'Connected'`, {
      what: 'the saved player connected',
    });
    assert.equal(await app.text('[aria-label="Detected volumes"] .device-saved'), 'Saved');
    assert.equal(await app.text('[aria-label="Saved devices"] .device-preset-mark'), 'Preset');
    await button(app, 'Browse');
    await app.screenshot('04-saved-connected');
    const [profile] = (await app.command('list_device_profiles')).value;
    assert.equal(profile.preset_id, 'sony_nw_a306');
    assert.equal(profile.root_path, fs.realpathSync(player));
  });

  await t.test('an album is planned, previewed and synced to "Sync complete"', async () => {
    await app.click(await button(app, 'Sync'));
    await app.waitForText('Sync to FAKEDAP');
    await app.click(
      await app.wait(
        `return [...document.querySelectorAll('[aria-label="Albums"] label')].find((l) => l.querySelector('.sync-choice-title')?.textContent === 'Blue Hour') || null`,
        { what: 'the album Blue Hour to choose' },
      ),
    );
    await app.click(await button(app, 'Preview Sync Plan'));
    await app.wait(async () => (await summary(app)).Copy === '2', { what: 'the plan with two copies' });
    const cards = await summary(app);
    assert.equal(cards.Art, '1', JSON.stringify(cards));
    assert.ok(cards.Transfer && !('Delete' in cards), JSON.stringify(cards));
    const labels = await app.exec(`return [...document.querySelectorAll('.sync-action-label')].map((el) => el.textContent)`);
    assert.deepEqual([...labels].sort(), ['COPY', 'COPY', 'COPY ART'], JSON.stringify(labels));
    await app.screenshot('05-plan');

    // Every percent the bar shows on the way is recorded in the page.
    await app.exec(`
      window.__percents = [];
      new MutationObserver(() => {
        const shown = document.querySelector('.sync-progress-percent')?.textContent;
        if (shown && window.__percents.at(-1) !== shown) window.__percents.push(shown);
      }).observe(document.querySelector('main'), { subtree: true, childList: true, characterData: true });`);
    await app.click(await button(app, 'Start Sync'));
    await app.find('[role="progressbar"][aria-label="Sync progress"]');
    await app.waitForText('Sync complete', { timeout: 30000 });
    await app.wait(`return document.querySelector('.sync-progress-percent')?.textContent === '100%'`, { what: 'the bar at 100%' });
    assert.equal(
      await app.exec(`return document.querySelector('[aria-label="Sync progress"]').getAttribute('aria-valuenow')`),
      '100',
    );
    // The fill slides to its width; the picture waits until it is full.
    await app.wait(
      `const bar = document.querySelector('[aria-label="Sync progress"]');
       return Math.abs(bar.querySelector('.progress-bar-fill').getBoundingClientRect().width - bar.getBoundingClientRect().width) < 1`,
      { what: 'the bar drawn full' },
    );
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
      `return { rows: document.querySelectorAll('.device-track-row').length, page: document.querySelector('main')?.innerText.slice(0, 300) }`,
      (seen) => seen?.rows === 2,
      { what: 'two synced tracks' },
    );
    const groups = await app.exec(
      `return [...document.querySelectorAll('.device-group-header')].map((g) => [g.querySelector('.device-group-album')?.textContent, g.querySelector('.device-group-artist')?.textContent])`,
    );
    assert.deepEqual(groups, [['Blue Hour', 'Aria Lane']]);
    const titles = await app.exec(`return [...document.querySelectorAll('.device-track-row .device-row-title')].map((el) => el.textContent)`);
    assert.deepEqual([...titles].sort(), ['Evening', 'Morning']);
    // The group shows the album's cover from the library.
    await app.wait(`const img = document.querySelector('.device-group-header .device-group-art img'); return !!img && img.complete && img.naturalWidth > 0`, {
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
    await app.wait(`return document.querySelectorAll('.device-track-row').length === 1`, { what: 'one track left in the list' });
    assert.equal(fs.existsSync(path.join(player, morning)), false, 'the file is gone from the player');
    assert.ok(filesUnder(player).some((f) => f.endsWith('.flac') && f.includes('Evening')), 'the other track stays');
    await app.click('button[aria-label="Refresh"]');
    await app.wait(`return document.querySelectorAll('.device-track-row').length === 1`, { what: 'one track after a reload' });
  });
});
