// The missing-art page and the art-fix dialog in the real window, on one app
// start, against the fake online services: the tabs and counts; a folder
// rescan that finds a new cover; an album given a chosen picture; Fix All
// with the network limited (nothing asked of the services); Fix All whose
// two artists have only uncertain matches, one named like markup, reviewed
// to the end; a run cancelled while a slow service holds an album; and Fix
// All finding a cover through the cover-art archive's two redirects.
import assert from 'node:assert/strict';
import path from 'node:path';
import { journey } from './harness.mjs';
import { makeCover, makeLibrary, makeTrack } from './fixtures.mjs';
import { button, headingLine } from './lookup.mjs';
import { artistCard } from './pages/library.mjs';
import { candidates, counters, fixPercent, names, reviewCounter, reviewName, reviewPictures, rowButton } from './pages/missingArt.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';

const LOW_TIDE_RELEASE = '5b11f4ce-a62d-471e-81fc-a69a8278c7da';
const LOW_TIDE_FILE = `mbid-${LOW_TIDE_RELEASE}-24801369517_thumb500.jpg`;

// The cover-art archive's front image as it really comes: a 307 to the
// storage service (a protocol-relative Location, as older deployments send),
// a 302 from there to a storage node, and the image.
const coverArtChain = (picture) => [
  {
    host: 'coverartarchive.test',
    path_prefix: `/release/${LOW_TIDE_RELEASE}/front-500`,
    status: 307,
    content_type: 'text/plain; charset=utf-8',
    headers: [['Location', `//archive.test/download/mbid-${LOW_TIDE_RELEASE}/${LOW_TIDE_FILE}`]],
    body: `See: //archive.test/download/mbid-${LOW_TIDE_RELEASE}/${LOW_TIDE_FILE}\n`,
  },
  {
    host: 'archive.test',
    path_prefix: `/download/mbid-${LOW_TIDE_RELEASE}/`,
    status: 302,
    content_type: 'text/html; charset=UTF-8',
    headers: [['Location', `http://ia800305.us.archive.test/31/items/mbid-${LOW_TIDE_RELEASE}/${LOW_TIDE_FILE}`]],
    body: '<html><body>302 Found</body></html>\n',
  },
  { host: 'ia800305.us.archive.test', path_prefix: `/31/items/mbid-${LOW_TIDE_RELEASE}/`, content_type: 'image/jpeg', body_file: picture },
];

// The fake online services: every artist search answers the same two
// uncertain candidates; an accepted one's Wikidata entry names a picture on
// the media store; album searches answer late and find nothing, except Low
// Tide's, whose release has its front image behind the archive's redirects.
const routes = (picture, lowTideCover) => [
  {
    host: 'musicbrainz.test',
    path_prefix: '/ws/2/artist',
    body: JSON.stringify({
      artists: [
        { id: '11111111-1111-4111-8111-111111111111', name: HOSTILE, score: 72 },
        { id: '22222222-2222-4222-8222-222222222222', name: 'Someone Else', disambiguation: 'a different act', score: 60 },
      ],
    }),
  },
  { host: 'musicbrainz.test', path_prefix: '/ws/2/release', body: JSON.stringify({ releases: [] }), delay_ms: 5000 },
  {
    host: 'musicbrainz.test',
    path_prefix: '/ws/2/release?query=release:Low%20Tide%20AND%20artist:Aria%20Lane',
    body: JSON.stringify({
      created: '2026-01-01T00:00:00.000Z',
      count: 1,
      offset: 0,
      releases: [
        { id: LOW_TIDE_RELEASE, score: 100, title: 'Low Tide', 'track-count': 1, 'release-group': { id: 'c1b2a3d4-0000-4000-8000-000000000001' } },
      ],
    }),
  },
  ...coverArtChain(lowTideCover),
  {
    host: 'query.wikidata.test',
    path_prefix: '/',
    body: JSON.stringify({ results: { bindings: [{ image: { value: 'http://commons.wikimedia.test/wiki/Special:FilePath/Face.jpg' } }] } }),
  },
  { host: 'upload.wikimedia.test', path_prefix: '/', content_type: 'image/jpeg', body_file: picture },
  { host: 'commons.wikimedia.test', path_prefix: '/', content_type: 'image/jpeg', body_file: picture },
];

