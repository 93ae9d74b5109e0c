// The page's frame in the real window: sidebar, top bar and routes; a
// playlist created from the sidebar; the route kept across a refresh; events
// still reaching a subscriber; the update banner against a fake release
// service; the search shortcut; and every theme at the window's usual and
// smallest sizes, with nothing overflowing.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { APP_URL, bridgeModule, holds, journey } from './harness.mjs';
import { startReleaseServer } from './release-server.mjs';
import { makeLibrary, makeTrack } from './fixtures.mjs';
import { pathname, queries } from './lookup.mjs';
import { FRAME_PARTS, sidebarCreate, sidebarHeader, sidebarPlaylistNames, updateBanner, updateNotes } from './pages/frame.mjs';
import { createDialogField, submitCreate } from './pages/playlists.mjs';

const LINKS = ['Library', 'Missing Art', 'Playlists', 'Devices', 'Settings'];
const THEMES = ['midnight', 'ocean', 'sunset', 'light'];

// Sends one key chord through the driver, as the user would press it.
async function pressChord(app, modifier, key) {
  const keys = { Control: '\uE009', Meta: '\uE03D' };
  await app.requireSession().request('POST', '/actions', {
    actions: [
      {
        type: 'key',
        id: 'keyboard',
        actions: [
          { type: 'keyDown', value: keys[modifier] },
          { type: 'keyDown', value: key },
          { type: 'keyUp', value: key },
          { type: 'keyUp', value: keys[modifier] },
        ],
      },
    ],
  });
  await app.requireSession().request('DELETE', '/actions');
}

// Whether anything of the document spills out of the window.
const overflow = (app) =>
  app.exec(`
    const doc = document.documentElement;
    const spill = [];
    if (doc.scrollWidth > innerWidth || doc.scrollHeight > innerHeight) spill.push('document');
    for (const [name, selector] of arguments[0]) {
      for (const el of document.querySelectorAll(selector)) {
        const r = el.getBoundingClientRect();
        if (r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5 || r.left < -0.5) spill.push(name);
      }
    }
    return spill;`, FRAME_PARTS);

journey('the frame: links, search field, a created playlist, a kept route, a delivered event', async (app) => {
  const music = path.join(app.root, 'Music');
  const player = path.join(app.root, 'Player');
  fs.mkdirSync(player);
  await makeLibrary(music);
  const seeded = await app.invoke([
    { cmd: 'add_music_folder', args: { path: music } },
    { cmd: 'scan_library' },
    { cmd: 'save_device_profile', args: { input: { name: 'Player', root_path: player, supported_formats: ['flac', 'mp3'] } } },
  ]);
  assert.ok(seeded.every((line) => 'ok' in line), JSON.stringify(seeded));
  await app.start();

  const frame = await app.wait(
    async () => {
      const header = await sidebarHeader(app);
      if (!header) return null;
      return {
        ...header,
        links: await app.exec(`return [...document.querySelectorAll('nav[aria-label="Main navigation"] a')].map((a) => a.textContent)`),
        placeholder: await app.exec(`return document.getElementById('global-search-input')?.placeholder`),
      };
    },
    { what: 'the frame with its logo loaded' },
  );
  assert.deepEqual(frame, {
    alt: 'Solvaret',
    title: 'Solvaret',
    links: LINKS,
    placeholder: 'Search tracks, artists, albums...',
  });
  await app.screenshot('01-frame');

  await sidebarCreate(app);
  const name = await createDialogField(app);
  await app.wait(() => app.exec('return document.activeElement === arguments[0]', name), {
    what: 'the dialog field to take the focus',
  });
  await app.type(name, '  Road Trip  ');
  await app.screenshot('02-create-dialog');
  await submitCreate(app);
  await app.wait(async () => (await sidebarPlaylistNames(app)).some((text) => text === 'Road Trip'), {
    what: 'the new playlist in the sidebar',
  });
  await app.wait(async () => (await pathname(app)) === '/playlists', { what: 'the playlists route' });
  const playlists = (await app.command('get_playlists')).value;
  assert.deepEqual(playlists.map((p) => p.name), ['Road Trip']);

  await app.click({ text: 'Settings' });
  await app.wait(async () => (await pathname(app)) === '/settings', { what: 'the settings route' });
  await app.refresh();
  await app.waitForValue(() => app.url(), `${APP_URL}settings`, { what: 'the settings address after the refresh' });
  await app.waitForValue(`return document.querySelector('a[aria-current="page"]')?.textContent ?? null`, 'Settings', {
    what: 'Settings marked current after the refresh',
  });

  // A transfer job's events reach a page subscriber through the event module.
  const received = await app.evaluate(
    `Promise.all([import(${JSON.stringify(bridgeModule('event'))}), import(${JSON.stringify(bridgeModule('command'))})])
       .then(([event, command]) => new Promise((resolve, reject) => {
         event.listen('transfer-progress', (p) => { if (p.phase === 'all_done') resolve(p); })
           .then(() => command.invoke('create_transfer_job', { deviceId: 1, trackIds: [1] }))
           .catch(reject);
       }))`,
  );
  assert.equal(received.value?.status, 'completed', JSON.stringify(received));
  assert.equal(received.value?.items_total, 1);
});

