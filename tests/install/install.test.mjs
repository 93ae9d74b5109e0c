// The install rule: `cmake --install` into a temporary prefix gives the
// program, its desktop entry, icons and AppStream data, all valid; the
// installed program opens its window with the page, known to the desktop by
// the entry's names; and the FFmpeg component lands where the program finds
// it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { APP_URL, BUILD_DIR, journey } from '../e2e/harness.mjs';
import { APP_ID, CMAKE, WINDOW_CLASS, checkDesktopFiles, installedFiles, listFiles, run } from './layout.mjs';

// The X11 windows named Solvaret (the window and GTK's group leader) with
// their class hints and sizes.
async function solvaretWindows(env) {
  const { stdout } = await run('xwininfo', ['-root', '-tree'], { env });
  return [...stdout.matchAll(/^\s*(0x[0-9a-f]+) "Solvaret": \("([^"]*)" "([^"]*)"\)\s+(\d+)x(\d+)/gm)].map(
    ([, id, instance, windowClass, width, height]) => ({ id, instance, windowClass, size: `${width}x${height}` }),
  );
}

journey('the installed program opens its window, known by its desktop entry', { timeout: 150000 }, async (app) => {
  const prefix = path.join(app.root, 'prefix');
  await run(CMAKE, ['--install', BUILD_DIR, '--prefix', prefix]);
  // FFmpeg stays out unless asked for, on Linux.
  assert.deepEqual(listFiles(prefix), installedFiles());
  await checkDesktopFiles(prefix);

  await run(CMAKE, ['--install', BUILD_DIR, '--prefix', prefix, '--component', 'ffmpeg']);
  const sidecars = fs.readdirSync(path.join(prefix, 'bin')).filter((name) => name.startsWith('ffmpeg'));
  assert.equal(sidecars.length, 1, JSON.stringify(sidecars));
  const sidecar = path.join(prefix, 'bin', sidecars[0]);
  assert.ok(fs.statSync(sidecar).mode & 0o111, 'the bundled ffmpeg is executable');

  // The installed program, started as the desktop starts it.
  app.binary = path.join(prefix, 'bin', 'solvaret');
  await app.start();
  assert.equal(await app.url(), APP_URL);
  assert.equal(await app.exec('return document.title'), 'Solvaret');
  await app.waitForText('Your library is empty');
  await app.screenshot('installed-window');

  // The desktop groups the window with its launcher by these: the program
  // name is the entry's name, the class its StartupWMClass.
  const display = { ...process.env, DISPLAY: app.xvfb.display };
  const windows = await solvaretWindows(display);
  assert.ok(windows.length > 0, 'a window named Solvaret');
  for (const window of windows) assert.deepEqual([window.instance, window.windowClass], [APP_ID, WINDOW_CLASS]);
  const main = windows.find((window) => window.size === '1280x800');
  assert.ok(main, JSON.stringify(windows));
  const { stdout: icon } = await run('xprop', ['-id', main.id, '_NET_WM_ICON'], { env: display });
  assert.match(icon, /Icon \(32 x 32\):/);

  // FFmpeg is found beside the installed program.
  assert.deepEqual(await app.command('check_ffmpeg_available'), { value: true });
  assert.ok(
    app.log().includes(`[ffmpeg-sidecar] found bundled ffmpeg at: ${sidecar}\n`),
    'the program found the bundled ffmpeg',
  );
});
