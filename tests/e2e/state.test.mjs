// The window while the database is busy, and what outlives a restart: the
// window answers while a command waits for the database's write lock, a sync
// run's cancel overtakes a command queued behind the run, web storage
// persists (also a change made just before the app ends), audio plays
// without a gesture, and replaced art is never served from a stale cache.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { bridgeModule, journey } from './harness.mjs';
import { averageColour, makeCover, makePlayer, makeTrack, seedLibrary } from './fixtures.mjs';

// Times `count` scripts run in the page one after another; answers the
// slowest, in milliseconds.
async function slowestExec(app, count) {
  let slowest = 0;
  for (let i = 0; i < count; i += 1) {
    const begin = performance.now();
    await app.exec('return document.readyState');
    slowest = Math.max(slowest, performance.now() - begin);
  }
  return slowest;
}

journey('the window answers while commands wait for the database; a cancel overtakes them', async (app) => {
  // One minute of audio per track, so that each transcode of the sync run
  // takes a while.
  const music = path.join(app.root, 'Music');
  const album = path.join(music, 'Long Player', 'Hours');
  const first = await makeTrack(path.join(album, '01.flac'), { title: 'Hour', artist: 'Long Player', album: 'Hours', seconds: 60 });
  for (let i = 2; i <= 24; i += 1) fs.copyFileSync(first, path.join(album, `${String(i).padStart(2, '0')}.flac`));
  const player = makePlayer(path.join(app.root, 'Player'));
  const seeded = await app.invoke([
    { cmd: 'add_music_folder', args: { path: music } },
    { cmd: 'scan_library' },
    { cmd: 'save_device_profile', args: { input: { name: 'Player', root_path: player, supported_formats: ['mp3'] } } },
    { cmd: 'get_album_list' },
  ]);
  assert.ok(seeded.every((line) => 'ok' in line), JSON.stringify(seeded));
  await app.start();
  const command = JSON.stringify(bridgeModule('command'));

  // sqlite3 holds the write lock for 3 s, under the 5-s busy timeout.
  const lock = await app.holdWriteLock(3000);
  await app.exec(`
    window.__created = null;
    import(${command}).then((m) => m.invoke('create_playlist', { name: 'Waited' })).then(
      (value) => { window.__created = { value, at: performance.now() + performance.timeOrigin }; },
      (rejected) => { window.__created = { rejected }; });`);
  const slowest = await slowestExec(app, 10);
  app.measure('exec_during_write_lock_max_ms', slowest);
  // The figure goes to timings.json; the check is that no answer waited for
  // the lock (held 3 s), with room for a loaded machine's scheduling.
  assert.ok(slowest < 1000, `a script took ${Math.round(slowest)} ms to answer while a command waited`);
  assert.equal(await app.exec('return window.__created'), null, 'create_playlist answered while the lock was held');
  const releasedAt = await lock.released;
  const created = await app.wait('return window.__created', { what: 'create_playlist to answer' });
  assert.equal(created.value?.name, 'Waited', JSON.stringify(created));
  assert.ok(created.at >= releasedAt + performance.timeOrigin - 50, 'create_playlist answered before the lock was let go');

  // A sync run holds the database for its whole run; a command sent after it
  // waits, a cancel sent after that answers first.
  const device = seeded[2].ok;
  const albumId = seeded[3].ok[0].id;
  const input = {
    device_id: device.id,
    album_ids: [albumId],
    options: { delete_extras: false, transcode_if_needed: true, include_album_art: false },
  };
  const run = await app.evaluate(`(async () => {
      window.__race = null;
      const [command, event] = await Promise.all([import(${command}), import(${JSON.stringify(bridgeModule('event'))})]);
      const plan = await command.invoke('build_sync_plan', { input: ${JSON.stringify(input)} });
      const order = [];
      let started = false;
      const stop = await event.listen('sync-progress', (progress) => {
        if (started) return;
        started = true;
        const stats = command.invoke('get_library_stats').then(() => order.push('get_library_stats'));
        const cancel = command.invoke('cancel_sync_job', { jobId: progress.job_id }).then(() => order.push('cancel_sync_job'));
        Promise.all([stats, cancel]).then(
          () => { stop(); window.__race = { order }; },
          (error) => { window.__race = { rejected: String(error) }; });
      });
      return command.invoke('run_sync_plan', { plan });
    })()`);
  assert.equal(run.value?.status, 'pending', JSON.stringify(run));
  app.measure('exec_during_sync_run_max_ms', await slowestExec(app, 10));
  const race = await app.wait('return window.__race', { timeout: 60000, what: 'the cancel and the waiting command to answer' });
  assert.deepEqual(race, { order: ['cancel_sync_job', 'get_library_stats'] });
});

