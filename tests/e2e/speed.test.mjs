// A large library in the real window: 50,000 hard links of one short untagged
// file, scanned before the window starts (the scanner takes each file name as
// its title and "Unknown" as artist and album), and a playlist of 20,000 of
// them filled through solvaret-invoke. The "Unknown" album, its artist and
// the playlist are each opened with a click and scrolled to their end; the
// first-row times and the longest frame gaps go to speed.json as figures,
// never checked against a limit. What is checked: every list shows its
// count, draws a few hundred rows at most and reaches its last row.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { journey, recordSpeed } from './harness.mjs';
import { makeTrack } from './fixtures.mjs';
import { timeLongList } from './long-list.mjs';

const FILES = 50000;
const PLAYLIST = 20000;
const name = (i) => `Take ${String(i).padStart(5, '0')}`;

// One untagged file, linked under 50,000 names.
async function makeHardLinkedLibrary(folder) {
  const sample = await makeTrack(path.join(path.dirname(folder), 'sample.mp3'), { seconds: 1 });
  fs.mkdirSync(folder, { recursive: true });
  for (let i = 1; i <= FILES; i += 1) fs.linkSync(sample, path.join(folder, `${name(i)}.mp3`));
}

const cardByTitle = (selector, title) =>
  `return [...document.querySelectorAll(${JSON.stringify(selector)})].find((c) => c.title === ${JSON.stringify(title)});`;

// Opens one list with a click, checks what it shows, records its figures.
async function measure(app, key, clickTarget, { count, line, last }) {
  const figures = await timeLongList(app, clickTarget, '.detail-view');
  await recordSpeed(key, { tracks: count, ...figures });
  app.measure(`${key}_click_to_first_row_ms`, figures.click_to_first_row_ms);
  app.measure(`${key}_longest_frame_gap_ms`, figures.longest_frame_gap_ms);
  assert.match(await app.text('.detail-line'), line);
  assert.ok(figures.rows_drawn < 400, `${key}: rows drawn: ${figures.rows_drawn}`);
  await app.wait(
    `return [...document.querySelectorAll('.detail-view .track-title')].some((el) => el.textContent === ${JSON.stringify(last)})`,
    { what: `the last row of ${key} after scrolling to the end` },
  );
  await app.screenshot(`${key}-end`);
}

journey('a library of 50,000 files: the album, the artist and a 20,000-track playlist', { timeout: 400000 }, async (app) => {
  const music = path.join(app.root, 'Music');
  await makeHardLinkedLibrary(music);
  const scanned = await app.invoke(
    [{ cmd: 'add_music_folder', args: { path: music } }, { cmd: 'scan_library' }, { cmd: 'create_playlist', args: { name: 'Long Drive' } }],
    { timeout: 300000 },
  );
  assert.ok(scanned.every((line) => 'ok' in line), JSON.stringify(scanned).slice(0, 500));
  assert.equal(scanned[1].ok.files_indexed, FILES);
  const playlistId = scanned[2].ok.id;
  const [album] = await app.invoke([{ cmd: 'get_album_tracks', args: { album: 'Unknown', albumArtist: 'Unknown' } }]);
  const ids = album.ok.slice(0, PLAYLIST).map((track) => track.id);
  const added = await app.invoke(
    ids.map((trackId) => ({ cmd: 'add_track_to_playlist', args: { playlistId, trackId } })),
    { timeout: 300000 },
  );
  assert.ok(added.every((line) => 'ok' in line), JSON.stringify(added.find((line) => !('ok' in line))));
  const lastInPlaylist = album.ok[PLAYLIST - 1].title;

  await app.start();
  await app.wait(`return document.querySelectorAll('.album-card').length > 0`, { what: 'the album card', timeout: 30000 });
  await measure(app, 'unknown_album', cardByTitle('.album-card', 'Unknown'), {
    count: FILES,
    line: new RegExp(`^Unknown · ${FILES} tracks$`),
    last: name(FILES),
  });

  await app.click({ text: 'Back to Library' });
  await app.wait(`return document.querySelectorAll('.artist-card').length > 0`, { what: 'the artist card' });
  await measure(app, 'unknown_artist', cardByTitle('.artist-card', 'Unknown'), {
    count: FILES,
    line: new RegExp(`^${FILES} tracks$`),
    last: name(FILES),
  });

  await app.click({ text: 'Playlists' });
  await app.wait(`return !!document.querySelector('.playlist-card button[title="Long Drive"]')`, { what: 'the playlist card' });
  await measure(app, 'playlist_20000', `return document.querySelector('.playlist-card button[title="Long Drive"]');`, {
    count: PLAYLIST,
    line: new RegExp(`^${PLAYLIST} tracks · \\d+h \\d+m$`),
    last: lastInPlaylist,
  });
});
