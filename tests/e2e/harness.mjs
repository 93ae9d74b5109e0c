// The end-to-end harness: the real solvaret window under its own Xvfb, driven
// through WebKitWebDriver as a user drives it.
//
// Each journey gets an App: a fresh temporary root holding HOME and the XDG
// folders, its hooks file, a recording xdg-open first on PATH and the log of
// the driver and the app. Xvfb and the driver each run in a process group of
// their own (the app, which the driver starts, and WebKit's helpers stay in
// the driver's); teardown ends them by group id, then ends anything still
// carrying the journey's marker in its environment, and removes the root.
// Journey files import this module and start no processes themselves.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';
import { ELEMENT_KEY, Session, driverRequest, isElement } from './webdriver.mjs';
import { ffmpeg } from './fixtures.mjs';

export { ELEMENT_KEY };

export const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const BUILD_DIR = path.resolve(process.env.VELQUIN_BUILD_DIR || path.join(SOURCE_DIR, 'build'));
export const ARTIFACTS_DIR = path.resolve(process.env.VELQUIN_E2E_ARTIFACTS || path.join(BUILD_DIR, 'e2e-artifacts'));
export const APP_BINARY = path.join(BUILD_DIR, 'solvaret');
export const INVOKE_BINARY = path.join(BUILD_DIR, 'solvaret-invoke');
export const FAKE_SERVICES_BINARY = path.join(BUILD_DIR, 'fake_services');
// The front end as the build embedded it.
export const DIST_DIR = path.resolve(process.env.VELQUIN_E2E_DIST || path.join(BUILD_DIR, 'frontend', 'dist'));
// Where the window's page lives: the root of its origin.
export const APP_URL = 'solvaret://localhost/';

// The name of the journey file without ".test.mjs": the artifacts folder.
const JOURNEY_FILE = path.basename(process.argv[1] || 'journey').replace(/(\.test)?\.m?js$/, '');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const slug = (text) => text.replace(/[^A-Za-z0-9._-]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 80) || 'step';
const show = (value) => {
  const text = value instanceof Error ? value.message : JSON.stringify(value);
  return text === undefined ? String(value) : text.length > 400 ? `${text.slice(0, 400)}...` : text;
};

// ---------------------------------------------------------------------------
// Waiting

// Polls `probe` until it answers something truthy and answers that; past the
// deadline it fails with what it waited for and what it last saw (a value or
// an error thrown by the probe).
export async function waitFor(probe, { timeout = 15000, interval = 50, what = 'the condition' } = {}) {
  const deadline = performance.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (performance.now() >= deadline) {
      throw new Error(`Timed out after ${timeout} ms waiting for ${what}; last saw: ${show(last)}`);
    }
    await sleep(interval);
  }
}

// Polls `probe` until its answer equals `expected` (deeply), matches it (a
// RegExp) or passes it (a function), and answers that value; past the
// deadline it fails with what it waited for and what it last saw. What the
// page shows after anything changed it is read this way: one read may come
// before the page has drawn the answer, most of all on a loaded machine.
export async function waitForValue(probe, expected, { what, ...options } = {}) {
  const fits =
    expected instanceof RegExp
      ? (value) => typeof value === 'string' && expected.test(value)
      : typeof expected === 'function'
        ? (value) => expected(value)
        : (value) => isDeepStrictEqual(value, expected);
  const label = what ?? (typeof expected === 'function' ? 'the awaited value' : `the value ${show(expected)}`);
  let seen;
  try {
    await waitFor(
      async () => {
        try {
          seen = await probe();
        } catch (error) {
          seen = error;
          throw error;
        }
        return fits(seen);
      },
      { ...options, what: label },
    );
  } catch (error) {
    error.message = error.message.replace(/last saw: .*$/s, `last saw: ${show(seen)}`);
    throw error;
  }
  return seen;
}

// Checks that `probe` stays truthy for `ms` milliseconds.
export async function holds(probe, { ms = 500, interval = 50, what = 'the condition' } = {}) {
  const deadline = performance.now() + ms;
  do {
    const value = await probe();
    if (!value) throw new Error(`${what} did not hold: saw ${show(value)}`);
    await sleep(interval);
  } while (performance.now() < deadline);
}

