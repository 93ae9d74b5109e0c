// A journey that fails on purpose by passing its time limit while it waits
// forever, run by harness.test.mjs. It writes what it started to the report
// folder first.
import { journey } from '../harness.mjs';
import { reportStarted } from './report.mjs';

journey('a journey that never ends', { timeout: 20000 }, async (app) => {
  await app.start();
  reportStarted(app);
  await new Promise(() => undefined);
});
