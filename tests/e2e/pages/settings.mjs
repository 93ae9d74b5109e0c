// The Settings page: the music folders, the scan's line and its error
// list, and the notices of the page.

// The paths of the listed music folders: each row shows its path as code.
export const listedFolders = (app) =>
  app.exec(`return [...document.querySelectorAll('main ul[aria-label="Music folders"] li code')].map((p) => p.textContent)`);

// The scan's errors in its status line ({head: "12 error(s):", lines}), or
// null when it lists none.
export const scanErrors = (app) =>
  app.exec(`
    const list = [...document.querySelectorAll('main [role="status"] ul')].find((ul) => ul.getClientRects().length > 0);
    return list ? { head: list.previousElementSibling?.textContent ?? null, lines: [...list.children].map((li) => li.textContent) } : null;`);

// The texts of the notices of the main region (its status lines, alerts and
// notes), in order.
export const notices = (app) =>
  app.exec(`return [...document.querySelectorAll('main [role="status"], main [role="alert"], main [role="note"]')].map((b) => b.textContent)`);

