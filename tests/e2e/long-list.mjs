// Timing a long track list in the real window: the time from a click to the
// first drawn row, and the longest gap between animation frames while the
// main region scrolls from the top to the end in steps, one per frame.
// Figures only: journeys record them, never check them against a limit.
import { clickToFirst } from './lookup.mjs';

// Clicks the element that `findClickTarget` (a function body run in the page,
// answering an element) finds, and answers the milliseconds until a track
// row is in the document under `rowsRoot`.
export async function clickToFirstRow(app, findClickTarget, rowsRoot) {
  const target = await app.exec(`return (() => { ${findClickTarget} })()`);
  const timed = await clickToFirst(app, target, `${rowsRoot} [role="row"].track-row`, { settleFrames: 1 });
  return timed.first;
}

// Scrolls the main region to its end over `steps` frames; answers the
// longest frame gap and how many rows were drawn at the end.
export async function scrollToEnd(app, rowsRoot, { steps = 60 } = {}) {
  await app.exec(
    `const main = document.querySelector('.main-content');
     const root = arguments[0], steps = arguments[1], gaps = [];
     let step = 0, last = performance.now();
     window.__scrolled = null;
     const tick = (now) => {
       gaps.push(now - last); last = now;
       if (step++ < steps) {
         main.scrollTop = (main.scrollHeight - main.clientHeight) * step / steps;
         requestAnimationFrame(tick);
       } else {
         window.__scrolled = {
           longest: Math.max(...gaps.slice(1)),
           drawn: document.querySelectorAll(root + ' [role="row"].track-row').length,
         };
       }
     };
     requestAnimationFrame(tick);`,
    rowsRoot,
    steps,
  );
  return app.wait('return window.__scrolled', { timeout: 60000, what: 'the scroll to the end' });
}

// Opens a long list with a click and scrolls it to its end; answers the
// figures as speed.json keeps them.
export async function timeLongList(app, findClickTarget, rowsRoot) {
  const firstRow = await clickToFirstRow(app, findClickTarget, rowsRoot);
  const scrolled = await scrollToEnd(app, rowsRoot);
  return {
    click_to_first_row_ms: Math.round(firstRow * 10) / 10,
    longest_frame_gap_ms: Math.round(scrolled.longest * 10) / 10,
    rows_drawn: scrolled.drawn,
  };
}