journey('web storage survives a restart; audio plays without a gesture; replaced art shows anew', async (app) => {
  const { music, albums } = await seedLibrary(app);
  const album = albums.find((a) => a.name === 'Blue Hour');
  await app.start();
  await app.exec(`localStorage.setItem('e2e-kept', 'across restarts')`);

  const port = (await app.command('get_audio_server_port')).value;
  const track = path.join(music, 'Aria Lane', 'Blue Hour', '01 Morning.flac');
  const played = await app.evaluate(`(async () => {
      const audio = new Audio(${JSON.stringify(`http://127.0.0.1:${port}/${encodeURIComponent(track)}`)});
      await audio.play();
      await new Promise((resolve) => { const tick = () => (audio.currentTime > 0 ? resolve() : setTimeout(tick, 20)); tick(); });
      audio.pause();
      return { paused: audio.paused, advanced: audio.currentTime > 0 };
    })()`);
  assert.deepEqual(played, { value: { paused: true, advanced: true } });

  // The same art address before and after its cache file is replaced.
  const artUrl = `http://127.0.0.1:${port}/art/${album.id}_300.jpg`;
  const showArt = async (id) => {
    await app.exec(
      `const img = document.createElement('img');
       img.id = arguments[0];
       img.src = arguments[1];
       img.style.cssText = 'position:fixed;top:0;left:0;width:150px;height:150px;z-index:99999';
       document.querySelectorAll('img[data-e2e]').forEach((old) => old.remove());
       img.dataset.e2e = '1';
       document.body.append(img);`,
      id,
      artUrl,
    );
    await app.wait(`const img = document.getElementById(${JSON.stringify(id)}); return img.complete && img.naturalWidth > 0`, {
      what: `the art image ${id} to load`,
    });
    await app.painted();
    return averageColour(await app.screenshot(`art-${id}`, `#${id}`));
  };
  const [r1, g1, b1] = await showArt('before');
  assert.ok(b1 > 150 && r1 < 80 && g1 < 80, `the first cover is blue: ${[r1, g1, b1]}`);
  await makeCover(path.join(app.dataDir, 'art_cache', `${album.id}_300.jpg`), { color: 'red' });
  const [r2, g2, b2] = await showArt('after');
  assert.ok(r2 > 150 && g2 < 80 && b2 < 80, `the replaced cover is red: ${[r2, g2, b2]}`);

  await app.restart();
  await app.waitForValue(`return localStorage.getItem('e2e-kept')`, 'across restarts', { what: 'the stored value after the restart' });
});

// WebKit writes web storage out a moment after a change; ending the app at
// once must not lose it, whether the window is closed (a restart) or the app
// gets SIGTERM, as at logout.
journey('a theme switched just before the app ends is kept', async (app) => {
  await app.start();
  for (const [label, end] of [
    ['Ocean', () => app.restart()],
    ['Sunset', () => app.signalApp('SIGTERM').then(() => app.start())],
  ]) {
    await app.click({ text: 'Settings' });
    await app.click(`button[aria-label="Switch to ${label} theme"]`);
    await end();
    await app.waitForValue(`return document.documentElement.dataset.theme`, label.toLowerCase(), { what: `the ${label} theme after the app ended` });
  }
});
