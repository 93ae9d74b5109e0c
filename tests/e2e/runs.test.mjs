// Runs that outlive what the user does: the window closed during a
// transcoding sync (asked first; stay keeps it, leave ends it cleanly),
// SIGTERM during a sync, the Devices page left and opened again mid-run; a
// playlist created from the sidebar while the Playlists page is open; and a
// dialog opened over the transfer panel.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { journey } from './harness.mjs';
import { makePlayer, makeTrack } from './fixtures.mjs';
import { button, pathname, queries, setField } from './lookup.mjs';
import { midRun, savedPlayerButton, summary, syncChoice, syncOption as option } from './pages/devices.mjs';
import { dialog, hitsDialogBackdrop, transferToggle, transferToggleText, transfers } from './pages/frame.mjs';
import { playlistCard } from './pages/playlists.mjs';

const LEAVE_QUESTION =
  'A sync is in progress. Leaving the Devices page may interrupt the sync. Are you sure you want to leave?';
const SLOW_TRACKS = 6;
const PLAYERS = ['STAYDAP', 'LEAVEDAP', 'TERMDAP', 'AWAYDAP'];

// Ticks the choice whose title is `title`. Just after the window opens the
// view may still be settling into place, so the click is tried again until
// the box is ticked.
const choose = async (app, title) => {
  const choice = await syncChoice(app, title);
  await app.wait(
    async () => {
      await app.exec(`arguments[0].scrollIntoView({ block: 'center' })`, choice);
      await app.click(choice).catch(() => undefined);
      return app.exec(`return arguments[0].checked`, choice);
    },
    { what: `the choice ${title} ticked` },
  );
};

// Runs started so far: the next run's job id is one more.
let runsStarted = 0;

// Starts the slow album's transcoding run on `player`, waits for its first
// action and answers its job id.
async function startSlowRun(app, player) {
  await app.click({ text: 'Devices' });
  // The driver does not scroll the main region: the row is brought into view.
  const sync = await savedPlayerButton(app, player, 'Sync');
  await app.exec(`arguments[0].scrollIntoView({ block: 'center' })`, sync);
  await app.click(sync);
  await choose(app, 'Long Play');
  const transcode = await option(app, 'Transcode unsupported formats');
  await app.wait(() => app.exec('return !arguments[0].disabled', transcode), { what: 'the transcode option to be offered' });
  await app.exec(`arguments[0].closest('label').scrollIntoView({ block: 'center' })`, transcode);
  await app.click(await app.exec(`return arguments[0].closest('label')`, transcode));
  await app.wait(() => app.exec('return arguments[0].checked', transcode), { what: 'the transcode option ticked' });
  await app.click(await button(app, 'Preview Sync Plan'));
  await app.wait(async () => (await summary(app)).Transcode === String(SLOW_TRACKS), { what: 'the slow plan' });
  await app.click(await button(app, 'Start Sync'));
  runsStarted += 1;
  await midRun(app, { timeout: 30000 });
  return runsStarted;
}

// Every file under the player's Music folder is whole (no staged part left
// under any name) and the manifest records exactly those files.
function assertPlayerMatchesManifest(player) {
  const files = [];
  const walk = (folder) => {
    for (const entry of fs.existsSync(folder) ? fs.readdirSync(folder, { withFileTypes: true }) : []) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else files.push(full);
    }
  };
  walk(path.join(player, 'Music'));
  assert.deepEqual(files.filter((f) => /\.part$|\.vqstage/.test(f)), [], 'no partial file');
  const manifestFile = path.join(player, '.velquin', 'manifest.json');
  const recorded = fs.existsSync(manifestFile) ? Object.keys(JSON.parse(fs.readFileSync(manifestFile, 'utf8')).tracks) : [];
  assert.deepEqual([...recorded].sort(), [...files].sort(), 'the manifest records what is on the player');
  return files;
}

async function jobStatus(app, jobId) {
  const [answer] = await app.invoke([{ cmd: 'get_sync_job', args: { jobId } }]);
  return answer.ok?.job?.status;
}

