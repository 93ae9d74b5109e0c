// The window itself: its size and minimum, its address and routes across a
// refresh, the open dialog as steered by the test hooks, the page's content
// policy, navigation that must not leave the page, and start-up failures.
import assert from 'node:assert/strict';
import path from 'node:path';
import { APP_URL, bridgeModule, holds, journey } from './harness.mjs';
import { seedLibrary } from './fixtures.mjs';
import { titleText } from './pages/library.mjs';

const size = ({ width, height }) => ({ width, height });
// The open page's heading.
const heading = (app) => titleText(app);

// The "[test-hooks] dialog {...}" lines of the app's log, as objects.
const loggedDialogs = (app) =>
  app
    .log()
    .split('\n')
    .filter((line) => line.startsWith('[test-hooks] dialog '))
    .map((line) => JSON.parse(line.slice('[test-hooks] dialog '.length)));

journey('size, minimum size, address, a refreshed route, and dialog answers in order', async (app) => {
  const music = path.join(app.root, 'Music');
  const art = path.join(app.root, 'cover.png');
  await app.start({ hooks: { dialog_answers: [music, art] } });

  assert.deepEqual(size(await app.rect()), { width: 1280, height: 800 });
  assert.equal(await app.url(), APP_URL);
  assert.equal(await app.exec('return location.pathname'), '/');

  await app.rect({ width: 600, height: 400 });
  const smallest = await app.wait(async () => {
    const rect = size(await app.rect());
    return rect.width === 900 && rect.height === 600 ? rect : null;
  }, { what: 'the window to stop at 900x600' });
  assert.deepEqual(smallest, { width: 900, height: 600 });
  await app.screenshot('01-smallest');

  await app.exec(`history.pushState(null, '', '/settings')`);
  await app.refresh();
  await app.waitForValue(() => app.url(), `${APP_URL}settings`, { what: 'the settings address after the refresh' });
  await app.wait(async () => (await heading(app)) === 'Settings', { what: 'the Settings page after the refresh' });
  await app.screenshot('02-settings-after-refresh');

  const dialog = JSON.stringify(bridgeModule('dialog'));
  const asks = [
    { directory: true, multiple: false },
    { multiple: false, filters: [{ name: 'Images', extensions: ['png', 'jpg'] }] },
    { directory: true },
  ];
  const answers = [];
  for (const options of asks) {
    answers.push(await app.evaluate(`import(${dialog}).then((m) => m.open(${JSON.stringify(options)}))`));
  }
  assert.deepEqual(answers, [{ value: music }, { value: art }, { value: null }]);
  const logged = await app.wait(() => (loggedDialogs(app).length === asks.length ? loggedDialogs(app) : null), {
    what: 'one log line per dialog request',
  });
  logged.forEach((options, i) => assert.deepEqual({ ...options, ...asks[i] }, options, `dialog ${i} logged ${JSON.stringify(options)}`));
});

journey('the content policy, and addresses that must not replace the page', async (app) => {
  const { albums } = await seedLibrary(app);
  const album = albums.find((a) => a.name === 'Blue Hour');
  assert.ok(album?.art_cache_path, JSON.stringify(albums));
  await app.start();

  const port = (await app.command('get_audio_server_port')).value;
  assert.ok(Number.isInteger(port) && port > 0, `media port ${port}`);
  const artUrl = `http://127.0.0.1:${port}/art/${album.id}_300.jpg`;
  const probes = await app.evaluate(`(async () => {
      const outcome = (promise) => promise.then(() => 'answered', () => 'refused');
      const image = await new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve({ loaded: true, width: img.naturalWidth });
        img.onerror = () => resolve({ loaded: false });
        img.src = ${JSON.stringify(artUrl)};
      });
      return {
        mediaFetch: await outcome(fetch(${JSON.stringify(artUrl)})),
        ownOrigin: await outcome(fetch(location.origin + '/index.html')),
        image,
      };
    })()`);
  assert.deepEqual(probes.value, { mediaFetch: 'refused', ownOrigin: 'refused', image: { loaded: true, width: 300 } });

  await app.exec(`
    window.__ran = false;
    const script = document.createElement('script');
    script.textContent = 'window.__ran = true';
    document.head.append(script);`);
  await holds(() => app.exec('return window.__ran === false'), { ms: 300, what: 'the injected inline script never running' });

  // Addresses outside the page: neither replaces it; a new-window link goes
  // to the system's opener and nowhere else.
  await app.exec('window.__stayed = true');
  for (const address of ['https://example.com/elsewhere', 'file:///etc/hostname']) {
    await app.exec('location.href = arguments[0]', address);
    await holds(() => app.exec(`return window.__stayed === true && location.href === ${JSON.stringify(APP_URL)}`), {
      ms: 500,
      what: `the page after location was set to ${address}`,
    });
  }
  assert.deepEqual(app.opened(), []);
  await app.exec(`
    const link = document.createElement('a');
    link.id = 'outside-link';
    link.href = 'https://example.com/notes';
    link.target = '_blank';
    link.textContent = 'Release notes';
    link.style.cssText = 'position:fixed;top:10px;left:300px;z-index:99999';
    document.body.append(link);`);
  await app.click('#outside-link');
  await app.wait(() => app.opened().length > 0, { what: 'the link to reach xdg-open' });
  await holds(() => app.exec(`return window.__stayed === true && location.href === ${JSON.stringify(APP_URL)}`), {
    ms: 500,
    what: 'the page after the new-window link',
  });
  assert.deepEqual(app.opened(), [['https://example.com/notes']]);
  assert.equal((await app.requireSession().request('GET', '/window/handles')).length, 1);
  await app.screenshot('03-after-outside-addresses');
});

journey('start-up failures end with exit code 101 and say why', async (app) => {
  const cases = [
    { name: 'no display', run: { display: false, hooks: { automation: false } }, says: /display/i },
    { name: 'an unknown hooks key', run: { hooks: { automation: false, dialog_answer: [] } }, says: /dialog_answer/ },
    { name: 'a hooks value of the wrong kind', run: { hooks: { automation: 'yes' } }, says: /automation/ },
  ];
  for (const { name, run, says } of cases) {
    const { code, stderr } = await app.runDirect(run);
    assert.equal(code, 101, `${name}: exit ${code}, stderr: ${stderr}`);
    assert.match(stderr, says, name);
  }
});
