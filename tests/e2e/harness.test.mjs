// The harness itself: journeys that fail, by a check or by never ending,
// leave a failure screenshot named after them and their timings, and no
// process or temporary folder behind.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { processesLeft, runJourneyFile } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const CASES = [
  { file: 'failed-check', journey: 'a failed check', says: /1 \+ 1|2 !== 3|Expected values to be strictly equal/ },
  { file: 'never-ends', journey: 'a journey that never ends', says: /took longer than 20000 ms/ },
];

test('failing journeys leave their screenshots and nothing running', { timeout: 150000 }, async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'solvaret-e2e-self-'));
  try {
    const artifacts = path.join(work, 'artifacts');
    const runs = await Promise.all(
      CASES.map(({ file }) =>
        runJourneyFile(path.join(here, 'self-test', `${file}.mjs`), {
          VELQUIN_E2E_ARTIFACTS: artifacts,
          VELQUIN_E2E_SELFTEST_REPORT: path.join(work, `${file}.json`),
        }),
      ),
    );
    const timings = JSON.parse(fs.readFileSync(path.join(artifacts, 'timings.json'), 'utf8'));
    CASES.forEach(({ file, journey, says }, i) => {
      const { code, output } = runs[i];
      assert.notEqual(code, 0, `${file}: ${output}`);
      assert.match(output, says, file);

      const shots = fs.readdirSync(path.join(artifacts, file));
      const expected = `FAILED-${journey.replace(/ /g, '-')}.png`;
      assert.deepEqual(shots, [expected], file);
      assert.equal(fs.readFileSync(path.join(artifacts, file, expected)).subarray(1, 4).toString(), 'PNG', file);
      assert.equal(timings[file]?.[journey]?.passed, false, `${file}: ${JSON.stringify(timings[file])}`);
      assert.equal(timings[file][journey].start_to_first_paint_ms.length, 1, file);

      const started = JSON.parse(fs.readFileSync(path.join(work, `${file}.json`), 'utf8'));
      assert.equal(fs.existsSync(started.root), false, `${file}: ${started.root} is left`);
      assert.deepEqual(processesLeft(started), [], `${file}: processes left`);
    });
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});