const tabs = (app) => app.exec(`return [...document.querySelectorAll('[role="tab"]')].map((t) => t.textContent)`);
const dialogText = (app) => app.exec(`return document.querySelector('[role="dialog"]')?.innerText ?? ''`);
// Sets a switch of the options view on or off.
async function setSwitch(app, label, on) {
  const control = await app.find(`[role="dialog"] button[role="switch"][aria-label="${label}"]`);
  if ((await app.exec('return arguments[0].getAttribute("aria-checked")', control)) !== String(on)) await app.click(control);
}
// Opens the dialog's Advanced section unless it is open.
async function openAdvanced(app) {
  const toggle = await button(app, 'Advanced', '[role="dialog"]');
  if ((await app.exec('return arguments[0].getAttribute("aria-expanded")', toggle)) !== 'true') await app.click(toggle);
}
const switchOn = (app, label) =>
  app.exec(`return document.querySelector('[role="dialog"] button[role="switch"][aria-label="' + arguments[0] + '"]')?.getAttribute('aria-checked')`, label);
// Whether a JavaScript dialog (an alert) is open.
const alertOpen = (app) => app.requireSession().alertText().then(() => true, () => false);

journey('the missing-art page: rescans, a chosen picture, Fix All limited, reviewed and cancelled', { timeout: 300000 }, async (app, t) => {
  const music = path.join(app.root, 'Music');
  await Promise.all([
    makeLibrary(music),
    makeTrack(path.join(music, 'Aria Lane', 'Paper Moon', '01 Paper.mp3'), { title: 'Paper', artist: 'Aria Lane', album: 'Paper Moon', track: 1 }),
    makeTrack(path.join(music, 'Delta Coast', 'Ghost Tapes', '01 Ghost.mp3'), { title: 'Ghost', artist: 'Delta Coast', album: 'Ghost Tapes', track: 1 }),
    makeTrack(path.join(music, 'Aria Lane', 'Low Tide', '01 Tide.mp3'), { title: 'Tide', artist: 'Aria Lane', album: 'Low Tide', track: 1 }),
  ]);
  const red = await makeCover(path.join(music, 'red.jpg'), { color: 'red' });
  const orange = await makeCover(path.join(app.root, 'orange.jpg'), { color: 'orange' });
  const seeded = await app.invoke([{ cmd: 'add_music_folder', args: { path: music } }, { cmd: 'scan_library' }]);
  assert.ok(seeded.every((line) => 'ok' in line), JSON.stringify(seeded));
  const services = await app.startServices(routes(red, orange));
  await app.start({ hooks: { services, dialog_answers: [red] } });
  await app.click({ text: 'Missing Art' });

  await t.test('tabs and counts; a rescan finds a new folder cover; a chosen picture takes an album off the list', async () => {
    await app.wait(async () => (await tabs(app)).join() === 'Albums (4),Artists (2)', { what: 'the counts' });
    assert.equal(await headingLine(app), '6 items without artwork');
    assert.deepEqual([...(await names(app))].sort(), ['Ghost Tapes', 'Low Tide', 'Night Drive', 'Paper Moon']);
    await app.screenshot('01-albums-tab');
    await app.click({ text: 'Artists (2)' });
    await app.wait(async () => (await names(app)).length === 2, { what: 'the artists' });
    await app.screenshot('02-artists-tab');
    await app.click({ text: 'Albums (4)' });

    await makeCover(path.join(music, 'Delta Coast', 'Night Drive', 'cover.jpg'), { color: 'green' });
    await app.click(await button(app, 'Rescan All Folders'));
    // The count is of every album with art after the pass: Blue Hour's and the new one.
    await app.waitForText('Found art for 2 albums');
    await app.wait(async () => (await tabs(app))[0] === 'Albums (3)', { what: 'Night Drive off the list' });

    await app.click(await rowButton(app, 'Paper Moon', 'Choose Image'));
    await app.wait(async () => (await names(app)).join() === 'Ghost Tapes,Low Tide', { what: 'Paper Moon off the list' });
  });

  await t.test('Fix All with the network limited completes without asking the services', async () => {
    await app.click(await button(app, 'Fix All Missing Art'));
    await openAdvanced(app);
    await setSwitch(app, 'Limit network usage', true);
    await app.screenshot('03-options-advanced');
    await app.click(await button(app, 'Start', '[role="dialog"]'));
    await app.wait(`return document.querySelector('[role="dialog"] [role="status"]')?.textContent === 'Complete'`, {
      what: 'the run to complete',
      timeout: 30000,
    });
    await app.waitForValue(() => counters(app), ['0 fixed', '2 skipped', '0 review', '2 failed'], { what: 'the final counters' });
    await app.waitForValue(() => fixPercent(app), '100%', { what: 'the run at 100 %' });
    await app.screenshot('04-complete');
    assert.deepEqual(app.services.requests(), []);
    await app.click(await button(app, 'Done', '[role="dialog"]'));
    await app.wait(`return !document.querySelector('[role="dialog"]')`, { what: 'the dialog to close' });
  });

  let accepted;
  await t.test('uncertain artist matches are reviewed: a markup name shown as text, one used, one skipped', async () => {
    await app.click(await button(app, 'Fix All Missing Art'));
    // The options are kept from the last run.
    await openAdvanced(app);
    await app.waitForValue(() => switchOn(app, 'Limit network usage'), 'true', { what: 'the network still limited' });
    await setSwitch(app, 'Limit network usage', false);
    await setSwitch(app, 'Fix Album Art', false);
    await app.click(await button(app, 'Start', '[role="dialog"]'));
    await app.waitForValue(() => reviewCounter(app), '1 of 2', { what: 'the review', timeout: 30000 });
    accepted = await reviewName(app);
    const shown = await candidates(app);
    assert.deepEqual(shown.map((c) => c.name), [HOSTILE, 'Someone Else']);
    assert.equal(await reviewPictures(app), 0, 'no picture element made of the name');
    assert.equal(await app.exec(`return document.querySelectorAll('[data-testid="candidate-placeholder"]').length`), 2);
    assert.equal(shown[0].score, 'Confidence: 72%');
    assert.equal(await alertOpen(app), false);
    await app.screenshot('05-review');

    await app.click(await button(app, 'Use this'));
    await app.waitForValue(() => reviewCounter(app), '2 of 2', { what: 'the second item' });
    const other = await reviewName(app);
    assert.notEqual(other, accepted);
    await app.click(await button(app, 'Skip this item'));
    await app.wait(async () => (await tabs(app)).join() === 'Albums (2),Artists (1)', { what: 'the lists after the review' });
    await app.click({ text: 'Artists (1)' });
    await app.wait(async () => (await names(app)).join() === other, { what: 'only the skipped artist left' });
    assert.equal(await alertOpen(app), false);
  });

  await t.test('the accepted artist shows its picture on its library card', async () => {
    await app.click({ text: 'Library' });
    const card = await artistCard(app, accepted);
    await app.exec(`arguments[0].scrollIntoView({ block: 'center' })`, card);
    await app.wait(
      () => app.exec(`const img = arguments[0].querySelector('img'); return !!img && img.complete && img.naturalWidth > 0`, card),
      { what: `the picture on ${accepted}'s card` },
    );
    await app.screenshot('06-artist-card');
  });

  await t.test('a run cancelled while a slow service holds an album ends "Cancelled", not "Nothing to fix"', async () => {
    await app.click({ text: 'Missing Art' });
    await app.click(await button(app, 'Fix All Missing Art'));
    await setSwitch(app, 'Fix Album Art', true);
    await app.click(await button(app, 'Start', '[role="dialog"]'));
    await app.wait(`return document.querySelector('[role="dialog"] [role="status"]')?.textContent === 'Processing albums...'`, {
      what: 'the album phase',
    });
    await app.wait(() => app.services.requests().some((r) => r.target.startsWith('/ws/2/release')), { what: 'the album lookup to be asked' });
    await app.screenshot('07-progress-mid-run');
    await app.click(await button(app, 'Cancel', '[role="dialog"]'));
    await app.wait(`return document.querySelector('[role="dialog"] [role="status"]')?.textContent === 'Cancelled'`, {
      what: 'the run cancelled',
      timeout: 30000,
    });
    const text = await dialogText(app);
    assert.ok(!text.includes('Nothing to fix') && !text.includes('already up to date'), text);
    await app.screenshot('08-cancelled');
    await app.click(await button(app, 'Done', '[role="dialog"]'));
  });

  await t.test("Fix All finds Low Tide's cover behind the archive's two redirects", async () => {
    await app.click(await button(app, 'Fix All Missing Art'));
    await setSwitch(app, 'Fix Artist Images', false);
    await app.click(await button(app, 'Start', '[role="dialog"]'));
    await app.wait(`return document.querySelector('[role="dialog"] [role="status"]')?.textContent === 'Complete'`, {
      what: 'the run to complete',
      timeout: 60000,
    });
    // Ghost Tapes's search still finds nothing; Low Tide's cover came through the chain.
    assert.deepEqual(await counters(app), ['1 fixed', '0 skipped', '0 review', '1 failed']);
    const chain = app.services
      .requests()
      .filter((r) => r.target.includes(LOW_TIDE_RELEASE))
      .map((r) => `${r.host[0]}${r.target}`);
    assert.deepEqual(chain, [
      `coverartarchive.test/release/${LOW_TIDE_RELEASE}/front-500`,
      `archive.test/download/mbid-${LOW_TIDE_RELEASE}/${LOW_TIDE_FILE}`,
      `ia800305.us.archive.test/31/items/mbid-${LOW_TIDE_RELEASE}/${LOW_TIDE_FILE}`,
    ]);
    await app.screenshot('09-fixed-through-redirects');
    await app.click(await button(app, 'Done', '[role="dialog"]'));
    await app.wait(async () => (await names(app)).join() === 'Ghost Tapes', { what: 'Low Tide off the list' });
  });
});
