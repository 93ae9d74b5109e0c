// A journey that fails on purpose by a failed check, run by harness.test.mjs.
// It writes what it started to the report folder before it fails.
import assert from 'node:assert/strict';
import { journey } from '../harness.mjs';
import { reportStarted } from './report.mjs';

journey('a failed check', async (app) => {
  await app.start();
  reportStarted(app);
  assert.equal(await app.exec('return 1 + 1'), 3);
});
