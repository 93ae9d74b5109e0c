// The Settings page: the music folders, the scan's line and its error
// list, and the themes.
import { queries } from '../lookup.mjs';

// The paths of the listed music folders: each row shows its path as code.
export const listedFolders = (app) =>
  app.exec(`return [...document.querySelectorAll('main li code')].map((p) => p.textContent)`);

// The error texts shown in the main region (alerts).
export const errorBanners = (app) =>
  app.exec(`return [...document.querySelectorAll('main [role="alert"]')].map((b) => b.textContent.trim())`);

// The scan's list of files it could not read, in its status line, or null.
export const scanErrors = (app) =>
  app.exec(`return [...document.querySelectorAll('[role="status"] ul')].find((list) => list.getClientRects().length > 0) ?? null`);

export const chooseTheme = (app, label) => queries(app).clickButton(`Switch to ${label} theme`);