// ---------------------------------------------------------------------------
// Processes

// Every process group this file started and every temporary root it made, so
// that even an exit through an uncaught error leaves nothing behind.
const liveGroups = new Set();
const liveRoots = new Set();

function killGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
  } catch {
    // Already gone.
  }
}

function groupAlive(pid) {
  try {
    process.kill(-pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

// The ids of processes whose environment carries `marker` (the journey's own
// variable), found through /proc: what a helper might have left in another
// group.
function markedProcesses(marker) {
  const needle = Buffer.from(`VELQUIN_E2E_RUN=${marker}\0`);
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (fs.readFileSync(`/proc/${entry}/environ`).includes(needle)) found.push(Number(entry));
    } catch {
      // Gone, or not ours to read.
    }
  }
  return found;
}

// The kernel's short name of a running process (its program's file name, cut
// to 15 bytes), or null once it has ended (also while a zombie).
function processName(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = stat.lastIndexOf(')');
    return stat[close + 2] === 'Z' ? null : stat.slice(stat.indexOf('(') + 1, close);
  } catch {
    return null;
  }
}

function sweepMarked(marker, signal = 'SIGKILL') {
  for (const pid of markedProcesses(marker)) {
    try {
      process.kill(pid, signal);
    } catch {
      // Already gone.
    }
  }
}

function spawnGroup(command, args, options) {
  const child = spawn(command, args, { ...options, detached: true });
  liveGroups.add(child.pid);
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  child.once('error', () => undefined);
  return child;
}

// Ends a process group: SIGTERM, then SIGKILL after `graceMs`, and waits until
// no member is left.
async function endGroup(child, graceMs = 3000) {
  if (!child?.pid) return;
  killGroup(child.pid, 'SIGTERM');
  const deadline = performance.now() + graceMs;
  while (groupAlive(child.pid) && performance.now() < deadline) await sleep(25);
  if (groupAlive(child.pid)) killGroup(child.pid, 'SIGKILL');
  while (groupAlive(child.pid)) await sleep(25);
  liveGroups.delete(child.pid);
}

function cleanUpNow() {
  for (const pid of liveGroups) killGroup(pid, 'SIGKILL');
  for (const root of liveRoots) {
    sweepMarked(root);
    fs.rmSync(root, { recursive: true, force: true });
  }
}
process.once('exit', cleanUpNow);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(signal, () => {
    cleanUpNow();
    process.exit(128 + os.constants.signals[signal]);
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts Xvfb on a display number of its own choosing (-displayfd).
async function startXvfb(logFd) {
  const child = spawnGroup('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', logFd, logFd, 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    child.once('error', reject);
    child.exited.then(({ code, signal }) => reject(new Error(`Xvfb ended before it showed a display (${code ?? signal})`)));
    setTimeout(() => reject(new Error('Xvfb showed no display within 10 s')), 10000).unref();
  }).catch(async (error) => {
    await endGroup(child);
    throw error;
  });
  child.stdio[3].destroy();
  return { child, display };
}

// Starts WebKitWebDriver on a free port and waits until it answers /status.
async function startDriver(env, logFd) {
  let lastError;
  for (let attempt = 0; attempt < 3; attempt += 1) {
    const port = await freePort();
    const child = spawnGroup('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', logFd, logFd] });
    const base = `http://127.0.0.1:${port}`;
    let ended = false;
    child.exited.then(() => {
      ended = true;
    });
    try {
      await waitFor(
        async () => {
          if (ended) throw new Error('the driver ended');
          return (await driverRequest(base, 'GET', '/status', undefined, { timeoutMs: 1000 }))?.ready !== undefined;
        },
        { timeout: 10000, what: 'WebKitWebDriver to answer' },
      );
      return { child, base };
    } catch (error) {
      lastError = error;
      await endGroup(child);
    }
  }
  throw lastError;
}

// ---------------------------------------------------------------------------
// Artifacts and timings

