// Finding the page's elements as a user names them: by role and accessible
// name, or by visible text, never by class names. Every finder waits for a
// visible match (see App.wait) and answers a WebDriver element reference.

// Runs in the page: the first visible element of `role` whose accessible
// name is `name` (exactly, or containing it when `partial`), under `scope`
// (an element, or the document). A role of null matches any element whose
// own visible text is `name`.
const FIND_IN_PAGE = `
const [role, name, scope, partial] = arguments;
const IMPLICIT = [
  ['button', 'button, input[type="button"], input[type="submit"], summary'],
  ['link', 'a[href]'],
  ['heading', 'h1, h2, h3, h4, h5, h6'],
  ['textbox', 'input:not([type]), input[type="text"], input[type="search"], textarea'],
  ['checkbox', 'input[type="checkbox"]'],
  ['radio', 'input[type="radio"]'],
  ['list', 'ul, ol'],
  ['listitem', 'li'],
  ['navigation', 'nav'],
  ['img', 'img[alt]'],
  ['dialog', 'dialog'],
  ['region', 'section[aria-label], section[aria-labelledby]'],
  ['form', 'form[aria-label], form[aria-labelledby]'],
];
const roleOf = (el) => el.getAttribute('role') || (IMPLICIT.find(([, sel]) => el.matches(sel)) || [null])[0];
const text = (el) => (el.textContent || '').replace(/\\s+/g, ' ').trim();
const nameOf = (el) => {
  const label = el.getAttribute('aria-label');
  if (label) return label.trim();
  const by = el.getAttribute('aria-labelledby');
  if (by) return by.split(/\\s+/).map((id) => text(document.getElementById(id) || document.createElement('i'))).join(' ').trim();
  if (el.labels && el.labels.length) return text(el.labels[0]);
  if (el.matches('input, textarea')) return el.getAttribute('placeholder') || el.getAttribute('title') || '';
  if (el.matches('img')) return el.getAttribute('alt') || '';
  return text(el) || el.getAttribute('title') || '';
};
const fits = (value) => (partial ? value.includes(name) : value === name);
const visible = (el) => el.getClientRects().length > 0;
const root = scope || document;
if (role === null) {
  const all = [...root.querySelectorAll('body *')].filter((el) => visible(el) && fits(text(el)));
  // The innermost: no child of it shows the same text.
  return all.find((el) => ![...el.children].some((child) => fits(text(child)))) || null;
}
return [...root.querySelectorAll('*')].find((el) => roleOf(el) === role && visible(el) && (name === undefined || fits(nameOf(el)))) || null;
`;

// The queries of one App.
export function queries(app) {
  const describe = (role, name, scope) =>
    `${role ?? 'text'} ${JSON.stringify(name)}${scope ? ' (in its scope)' : ''}`;
  const q = {
    // Waits for the element of `role` named `name`.
    byRole(role, name, { within = null, partial = false, timeout = 15000 } = {}) {
      return app.wait(() => app.exec(FIND_IN_PAGE, role, name, within, partial), {
        timeout,
        what: describe(role, name, within),
      });
    },
    // The element of `role` named `name` now, or null.
    queryRole(role, name, { within = null, partial = false } = {}) {
      return app.exec(FIND_IN_PAGE, role, name, within, partial);
    },
    // Waits for the innermost visible element whose text is `text`.
    byText(text, { within = null, partial = false, timeout = 15000 } = {}) {
      return app.wait(() => app.exec(FIND_IN_PAGE, null, text, within, partial), {
        timeout,
        what: describe(null, text, within),
      });
    },
    async clickRole(role, name, options) {
      return app.click(await q.byRole(role, name, options));
    },
    button: (name, options) => q.byRole('button', name, options),
    clickButton: (name, options) => q.clickRole('button', name, options),
    // A cell's or an element's visible text.
    textOf: (element) => app.exec('return (arguments[0].textContent || "").trim()', element),
  };
  return q;
}
