// A small W3C WebDriver client over Node's fetch: just the calls the journeys
// use, against a WebKitWebDriver on 127.0.0.1. Nothing here starts processes.

// The key under which WebDriver marks a reference to a page element.
export const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    const detail = value && typeof value === 'object' ? `${value.error}: ${value.message}` : String(value);
    super(`WebDriver ${method} ${path} answered ${status}: ${detail}`);
    this.error = value?.error;
    this.status = status;
  }
}

// One call to the driver; answers the "value" member of its reply.
export async function driverRequest(base, method, path, body, { timeoutMs = 60000 } = {}) {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const text = await response.text();
  let value;
  try {
    value = JSON.parse(text).value;
  } catch {
    value = text;
  }
  if (!response.ok) throw new WebDriverError(method, path, response.status, value);
  return value;
}

export const isElement = (value) => value !== null && typeof value === 'object' && ELEMENT_KEY in value;

// One session: every path below is relative to /session/<id>.
export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  static async create(base, capabilities, { timeoutMs = 60000 } = {}) {
    const value = await driverRequest(base, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } }, { timeoutMs });
    return new Session(base, value.sessionId);
  }

  request(method, path, body, options) {
    return driverRequest(this.base, method, `/session/${this.id}${path}`, body, options);
  }

  delete() {
    return driverRequest(this.base, 'DELETE', `/session/${this.id}`, undefined, { timeoutMs: 10000 });
  }

  execute(script, args = []) {
    return this.request('POST', '/execute/sync', { script, args });
  }

  executeAsync(script, args = []) {
    return this.request('POST', '/execute/async', { script, args });
  }

  findAll(selector, from) {
    const scope = from ? `/element/${from[ELEMENT_KEY]}` : '';
    return this.request('POST', `${scope}/elements`, { using: 'css selector', value: selector });
  }

  click(element) {
    return this.request('POST', `/element/${element[ELEMENT_KEY]}/click`, {});
  }

  sendKeys(element, text) {
    return this.request('POST', `/element/${element[ELEMENT_KEY]}/value`, { text });
  }

  // A base64 PNG of the window, or of one element when given.
  screenshot(element) {
    return this.request('GET', element ? `/element/${element[ELEMENT_KEY]}/screenshot` : '/screenshot');
  }

  elementRect(element) {
    return this.request('GET', `/element/${element[ELEMENT_KEY]}/rect`);
  }

  windowRect(rect) {
    return rect ? this.request('POST', '/window/rect', rect) : this.request('GET', '/window/rect');
  }

  url() {
    return this.request('GET', '/url');
  }

  navigate(url) {
    return this.request('POST', '/url', { url });
  }

  refresh() {
    return this.request('POST', '/refresh', {});
  }

  setTimeouts(timeouts) {
    return this.request('POST', '/timeouts', timeouts);
  }

  alertText() {
    return this.request('GET', '/alert/text');
  }

  acceptAlert() {
    return this.request('POST', '/alert/accept', {});
  }

  dismissAlert() {
    return this.request('POST', '/alert/dismiss', {});
  }
}