export function artifactPath(name) {
  const folder = path.join(ARTIFACTS_DIR, JOURNEY_FILE);
  fs.mkdirSync(folder, { recursive: true });
  return path.join(folder, `${slug(name)}.png`);
}

// Merges `entry` into the JSON file `name` of the artifacts folder under
// this journey file's key and `key`; journey files run in parallel, so the
// read and write happen under a lock file.
async function mergeArtifactJson(name, key, entry) {
  fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
  const file = path.join(ARTIFACTS_DIR, name);
  const lock = `${file}.lock`;
  const deadline = performance.now() + 10000;
  for (;;) {
    try {
      fs.closeSync(fs.openSync(lock, 'wx'));
      break;
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
      if (performance.now() > deadline) fs.rmSync(lock, { force: true });
      await sleep(10);
    }
  }
  try {
    let all = {};
    try {
      all = JSON.parse(fs.readFileSync(file, 'utf8'));
    } catch {
      // Missing or torn: start again.
    }
    all[JOURNEY_FILE] = { ...all[JOURNEY_FILE], [key]: entry };
    fs.writeFileSync(`${file}.tmp`, `${JSON.stringify(all, null, 2)}\n`);
    fs.renameSync(`${file}.tmp`, file);
  } finally {
    fs.rmSync(lock, { force: true });
  }
}

const recordTimings = (journeyName, entry) => mergeArtifactJson('timings.json', journeyName, entry);

// Records the figures of one long list (its first-row time, its longest
// frame gap while scrolling) in speed.json: a benchmark record, never a check.
export const recordSpeed = (list, figures) => mergeArtifactJson('speed.json', list, figures);

// The address of one of the page's bridge modules ("command", "event",
// "dialog"): the build names their chunks after their content.
export function bridgeModule(name) {
  const assets = path.join(DIST_DIR, 'assets');
  const matches = fs.existsSync(assets) ? fs.readdirSync(assets).filter((f) => f.startsWith(`${name}-`) && f.endsWith('.js')) : [];
  if (matches.length !== 1) {
    throw new Error(`expected one ${name}-*.js chunk in ${assets}, found ${JSON.stringify(matches)}`);
  }
  return `${APP_URL}assets/${matches[0]}`;
}

// ---------------------------------------------------------------------------
// The app

// A script for the fake xdg-open: each call appends its arguments as one JSON
// line to the log beside it.
function fakeXdgOpen(logFile) {
  return `#!${process.execPath}
require('fs').appendFileSync(${JSON.stringify(logFile)}, JSON.stringify(process.argv.slice(2)) + '\\n');
`;
}

