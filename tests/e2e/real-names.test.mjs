// A library of real-world names in the real window: search folds case in
// every script and says when its limit, not the library, ended the answer;
// a right-to-left artist keeps "artist · year" in order; long titles that
// differ only at their end can be read whole; and the devices page says
// where a sync really puts the files, whatever the folder template.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { journey } from './harness.mjs';
import { makePlayer, makeTrack } from './fixtures.mjs';
import { button, clickInView, queries, setField } from './lookup.mjs';
import { savedPlayerRow, templateActual, templatePreview } from './pages/devices.mjs';
import { albumCard } from './pages/library.mjs';
import { rowTitles as tableTitles, titleCells } from './pages/tracks.mjs';

const ARABIC_BAND = 'فرقة النور';
const ARABIC_ALBUM = 'النور';
const LONG_TITLE = 'A Very Long Title That Keeps Going Well Past The Width Of Its Column In The Track List, Take';
const FILLERS = 205;

journey('real names: every script, every direction, and where a sync puts the files', { timeout: 150000 }, async (app, t) => {
  const music = path.join(app.root, 'Music');
  const player = makePlayer(path.join(app.root, 'FAKEDAP'));
  await Promise.all([
    makeTrack(path.join(music, 'Clair', 'Noms', '01.mp3'), { title: 'Éléonore', artist: 'Clair', album: 'Noms', track: 1, seconds: 1 }),
    ...['One', 'Two', 'Three'].map((n, i) =>
      makeTrack(path.join(music, 'Clair', 'Noms', `0${i + 2}.mp3`), {
        title: `${LONG_TITLE} ${n}`,
        artist: 'Clair',
        album: 'Noms',
        track: i + 2,
        seconds: 1,
      }),
    ),
    makeTrack(path.join(music, 'Zvezda', '01.mp3'), { title: 'Ночь', artist: 'ЗВЕЗДА', album: 'Небо', track: 1, seconds: 1 }),
    makeTrack(path.join(music, 'Nour', '01.mp3'), {
      title: 'سلام',
      artist: ARABIC_BAND,
      albumArtist: ARABIC_BAND,
      album: ARABIC_ALBUM,
      year: 1971,
      track: 1,
      seconds: 1,
    }),
  ]);
  const seeded = await app.invoke([{ cmd: 'add_music_folder', args: { path: music } }, { cmd: 'scan_library' }]);
  assert.ok(seeded.every((line) => 'ok' in line), JSON.stringify(seeded));
  // More matches than one search answers, straight into the database: what
  // is looked at is the page's line, not the scanner.
  await promisify(execFile)('sqlite3', [
    path.join(app.dataDir, 'library.db'),
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${FILLERS})
     INSERT INTO tracks (path, title, artist, album, album_artist, track_no, duration_ms)
       SELECT '/nowhere/filler/' || i || '.flac', 'Filler ' || printf('%03d', i), 'Filler', 'Filler', 'Filler', i, 1000 FROM n;`,
  ]);
  await app.start({ hooks: { volumes: [player] } });

  const search = async (text) => {
    await setField(app, await app.find('#global-search-input'), text);
    await app.wait(async () => (await app.exec(`return location.pathname === '/search' && new URLSearchParams(location.search).get('q')`)) === text, {
      what: `the address for ${text}`,
    });
  };
  const statusLine = () => app.exec(`return document.querySelector('main [role="status"]')?.textContent ?? null`);
  const rowTitles = () => tableTitles(app);
  const answered = async (status, titles) => (await statusLine()) === status && (await rowTitles()).join('|') === titles.join('|');

  await t.test('search folds case in every script, both ways', async () => {
    await app.waitForText('Library');
    for (const [query, title] of [
      ['éléonore', 'Éléonore'],
      ['ÉLÉONORE', 'Éléonore'],
      ['звезда', 'Ночь'],
      ['НЕБО', 'Ночь'],
    ]) {
      await search(query);
      await app.wait(() => answered('1 track found', [title]), { what: `${query} to find ${title}` });
    }
    await app.screenshot('01-search-cyrillic-capitals');
  });

  await t.test('a search the limit cut says so instead of a total', async () => {
    await search('filler');
    await app.wait(async () => (await statusLine()) === 'Showing the first 200 matches' && (await rowTitles()).length > 0, {
      what: 'the limit line',
    });
    await app.screenshot('02-search-limit');
  });

  await t.test('a right-to-left artist stays before the year, and long titles read whole', async () => {
    await app.click({ text: 'Library' });
    const card = await albumCard(app, ARABIC_ALBUM);
    await app.exec(`arguments[0].scrollIntoView({ block: 'center' })`, card);
    // The artist, isolated, is drawn wholly to the left of " · 1971".
    const order = await app.exec(
      `const line = arguments[0].lastElementChild;
       const name = line.querySelector('bdi');
       const year = [...line.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.includes('1971'));
       const range = document.createRange(); range.selectNodeContents(year);
       return { text: line.textContent, nameRight: name.getBoundingClientRect().right, yearLeft: range.getBoundingClientRect().left };`,
      card,
    );
    assert.equal(order.text, `${ARABIC_BAND} · 1971`);
    assert.ok(order.nameRight <= order.yearLeft + 1, JSON.stringify(order));
    await app.screenshot('03-rtl-album-card');

    await clickInView(app, await albumCard(app, 'Noms'));
    await app.wait(async () => (await rowTitles()).length === 4, { what: 'the album tracks' });
    const cells = await titleCells(app);
    const long = cells.filter((c) => c.text.startsWith(LONG_TITLE));
    assert.equal(long.length, 3);
    for (const cell of long) assert.equal(cell.title, cell.text, 'the whole title on hover');
    assert.ok(long.every((cell) => cell.cut), 'the long titles are cut in the list');
    assert.equal(new Set(long.map((cell) => cell.title)).size, 3);
    assert.deepEqual(await rowTitles(), ['Éléonore', ...['One', 'Two', 'Three'].map((n) => `${LONG_TITLE} ${n}`)]);
    await app.screenshot('04-long-titles');
  });

  await t.test('the set-up view and the device list say where a sync really writes', async () => {
    await app.click({ text: 'Devices' });
    await app.click(await button(app, 'Select as DAP'));
    await app.click(await button(app, '{genre}/{artist}/{album}'));
    // The preview follows the chosen template: waited for, then read.
    const preview = await app.waitForValue(async () => app.text(await templatePreview(app)), /^Preview: .*\/Rock\/Harbor Moths\/Paper Lighthouse\/track\.mp3$/, {
      what: "the chosen template's preview",
    });
    const root = preview.replace(/^Preview: /, '').replace(/\/Rock\/Harbor Moths\/Paper Lighthouse\/track\.mp3$/, '');
    assert.equal(await app.text(await templatePreview(app)), `Preview: ${root}/Rock/Harbor Moths/Paper Lighthouse/track.mp3`);
    assert.equal(
      await app.text(await templateActual(app)),
      `A sync writes it to: ${root}/Music/Harbor Moths/Paper Lighthouse/01 - track.mp3. ` +
        'The template is kept with the profile; syncs use the fixed layout Music/{artist}/{album}/NN - {title}.',
    );
    await app.exec(`arguments[0].scrollIntoView({ block: 'center' })`, await templateActual(app));
    await app.screenshot('05-setup-true-layout');
    await app.click(await button(app, 'Save Device Profile'));
    const layout = '{genre}/{artist}/{album} (kept with the profile; syncs write Music/{artist}/{album}/NN - {title})';
    await app.wait(
      async () => {
        const line = await queries(app).queryRole(null, layout, { within: await savedPlayerRow(app, 'FAKEDAP'), partial: true });
        return line !== null && (await app.exec('return arguments[0].textContent', line)).endsWith(layout);
      },
      { what: 'the layout beside the template' },
    );
    await app.screenshot('06-device-list-true-layout');
  });
});
