// Journeys that fail on purpose, run by harness.test.mjs: one by a failed
// check, one by passing its time limit while it waits forever. Each writes
// what it started to the report folder before it fails.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { journey } from '../harness.mjs';

function report(app, name) {
  const entry = { root: app.root, groups: [app.xvfb.child.pid, app.driver.child.pid] };
  fs.writeFileSync(path.join(process.env.VELQUIN_E2E_SELFTEST_REPORT, `${name}.json`), JSON.stringify(entry));
}

journey('a failed check', async (app) => {
  await app.start();
  report(app, 'check');
  assert.equal(await app.exec('return 1 + 1'), 3);
});

journey('a journey that never ends', { timeout: 8000 }, async (app) => {
  await app.start();
  report(app, 'hang');
  await new Promise(() => undefined);
});