export class App {
  constructor(journeyName) {
    this.journeyName = journeyName;
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'solvaret-e2e-'));
    liveRoots.add(this.root);
    this.dirs = {};
    for (const name of ['home', 'data', 'cache', 'config', 'runtime', 'tmp', 'bin']) {
      this.dirs[name] = path.join(this.root, `.${name}`);
      fs.mkdirSync(this.dirs[name], { mode: 0o700 });
    }
    this.hooksFile = path.join(this.root, '.hooks.json');
    this.openedLog = path.join(this.root, '.xdg-open.log');
    this.logFile = path.join(this.root, '.app.log');
    fs.writeFileSync(path.join(this.dirs.bin, 'xdg-open'), fakeXdgOpen(this.openedLog), { mode: 0o755 });
    // The headless harness reads the same file, also before the first start.
    this.writeHooks();
    this.firstPaintMs = [];
    this.measures = {};
    this.xvfb = null;
    this.driver = null;
    this.session = null;
    this.services = null;
    // The program the journey starts: the build's, or an installed copy.
    this.binary = APP_BINARY;
  }

  // The environment of everything the journey starts: the temporary folders,
  // no session bus or settings daemon to reach, and the marker that teardown
  // looks for.
  env(extra = {}) {
    const env = {
      ...process.env,
      HOME: this.dirs.home,
      XDG_DATA_HOME: this.dirs.data,
      XDG_CACHE_HOME: this.dirs.cache,
      XDG_CONFIG_HOME: this.dirs.config,
      XDG_RUNTIME_DIR: this.dirs.runtime,
      TMPDIR: this.dirs.tmp,
      PATH: `${this.dirs.bin}:${process.env.PATH}`,
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(this.root, '.no-bus')}`,
      GSETTINGS_BACKEND: 'memory',
      NO_AT_BRIDGE: '1',
      GDK_BACKEND: 'x11',
      // Xvfb has no GPU: WebKit's GPU painting then runs on Mesa's software
      // rasteriser, whose worker threads now and then crash the web process
      // (a general protection fault in swrast_dri.so under load) and end the
      // session. Painting on the CPU is WebKit's own road without a GPU.
      WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1',
      VELQUIN_TEST_HOOKS_FILE: this.hooksFile,
      VELQUIN_E2E_RUN: this.root,
      ...extra,
    };
    delete env.WAYLAND_DISPLAY;
    for (const [key, value] of Object.entries(env)) if (value === undefined) delete env[key];
    return env;
  }

  // The app's data folder, where library.db and art_cache live.
  get dataDir() {
    return path.join(this.dirs.data, 'velquin');
  }

  writeHooks(hooks = {}) {
    // VELQUIN_E2E_HOOKS (a JSON object) adds hooks to every start: a
    // comparison run sets one for all journeys at once.
    const extra = process.env.VELQUIN_E2E_HOOKS ? JSON.parse(process.env.VELQUIN_E2E_HOOKS) : {};
    fs.writeFileSync(this.hooksFile, JSON.stringify({ automation: true, ...extra, ...hooks }));
  }

  async ensureDisplay() {
    if (this.xvfb) return;
    const logFd = fs.openSync(this.logFile, 'a');
    try {
      this.xvfb = await startXvfb(logFd);
    } finally {
      fs.closeSync(logFd);
    }
  }

  // Opens the window through the driver and waits for the page's first paint.
  // `env` adds to or replaces the environment of the driver and the app.
  async start({ hooks, env = {} } = {}) {
    if (this.session) throw new Error('the app is already started');
    this.writeHooks(hooks);
    await this.ensureDisplay();
    const logFd = fs.openSync(this.logFile, 'a');
    try {
      this.driver = await startDriver(this.env({ ...env, DISPLAY: this.xvfb.display }), logFd);
    } finally {
      fs.closeSync(logFd);
    }
    const begin = performance.now();
    this.session = await Session.create(
      this.driver.base,
      {
        'webkitgtk:browserOptions': { binary: this.binary, args: [] },
        // Dialogs stay open until a journey reads and answers them.
        unhandledPromptBehavior: 'ignore',
      },
      { timeoutMs: 30000 },
    ).catch((error) => {
      throw new Error(`${error.message}\n--- app log ---\n${this.log().slice(-4000)}`);
    });
    await this.session.setTimeouts({ script: 30000 });
    await this.pageReady();
    this.firstPaintMs.push(Math.round(performance.now() - begin));
    return this;
  }

  // Stops the window and starts it again on the same folders.
  async restart(options) {
    await this.stop();
    return this.start(options);
  }

  // Closes the session and ends the driver's group (the app with it). The
  // display and the folders stay for a restart.
  async stop() {
    if (this.session) {
      await this.session.delete().catch(() => undefined);
      this.session = null;
      // Closing the session closes the window; the app and WebKit's helpers
      // then end on their own, the network process after writing web
      // storage to disk. Ending the group at once would lose those writes.
      const driverPid = this.driver?.child.pid;
      await waitFor(() => markedProcesses(this.root).every((pid) => pid === driverPid), {
        timeout: 5000,
        what: 'the app to end after its window closed',
      }).catch(() => undefined);
    }
    if (this.driver) {
      await endGroup(this.driver.child);
      this.driver = null;
    }
    sweepMarked(this.root);
  }

  // Ends the app as the desktop ends it at logout: `signal` to the app's
  // process alone, not to WebKit's helpers, then waits until the app and its
  // helpers have ended by themselves. The driver stays for the next start.
  async signalApp(signal, { timeout = 10000 } = {}) {
    process.kill(this.appPid(), signal);
    await this.ended({ timeout, what: `the app to end after ${signal}` });
  }

  // The app's own process (not WebKit's helpers).
  appPid() {
    this.requireSession();
    const [pid] = markedProcesses(this.root).filter((p) => processName(p) === path.basename(this.binary));
    if (!pid) throw new Error('the app process was not found');
    return pid;
  }

  // Asks to close the window as its title bar's close button does (a
  // display without a window manager has nobody else to ask: a test build
  // takes SIGUSR2 for that request).
  closeWindow() {
    process.kill(this.appPid(), 'SIGUSR2');
  }

  // Waits until the app and its helpers have ended by themselves, then
  // stops the driver; answers how long the app took.
  async ended({ timeout = 10000, what = 'the app to end' } = {}) {
    const begin = performance.now();
    await waitFor(() => markedProcesses(this.root).every((p) => !/^(solvaret$|WebKit(?!WebDriver))/.test(processName(p) ?? '')), {
      timeout,
      what,
    });
    const took = performance.now() - begin;
    await this.stop();
    return took;
  }

  // Whether the app's process still runs.
  appRunning() {
    return markedProcesses(this.root).some((p) => processName(p) === path.basename(APP_BINARY));
  }

  // Ends everything and removes the temporary root.
  async dispose() {
    await this.stop();
    if (this.services) {
      await endGroup(this.services.child);
      this.services = null;
    }
    if (this.xvfb) {
      await endGroup(this.xvfb.child);
      this.xvfb = null;
    }
    await waitFor(() => markedProcesses(this.root).length === 0 || (sweepMarked(this.root), false), {
      timeout: 5000,
      what: 'the journey processes to end',
    });
    fs.rmSync(this.root, { recursive: true, force: true });
    liveRoots.delete(this.root);
  }

  requireSession() {
    if (!this.session) throw new Error('the app is not started');
    return this.session;
  }

  // The driver's and the app's standard error so far.
  log() {
    try {
      return fs.readFileSync(this.logFile, 'utf8');
    } catch {
      return '';
    }
  }

  // What the fake xdg-open got: one array of arguments per call.
  opened() {
    try {
      return fs
        .readFileSync(this.openedLog, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((line) => JSON.parse(line));
    } catch {
      return [];
    }
  }

  // Runs the headless command harness on the journey's folders: each line is
  // {cmd, args}. Answers the command lines in order, with the events beside
  // them as `.events`.
  async invoke(lines, { timeout = 60000 } = {}) {
    const child = spawn(INVOKE_BINARY, ['--wait-seconds', String(Math.ceil(timeout / 1000))], {
      env: this.env(),
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.stdin.end(lines.map((line) => JSON.stringify(line)).join('\n') + '\n');
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout + 5000);
    const [code, signal] = await new Promise((resolve) => child.once('exit', (...result) => resolve(result)));
    clearTimeout(timer);
    if (code !== 0) throw new Error(`solvaret-invoke ended with ${code ?? signal}: ${stderr}`);
    const parsed = stdout
      .split('\n')
      .filter(Boolean)
      .map((line) => JSON.parse(line));
    const answers = parsed.filter((line) => 'cmd' in line);
    answers.events = parsed.filter((line) => 'event' in line);
    answers.stderr = stderr;
    return answers;
  }

  // Starts the fake online services (tests/support/fake_services.h) with
  // `routes` (the program's route objects) and answers the "services" object
  // of the hooks file that points the app at them, every service domain
  // allowed and no spacing between requests. `this.services.requests()` is
  // the log of what the app asked so far, one object per request.
  async startServices(routes) {
    if (this.services) throw new Error('the fake services are already started');
    const routesFile = path.join(this.root, '.services-routes.json');
    fs.writeFileSync(routesFile, JSON.stringify(routes));
    const child = spawnGroup(FAKE_SERVICES_BINARY, ['--routes', routesFile], {
      env: this.env(),
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let stdout = '';
    let log = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (log += chunk));
    this.services = {
      child,
      requests: () =>
        log
          .split('\n')
          .filter((line) => line.startsWith('{'))
          .map((line) => JSON.parse(line)),
    };
    const { port } = await waitFor(() => (stdout.includes('\n') ? JSON.parse(stdout.split('\n')[0]) : null), {
      timeout: 10000,
      what: `the fake services to listen (${log.trim()})`,
    });
    return {
      allowed_domains: ['musicbrainz.test', 'coverartarchive.test', 'archive.test', 'wikidata.test', 'wikipedia.test', 'wikimedia.test'],
      musicbrainz_root: 'http://musicbrainz.test/ws/2',
      coverartarchive_root: 'http://coverartarchive.test',
      wikidata_query_root: 'http://query.wikidata.test',
      wikimedia_upload_root: 'http://upload.wikimedia.test',
      wikipedia_root: 'http://en.wikipedia.test',
      connect_to: `::127.0.0.1:${port}`,
      no_proxy: '*',
      metadata_spacing_ms: 0,
      media_spacing_ms: 0,
    };
  }

  // Runs the app binary directly, without the driver; for start-up failures.
  // `display: false` leaves it without any display. Answers its exit code,
  // signal and standard error; one that is still running after `timeout` is
  // ended and answers code null.
  async runDirect({ display = true, hooks, timeout = 15000 } = {}) {
    if (hooks !== undefined) fs.writeFileSync(this.hooksFile, typeof hooks === 'string' ? hooks : JSON.stringify(hooks));
    const extra = { DISPLAY: undefined };
    if (display) {
      await this.ensureDisplay();
      extra.DISPLAY = this.xvfb.display;
    }
    const child = spawnGroup(this.binary, [], { env: this.env(extra), stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => killGroup(child.pid, 'SIGKILL'), timeout);
    const { code, signal } = await child.exited;
    clearTimeout(timer);
    await endGroup(child);
    return { code, signal: code === null ? signal : null, stderr };
  }

  // Makes sqlite3 take library.db's write lock (BEGIN IMMEDIATE) and hold it
  // for `ms` milliseconds. Answers once the lock is held, with the time it
  // was taken and a promise of the time it was let go.
  async holdWriteLock(ms) {
    const database = path.join(this.dataDir, 'library.db');
    const child = spawnGroup('sqlite3', [database], { env: this.env(), stdio: ['pipe', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    child.stdin.write("BEGIN IMMEDIATE;\nSELECT 'lock-held';\n");
    try {
      await waitFor(() => output.includes('lock-held'), { timeout: 10000, what: `sqlite3 to lock ${database}` });
    } catch (error) {
      await endGroup(child);
      throw new Error(`${error.message}: ${output}`);
    }
    const lockedAt = performance.now();
    // The time COMMIT is sent: nothing waiting on the lock can get it
    // earlier, while sqlite3's exit may come well after the lock is gone.
    let commitSentAt = 0;
    const released = sleep(ms)
      .then(() => {
        commitSentAt = performance.now();
        child.stdin.end('COMMIT;\n');
        return child.exited;
      })
      .then(() => {
        liveGroups.delete(child.pid);
        return commitSentAt;
      });
    return { lockedAt, released };
  }

  // ---- the page

  exec(script, ...args) {
    return this.requireSession().execute(script, args);
  }

  // A script that ends by calling its last argument with the answer.
  execAsync(script, ...args) {
    return this.requireSession().executeAsync(script, args);
  }

  // Awaits a JavaScript expression in the page: {value} or {rejected}.
  evaluate(expression) {
    return this.execAsync(
      `const done = arguments[arguments.length - 1];
       Promise.resolve().then(() => (${expression})).then(
         (value) => done({ value: value === undefined ? null : value }),
         (error) => done({ rejected: typeof error === 'string' ? error : String(error && error.message || error) }));`,
    );
  }

  // Calls one command through the page's own command module.
  command(name, args = {}) {
    return this.evaluate(
      `import(${JSON.stringify(bridgeModule('command'))}).then((m) => m.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)}))`,
    );
  }

  // Resolves after the page has painted twice more.
  painted() {
    return this.execAsync(
      'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
    );
  }

  // Waits for a loaded document that has drawn into #root, then for a paint.
  async pageReady({ timeout = 20000 } = {}) {
    await this.wait(
      `return document.readyState === 'complete' && (document.getElementById('root')?.childElementCount ?? 1) > 0`,
      { timeout, what: 'the page to load and draw' },
    );
    await this.painted();
  }

  // Polls a script (text run in the page) or a function until it answers
  // something truthy; see waitFor.
  wait(condition, options = {}) {
    const probe = typeof condition === 'function' ? condition : () => this.exec(condition);
    return waitFor(probe, options);
  }

  // Polls a script (text run in the page) or a function until its answer is
  // `expected`; see waitForValue.
  waitForValue(condition, expected, options = {}) {
    const probe = typeof condition === 'function' ? condition : () => this.exec(condition);
    return waitForValue(probe, expected, options);
  }

  // Starts watching the page for `text` and answers a promise-maker that
  // waits until it has shown: for a text shown only a moment (a notice that
  // goes after a few seconds), which a loaded machine's polls may miss.
  // Call before the action that shows it.
  async watchForText(text) {
    const key = `__watched_${(this.watchCount = (this.watchCount ?? 0) + 1)}`;
    await this.exec(
      `const [key, text] = arguments;
       window[key] = false;
       const check = () => {
         if (document.body && document.body.innerText.includes(text)) {
           window[key] = true;
           observer.disconnect();
         }
       };
       const observer = new MutationObserver(check);
       observer.observe(document.documentElement, { subtree: true, childList: true, characterData: true });
       check();`,
      key,
      text,
    );
    return (options = {}) =>
      this.wait(() => this.exec('return window[arguments[0]] === true', key), { what: `the text ${JSON.stringify(text)} shown`, ...options });
  }

  waitForText(text, options = {}) {
    return this.wait(() => this.exec('return !!document.body && document.body.innerText.includes(arguments[0])', text), {
      what: `the text ${JSON.stringify(text)}`,
      ...options,
    });
  }

  // Finds one element: a CSS selector, or {text} for the innermost link,
  // button or labelled control whose text is exactly that. Waits for it.
  find(target, { timeout = 15000 } = {}) {
    if (isElement(target)) return Promise.resolve(target);
    const session = this.requireSession();
    const probe =
      typeof target === 'string'
        ? async () => (await session.findAll(target))[0]
        : () =>
            session.execute(
              `const wanted = arguments[0];
               const candidates = [...document.querySelectorAll('a, button, [role="button"], [role="tab"], [role="menuitem"], label, summary, option')];
               return candidates.find((el) => el.textContent.trim() === wanted && el.getClientRects().length > 0) || null;`,
              [target.text],
            );
    return waitFor(probe, { timeout, what: `the element ${JSON.stringify(target)}` });
  }

  async click(target) {
    const element = await this.find(target);
    await this.requireSession().click(element);
    return element;
  }

  async type(target, text) {
    const element = await this.find(target);
    await this.requireSession().sendKeys(element, text);
    return element;
  }

  async text(target) {
    const element = await this.find(target);
    return this.exec('return arguments[0].textContent', element);
  }

  // Gets the window's rect, or sets it and answers the rect the window took.
  rect(rect) {
    return this.requireSession().windowRect(rect);
  }

  // Sets the window's size and waits until the window has taken it and the
  // page has painted at that size.
  async resize(width, height) {
    await this.rect({ width, height });
    await this.wait(
      async () => {
        const rect = await this.rect();
        return rect.width === width && rect.height === height ? rect : null;
      },
      { what: `the window at ${width}x${height}` },
    );
    await this.painted();
  }

  async refresh() {
    await this.requireSession().refresh();
    await this.pageReady();
  }

  url() {
    return this.requireSession().url();
  }

  // The open JavaScript dialog: its text, and accepting or dismissing it.
  get alert() {
    const session = this.requireSession();
    return {
      text: (options) => this.wait(() => session.alertText(), { what: 'a dialog to open', ...options }),
      accept: () => session.acceptAlert(),
      dismiss: () => session.dismissAlert(),
    };
  }

  // Waits until no finite animation or transition runs (spinners loop for
  // ever and are left alone), then for a paint: a picture taken earlier
  // shows colours half-way through a theme change or a dialog fading in.
  async settled({ timeout = 5000 } = {}) {
    await this.wait(
      `return document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity)`,
      { timeout, what: 'the running animations to end' },
    );
    await this.painted();
  }

  // Saves a PNG of the window, or of one element (a selector or an element),
  // under build/e2e-artifacts/<journey file>/<name>.png, once the page has
  // settled; answers its path. WebKitGTK's own element screenshots come out
  // black under Xvfb, so an element's picture is the window's cut to the
  // element's box.
  async screenshot(name, target, { settle = true } = {}) {
    const session = this.requireSession();
    if (settle) await this.settled();
    const file = artifactPath(name);
    const box =
      target === undefined
        ? null
        : await this.exec(
            `const r = arguments[0].getBoundingClientRect(), s = devicePixelRatio;
             return [r.width * s, r.height * s, r.left * s, r.top * s].map(Math.round);`,
            await this.find(target),
          );
    const window = Buffer.from(await session.screenshot(), 'base64');
    if (!box) {
      fs.writeFileSync(file, window);
    } else {
      await ffmpeg(['-f', 'png_pipe', '-i', 'pipe:0', '-vf', `crop=${box.join(':')}`, '-frames:v', '1', file], window);
    }
    return file;
  }

  // Records a figure in timings.json beside the journey's duration.
  measure(name, value) {
    this.measures[name] = typeof value === 'number' ? Math.round(value * 10) / 10 : value;
  }
}

// ---------------------------------------------------------------------------
// Journeys

// One node:test test running `body(app)` against a fresh App. On failure it
// saves a screenshot named after the journey (when a window is open) and
// keeps the app's log in the error; it always tears everything down and
// records the journey's duration and first-paint times in timings.json.
export function journey(name, options, body) {
  if (typeof options === 'function') [options, body] = [{}, options];
  // A limit against a hang, not a speed check: on a machine loaded with
  // twice its cores' work a journey takes three times as long as alone.
  const timeout = options.timeout ?? 300000;
  // The runner's own limit stays above ours, so that teardown always runs.
  return test(name, { ...options, timeout: timeout + 30000 }, async (t) => {
    const app = new App(name);
    const begin = performance.now();
    let timer;
    let failed = true;
    try {
      await Promise.race([
        body(app, t),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error(`the journey took longer than ${timeout} ms`)), timeout);
        }),
      ]);
      failed = false;
    } catch (error) {
      if (app.session) {
        await app.screenshot(`FAILED-${name}`, undefined, { settle: false }).catch(() => undefined);
      }
      const log = app.log().trim();
      if (log && error instanceof Error) error.message += `\n--- app log (last lines) ---\n${log.split('\n').slice(-30).join('\n')}`;
      throw error;
    } finally {
      clearTimeout(timer);
      await app.dispose();
      await recordTimings(name, {
        duration_ms: Math.round(performance.now() - begin),
        start_to_first_paint_ms: app.firstPaintMs,
        passed: !failed,
        ...(Object.keys(app.measures).length ? { measures: app.measures } : {}),
      });
    }
  });
}

// ---------------------------------------------------------------------------
// Checks of the harness itself

// What is still running of a journey that started the given process groups
// under the given root: live groups and processes carrying its marker.
export function processesLeft({ root, groups = [] }) {
  return [
    ...groups.filter(groupAlive).map((pid) => `process group ${pid}`),
    ...markedProcesses(root).map((pid) => `process ${pid}`),
  ];
}

// Runs a journey file in a node process of its own with extra environment;
// answers its exit code and its output.
export async function runJourneyFile(file, extraEnv = {}, { timeout = 110000 } = {}) {
  const child = spawnGroup(process.execPath, [file], {
    env: { ...process.env, ...extraEnv },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  const timer = setTimeout(() => killGroup(child.pid, 'SIGTERM'), timeout);
  const { code, signal } = await child.exited;
  clearTimeout(timer);
  liveGroups.delete(child.pid);
  return { code: code ?? signal, output };
}
