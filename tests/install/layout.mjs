// What an installed Solvaret consists of, and helpers that the install
// tests share: running a tool, listing a tree, reading a desktop entry and a
// PNG's size.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export const APP_ID = 'app.solvaret.Solvaret';
export const WINDOW_CLASS = 'Solvaret';
export const HICOLOR_SIZES = [16, 32, 48, 64, 128, 256];

// Every file an install puts under its prefix, relative to it.
export function installedFiles() {
  return [
    'bin/solvaret',
    `share/applications/${APP_ID}.desktop`,
    `share/metainfo/${APP_ID}.metainfo.xml`,
    ...HICOLOR_SIZES.map((size) => `share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png`),
  ].sort();
}

export const CMAKE = process.env.VELQUIN_CMAKE || 'cmake';
export const CPACK = process.env.VELQUIN_CPACK || 'cpack';

// Runs a program to its end; answers its exit code and output. Fails the
// test when it cannot be started or when `ok` is set and it does not exit 0.
export function run(program, args, { cwd, env, ok = true } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { cwd, env: env ?? process.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.once('error', reject);
    child.once('close', (code) => {
      const result = { code, stdout, stderr };
      if (ok && code !== 0) {
        reject(new Error(`${program} ${args.join(' ')} exited ${code}\n${stdout}\n${stderr}`));
      } else {
        resolve(result);
      }
    });
  });
}

// The files (and links) below `root`, relative to it, sorted.
export function listFiles(root) {
  const found = [];
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else found.push(path.relative(root, full));
    }
  };
  walk(root);
  return found.sort();
}

// The keys of a desktop entry's [Desktop Entry] group.
export function readDesktopEntry(file) {
  const entry = {};
  let group = null;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const header = /^\[(.+)\]$/.exec(line);
    if (header) {
      group = header[1];
    } else if (group === 'Desktop Entry' && /^[A-Za-z-]+=/.test(line)) {
      const at = line.indexOf('=');
      entry[line.slice(0, at)] = line.slice(at + 1);
    }
  }
  return entry;
}

// Width, height, bit depth and colour type of a PNG, from its header.
export function pngHeader(file) {
  const bytes = fs.readFileSync(file);
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG', `${file} is no PNG`);
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), depth: bytes[24], colourType: bytes[25] };
}

// Checks the desktop entry, the AppStream data and the icons of an install
// under `prefix` (a prefix such as /usr inside an unpacked package too).
export async function checkDesktopFiles(prefix) {
  const desktopFile = path.join(prefix, 'share/applications', `${APP_ID}.desktop`);
  const validated = await run('desktop-file-validate', [desktopFile], { ok: false });
  assert.deepEqual(
    { code: validated.code, output: (validated.stdout + validated.stderr).trim() },
    { code: 0, output: '' },
    'desktop-file-validate',
  );
  const entry = readDesktopEntry(desktopFile);
  assert.equal(entry.Type, 'Application');
  assert.equal(entry.Name, 'Solvaret');
  assert.equal(entry.Comment, 'Own your music. Sync your devices.');
  assert.equal(entry.Exec, 'solvaret');
  assert.equal(entry.Icon, APP_ID);
  assert.equal(entry.StartupWMClass, WINDOW_CLASS);
  assert.deepEqual(entry.Categories.split(';').filter(Boolean).slice(0, 3), ['AudioVideo', 'Audio', 'Player']);

  // --no-net: the validator would otherwise fetch the addresses it finds.
  await run('appstreamcli', ['validate-tree', '--no-net', prefix]);

  for (const size of HICOLOR_SIZES) {
    const icon = path.join(prefix, `share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png`);
    // 8-bit RGBA, as large as the folder it is in.
    assert.deepEqual(pngHeader(icon), { width: size, height: size, depth: 8, colourType: 6 }, icon);
  }
}
