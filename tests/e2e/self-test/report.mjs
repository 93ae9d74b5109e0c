// What a journey of the self-test started: its temporary root and the process
// groups of its display and driver, for harness.test.mjs to look for later.
import fs from 'node:fs';

export function reportStarted(app) {
  const entry = { root: app.root, groups: [app.xvfb.child.pid, app.driver.child.pid] };
  fs.writeFileSync(process.env.VELQUIN_E2E_SELFTEST_REPORT, JSON.stringify(entry));
}
