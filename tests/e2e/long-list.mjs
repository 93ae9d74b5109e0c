// Frame timing in the real window: the time from a click to the first drawn
// row of a long track list, and the frames while the main region scrolls
// from its top to its end in steps, one step a frame. Figures only:
// journeys record them, never check them against a limit.
import { clickToFirst } from './lookup.mjs';
import { rowsOf } from './pages/tracks.mjs';

// Clicks the element that `findClickTarget` (a function body run in the page,
// answering an element; see findScript) finds; answers the milliseconds
// until a row of the track table named `table` is in the document
// (`first`) and the longest gap between frames from the click until
// `settleFrames` frames after that row (`longestFrameGap`).
export async function clickToFirstRow(app, findClickTarget, table, { settleFrames = 30 } = {}) {
  const target = await app.exec(`return (() => { ${findClickTarget} })()`);
  return clickToFirst(app, target, rowsOf(table), { settleFrames });
}

// Scrolls the main region from its top to its end over `steps` frames and
// answers the mean and the longest gap between frames (the first gap, which
// began before the scroll, left out) and, with `countSelector`, how many
// elements match it at the end. The page records the figures and the
// journey polls, so a slow machine meets the wait's limit, not the driver's
// script limit.
export async function scrollFrames(app, { steps = 60, countSelector = null, timeout = 60000 } = {}) {
  await app.exec(
    `const [steps, countSelector] = arguments;
     const main = document.querySelector('main');
     const gaps = [];
     let step = 0, last = performance.now();
     main.scrollTop = 0;
     window.__scrolled = null;
     const tick = (now) => {
       gaps.push(now - last); last = now;
       if (step++ < steps) {
         main.scrollTop = (main.scrollHeight - main.clientHeight) * step / steps;
         requestAnimationFrame(tick);
       } else {
         const measured = gaps.slice(1);
         window.__scrolled = {
           mean: measured.reduce((a, b) => a + b, 0) / measured.length,
           worst: Math.max(...measured),
           drawn: countSelector ? document.querySelectorAll(countSelector).length : null,
         };
       }
     };
     requestAnimationFrame(tick);`,
    steps,
    countSelector,
  );
  return app.wait('return window.__scrolled', { timeout, what: 'the scroll to the end' });
}

export const round = (ms) => Math.round(ms * 10) / 10;

// Opens a long list with a click and scrolls it to its end; answers the
// figures as speed.json keeps them: `longest_frame_gap_ms` is the scroll's
// longest gap (also `scroll_worst_frame_ms`), `open_longest_frame_gap_ms`
// the longest while the list opened; `answer` how its answer came (see
// clickToFirst).
export async function timeLongList(app, findClickTarget, table) {
  const opened = await clickToFirstRow(app, findClickTarget, table);
  const scrolled = await scrollFrames(app, { countSelector: rowsOf(table) });
  return {
    click_to_first_row_ms: round(opened.first),
    longest_frame_gap_ms: round(scrolled.worst),
    rows_drawn: scrolled.drawn,
    open_longest_frame_gap_ms: round(opened.longestFrameGap),
    scroll_mean_frame_ms: round(scrolled.mean),
    scroll_worst_frame_ms: round(scrolled.worst),
    answer: opened.answer,
  };
}