journey('the update banner: shown, opened outside, dismissed for good', async (app) => {
  const server = await startReleaseServer({
    releases: [
      { platform: 'macos', version: '9.0.0', release_notes: null, download_url: null },
      {
        platform: 'linux',
        version: '0.2.0',
        release_notes: '<b>Faster</b> sync\nNew themes',
        download_url: 'https://example.com/solvaret-0.2.0.tar.gz',
      },
    ],
  });
  try {
    await app.start({ hooks: { release_base_url: server.url } });
    await app.waitForText('Solvaret v0.2.0 is available!');
    assert.equal(server.requests[0]?.url, '/api/versions/latest');
    await app.click({ text: "What's new?" });
    await app.waitForValue(async () => (await updateNotes(app))?.text, '<b>Faster</b> sync\nNew themes', { what: 'the notes as text' });
    assert.equal((await updateNotes(app)).bold, 0);
    await app.screenshot('03-update-banner');

    await app.exec('window.__stayed = true');
    await queries(app).clickRole('link', 'Download', { within: await updateBanner(app) });
    await app.wait(() => (app.opened().length > 0 ? app.opened() : null), { what: 'the download address to reach xdg-open' });
    assert.deepEqual(app.opened(), [['https://example.com/solvaret-0.2.0.tar.gz']]);
    await holds(() => app.exec(`return window.__stayed === true && location.href === ${JSON.stringify(APP_URL)}`), {
      ms: 500,
      what: 'the page after Download',
    });

    await app.click('button[aria-label="Dismiss update notification"]');
    await app.wait(async () => (await updateBanner(app)) === null, { what: 'the banner to go' });
    await app.waitForValue(`return localStorage.getItem('solvaret_dismissed_update')`, '0.2.0', { what: 'the dismissed version stored' });

    // The restart follows the dismissal at once: the window is closed while
    // the stored version may still be on its way to disk.
    const asked = server.requests.length;
    await app.restart({ hooks: { release_base_url: server.url } });
    await app.wait(() => server.requests.length > asked, { what: 'the restarted page to ask again' });
    await holds(async () => (await updateBanner(app)) === null, {
      ms: 1000,
      what: 'no banner for the dismissed version',
    });
  } finally {
    await server.close();
  }
});

// The click-to-paint times go to timings.json only: a figure, never a check.
journey('Ctrl+K focuses the search field from another field; sidebar clicks during a scan are timed', async (app) => {
  // A few thousand files for the scan that runs while the sidebar is used.
  const music = path.join(app.root, 'Music');
  const sample = await makeTrack(path.join(app.root, 'sample.mp3'), { title: 'Tone', artist: 'Gen', album: 'Bulk', seconds: 1 });
  for (let i = 0; i < 3000; i += 1) {
    const folder = path.join(music, `Artist ${i % 40}`, `Album ${i % 150}`);
    fs.mkdirSync(folder, { recursive: true });
    fs.copyFileSync(sample, path.join(folder, `${String(i).padStart(4, '0')}.mp3`));
  }
  const seeded = await app.invoke([{ cmd: 'add_music_folder', args: { path: music } }]);
  assert.ok(seeded.every((line) => 'ok' in line), JSON.stringify(seeded));
  await app.start();

  await app.exec(`
    const other = document.createElement('input');
    other.id = 'other-field';
    other.style.cssText = 'position:fixed;bottom:10px;left:10px;z-index:99999';
    document.body.append(other);
    other.focus();`);
  await pressChord(app, 'Control', 'k');
  await app.wait(`return document.activeElement?.id === 'global-search-input'`, { what: 'Ctrl+K to focus the search field' });
  await app.exec(`document.getElementById('other-field').remove()`);

  await app.exec(`
    window.__scan = null;
    import(${JSON.stringify(bridgeModule('command'))})
      .then((m) => m.invoke('scan_library'))
      .then((value) => { window.__scan = { value }; }, (rejected) => { window.__scan = { rejected }; });`);
  const timings = [];
  for (const label of ['Settings', 'Devices', 'Missing Art', 'Playlists', 'Library', 'Settings']) {
    const ms = await app.execAsync(
      `const done = arguments[arguments.length - 1];
       const link = [...document.querySelectorAll('nav[aria-label="Main navigation"] a')].find((a) => a.textContent === arguments[0]);
       const begin = performance.now();
       link.click();
       // The first frame painted with the link marked current, up to 10 s.
       const frame = () => requestAnimationFrame(() => {
         const elapsed = performance.now() - begin;
         if (link.getAttribute('aria-current') === 'page') requestAnimationFrame(() => done(performance.now() - begin));
         else if (elapsed > 10000) done(-1);
         else frame();
       });
       frame();`,
      label,
    );
    assert.ok(ms >= 0, `${label} was not marked current after its click`);
    timings.push(ms);
  }
  const scanning = await app.exec('return window.__scan === null');
  app.measure('sidebar_click_to_paint_max_ms', Math.max(...timings));
  app.measure('sidebar_click_to_paint_median_ms', timings.sort((a, b) => a - b)[Math.floor(timings.length / 2)]);
  const scan = await app.wait('return window.__scan', { timeout: 120000, what: 'the scan to finish' });
  app.measure('sidebar_clicks_while_scanning', scanning);
  assert.equal(scan.value?.files_found, 3000, JSON.stringify(scan).slice(0, 500));
});

// The stored theme is read when the page loads, so a refresh stands in for a
// restart (the storage itself surviving a restart has its own journey).
// Known fault: in the window the stylesheet loads with no rules, so nothing is
// laid out and the document overflows.
journey('every theme at 1280x800 and 900x600, stored and reloaded, overflows nothing', async (app) => {
  await app.start();
  for (const theme of THEMES) {
    await app.exec(`localStorage.setItem('solvaret-theme', arguments[0])`, theme);
    await app.refresh();
    await app.waitForValue(`return document.documentElement.dataset.theme`, theme, { what: `the ${theme} theme after the refresh` });
    for (const [width, height] of [
      [1280, 800],
      [900, 600],
    ]) {
      await app.resize(width, height);
      assert.deepEqual(await overflow(app), [], `${theme} at ${width}x${height}`);
      await app.screenshot(`theme-${theme}-${width}x${height}`);
    }
  }
});
