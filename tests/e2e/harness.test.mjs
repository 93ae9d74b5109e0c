// The harness itself: journeys that fail leave a failure screenshot named
// after them, their timings, and no process or temporary folder behind.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { processesLeft, runJourneyFile } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

test('failing journeys leave their screenshots and nothing running', { timeout: 120000 }, async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'solvaret-e2e-self-'));
  try {
    const artifacts = path.join(work, 'artifacts');
    const reports = path.join(work, 'reports');
    fs.mkdirSync(reports);
    const { code, output } = await runJourneyFile(path.join(here, 'self-test', 'fails-on-purpose.mjs'), {
      VELQUIN_E2E_ARTIFACTS: artifacts,
      VELQUIN_E2E_SELFTEST_REPORT: reports,
    });
    assert.notEqual(code, 0, output);
    assert.match(output, /took longer than 8000 ms/);

    const shots = fs.readdirSync(path.join(artifacts, 'fails-on-purpose')).sort();
    assert.deepEqual(shots, ['FAILED-a-failed-check.png', 'FAILED-a-journey-that-never-ends.png']);
    for (const shot of shots) {
      const png = fs.readFileSync(path.join(artifacts, 'fails-on-purpose', shot));
      assert.equal(png.subarray(1, 4).toString(), 'PNG', shot);
    }
    const timings = JSON.parse(fs.readFileSync(path.join(artifacts, 'timings.json'), 'utf8'))['fails-on-purpose'];
    assert.deepEqual(Object.keys(timings).sort(), ['a failed check', 'a journey that never ends']);
    assert.ok(Object.values(timings).every((t) => t.passed === false && t.start_to_first_paint_ms.length === 1));

    for (const name of ['check', 'hang']) {
      const started = JSON.parse(fs.readFileSync(path.join(reports, `${name}.json`), 'utf8'));
      assert.equal(fs.existsSync(started.root), false, `${name}: ${started.root} is left`);
      assert.deepEqual(processesLeft(started), [], `${name}: processes left`);
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});
