// The Debian package: cpack builds it from the already built tree; unpacked
// into a throwaway root it holds exactly the installed files under /usr,
// valid, the program stripped, and it depends on the packages of the
// libraries the program links (computed, not written by hand).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { BUILD_DIR } from '../e2e/harness.mjs';
import { CPACK, checkDesktopFiles, installedFiles, listFiles, run } from './layout.mjs';

// The package names in a Depends or Recommends field, without versions.
const packageNames = (field) =>
  field
    .split(',')
    .flatMap((alternatives) => alternatives.split('|'))
    .map((name) => name.trim().split(/[\s(]/)[0])
    .filter(Boolean);

test('cpack -G DEB makes a package that installs the application under /usr', { timeout: 300000 }, async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'solvaret-deb-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));

  await run(CPACK, ['-G', 'DEB', '-B', path.join(work, 'out'), '--config', path.join(BUILD_DIR, 'CPackConfig.cmake')], {
    cwd: BUILD_DIR,
  });
  const debs = fs.readdirSync(path.join(work, 'out')).filter((name) => name.endsWith('.deb'));
  assert.equal(debs.length, 1, JSON.stringify(debs));
  const deb = path.join(work, 'out', debs[0]);
  assert.match(debs[0], /^solvaret_0\.1\.0_[a-z0-9]+\.deb$/);

  const fields = {};
  for (const name of ['Package', 'Version', 'Section', 'Depends', 'Recommends']) {
    fields[name] = (await run('dpkg-deb', ['--field', deb, name])).stdout.trim();
  }
  assert.equal(fields.Package, 'solvaret');
  assert.equal(fields.Version, '0.1.0');
  assert.equal(fields.Section, 'sound');
  const depends = packageNames(fields.Depends);
  for (const library of ['libc6', 'libstdc++6', 'libgtk-3-0', 'libwebkit2gtk-4.1-0', 'libsqlite3-0', 'libbrotli1']) {
    assert.ok(depends.includes(library), `Depends names ${library}: ${fields.Depends}`);
  }
  // The system's FFmpeg, which the package does not bundle.
  assert.ok(packageNames(fields.Recommends).includes('ffmpeg'), fields.Recommends);

  const root = path.join(work, 'root');
  await run('dpkg', ['-x', deb, root]);
  const files = listFiles(root);
  assert.deepEqual(
    files.filter((file) => !file.startsWith('usr/share/doc/')),
    installedFiles().map((file) => `usr/${file}`),
  );
  await checkDesktopFiles(path.join(root, 'usr'));
  const { stdout } = await run('file', ['-b', path.join(root, 'usr/bin/solvaret')]);
  assert.match(stdout, /^ELF .*, stripped$/m);
});