journey('runs outlive the page: closing asks, every end stops runs cleanly, runs show again', { timeout: 480000 }, async (app, t) => {
  const music = path.join(app.root, 'Music');
  const players = Object.fromEntries(PLAYERS.map((name) => [name, makePlayer(path.join(app.root, name))]));
  await Promise.all(
    Array.from({ length: SLOW_TRACKS }, (_, i) =>
      makeTrack(path.join(music, 'Slow Lane', 'Long Play', `0${i + 1} Long ${i + 1}.flac`), {
        title: `Long ${i + 1}`, artist: 'Slow Lane', album: 'Long Play', track: i + 1, seconds: 600, frequency: 200 + 20 * i,
      }),
    ),
  );
  const seeded = await app.invoke([
    { cmd: 'add_music_folder', args: { path: music } },
    { cmd: 'scan_library' },
    ...PLAYERS.map((name) => ({
      cmd: 'save_device_profile',
      args: { input: { name, root_path: players[name], supported_formats: ['mp3'] } },
    })),
  ]);
  assert.ok(seeded.every((line) => 'ok' in line), JSON.stringify(seeded));
  const hooks = { volumes: Object.values(players) };
  await app.start({ hooks });

  await t.test('closing the window during a sync asks the guard question; staying lets it complete', async () => {
    const job = await startSlowRun(app, 'STAYDAP');
    app.closeWindow();
    assert.equal(await app.alert.text(), LEAVE_QUESTION);
    await app.alert.dismiss();
    assert.ok(app.appRunning(), 'the app goes on');
    await midRun(app);
    await app.screenshot('01-stayed-mid-run');
    await app.waitForText('Sync complete', { timeout: 240000 });
    await app.screenshot('02-stayed-sync-complete');
    assert.equal(await jobStatus(app, job), 'completed');
    assert.equal(assertPlayerMatchesManifest(players.STAYDAP).length, SLOW_TRACKS);
    await app.click(await button(app, 'Done'));
  });

  await t.test('closing again and leaving ends the app within 15 s; the run ends cancelled with a consistent player', async () => {
    const job = await startSlowRun(app, 'LEAVEDAP');
    await app.screenshot('03-before-leave');
    app.closeWindow();
    assert.equal(await app.alert.text(), LEAVE_QUESTION);
    await app.alert.accept();
    const took = await app.ended({ timeout: 15000, what: 'the app to end after leave' });
    app.measure('close_leave_to_exit_ms', took);
    assert.equal(await jobStatus(app, job), 'cancelled');
    const placed = assertPlayerMatchesManifest(players.LEAVEDAP);
    assert.ok(placed.length < SLOW_TRACKS, `placed ${placed.length}`);
  });

  await t.test('SIGTERM during a sync ends it the same way, without a question', async () => {
    await app.start({ hooks });
    const job = await startSlowRun(app, 'TERMDAP');
    await app.screenshot('04-before-sigterm');
    await app.signalApp('SIGTERM', { timeout: 15000 });
    assert.equal(await jobStatus(app, job), 'cancelled');
    assertPlayerMatchesManifest(players.TERMDAP);
  });

  await t.test('a close with no run closes at once', async () => {
    await app.start({ hooks });
    app.closeWindow();
    await app.ended({ timeout: 15000, what: 'the app to end at once' });
  });

  await t.test('Devices left mid-sync and opened again shows the progress, then the result', async () => {
    await app.start({ hooks });
    await startSlowRun(app, 'AWAYDAP');
    await app.click({ text: 'Library' });
    assert.equal(await app.alert.text(), LEAVE_QUESTION);
    await app.alert.accept();
    await app.wait(async () => (await pathname(app)) === '/', { what: 'the Library page' });
    await app.click({ text: 'Devices' });
    await app.waitForText('Syncing to AWAYDAP');
    await midRun(app);
    await app.screenshot('05-back-on-devices-mid-run');
    await app.click(await button(app, 'Cancel'));
    await app.waitForText('Sync cancelled', { timeout: 60000 });
    await app.screenshot('06-back-on-devices-result');
    await app.click(await button(app, 'Done'));
    await app.find('[aria-label="Saved devices"]');
  });

  await t.test('a playlist created from the sidebar shows on the open Playlists page and closes an open playlist', async () => {
    await app.click({ text: 'Playlists' });
    await app.wait(async () => (await pathname(app)) === '/playlists', { what: 'the Playlists page' });
    const create = async (name) => {
      await app.click(await button(app, 'Create Playlist', 'aside'));
      const field = await app.find('input[placeholder="My awesome playlist..."]');
      await setField(app, field, name);
      await app.click(await button(app, 'Create', '[role="dialog"]'));
    };
    await create('Road Trip');
    await playlistCard(app, 'Road Trip');
    await app.screenshot('07-sidebar-create-on-playlists');
    await app.click(await playlistCard(app, 'Road Trip'));
    await queries(app).byRole('heading', 'Road Trip', { level: 1, within: { role: 'main' } });
    await create('Night Drive');
    await playlistCard(app, 'Night Drive');
    assert.equal(await queries(app).queryRole('button', 'Back to Playlists'), null, 'the open playlist closed');
  });

  await t.test('a dialog over the transfer panel covers it, and the panel covers no content', async () => {
    const sent = await app.command('create_transfer_job', { deviceId: 1, trackIds: [1] });
    assert.ok(sent.value?.id, JSON.stringify(sent));
    await app.wait(async () => (await transferToggleText(app))?.includes('Transfer complete'), {
      timeout: 120000,
      what: 'the transfer to end',
    });
    await app.click({ text: 'Missing Art' });
    await app.waitForText('Missing Artwork');
    const [panel, main] = await app.exec(
      `return [arguments[0], document.querySelector('main')].map((e) => e.getBoundingClientRect().toJSON())`,
      await transfers(app),
    );
    assert.ok(panel.top >= main.bottom - 0.5, `panel ${JSON.stringify(panel)} below main ${JSON.stringify(main)}`);
    await app.screenshot('08-panel-docked');
    await app.click(await button(app, 'Fix All Missing Art'));
    await dialog(app);
    await app.settled();
    assert.equal(await hitsDialogBackdrop(app, await transferToggle(app)), true, "the dialog's backdrop lies over the panel");
    await app.screenshot('09-dialog-over-panel');
  });
});
