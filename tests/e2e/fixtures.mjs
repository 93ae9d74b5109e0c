// Fixture builders for journeys: tagged audio files and covers made with
// ffmpeg at test time, a small music library, a large library written into
// the database, a temporary folder as the player and the files on it, and
// the average colour of a screenshot.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

export async function ffmpeg(args, input) {
  try {
    const running = run('ffmpeg', ['-hide_banner', '-loglevel', 'error', ...(input ? [] : ['-nostdin']), '-y', ...args], {
      encoding: 'buffer',
      maxBuffer: 1 << 26,
    });
    if (input) running.child.stdin.end(input);
    return await running;
  } catch (error) {
    throw new Error(`ffmpeg ${args.join(' ')} failed: ${error.stderr?.toString() || error.message}`);
  }
}

// A short tone with tags. The format follows the file's extension (.mp3,
// .flac, .ogg, .m4a); `frequency` keeps tracks apart; CD-like `sampleRate`
// and `channels` make a file that takes a while to transcode.
export async function makeTrack(
  file,
  { title, artist, album, albumArtist, track, year, genre, seconds = 2, frequency = 440, sampleRate = 22050, channels = 1 } = {},
) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const tags = { title, artist, album, album_artist: albumArtist, track, date: year, genre };
  const metadata = Object.entries(tags)
    .filter(([, value]) => value !== undefined)
    .flatMap(([key, value]) => ['-metadata', `${key}=${value}`]);
  await ffmpeg(['-f', 'lavfi', '-i', `sine=frequency=${frequency}:duration=${seconds}`, '-ar', String(sampleRate), '-ac', String(channels), ...metadata, file]);
  return file;
}

// A square JPEG of one colour (an ffmpeg colour name or 0xRRGGBB).
export async function makeCover(file, { color = 'blue', size = 300 } = {}) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  await ffmpeg(['-f', 'lavfi', '-i', `color=c=${color}:s=${size}x${size}`, '-frames:v', '1', '-q:v', '2', file]);
  return file;
}

// The library most journeys start from: two artists, two albums, four tracks;
// "Blue Hour" has a blue cover.jpg, "Night Drive" has no art. Answers the
// folder with the counts a scan should find.
export const LIBRARY = {
  tracks: 4,
  albums: 2,
  artists: 2,
  albumsWithArt: ['Blue Hour'],
};

export async function makeLibrary(folder) {
  const blue = path.join(folder, 'Aria Lane', 'Blue Hour');
  const night = path.join(folder, 'Delta Coast', 'Night Drive');
  await Promise.all([
    makeTrack(path.join(blue, '01 Morning.flac'), { title: 'Morning', artist: 'Aria Lane', album: 'Blue Hour', track: 1, year: 2021, genre: 'Ambient', frequency: 330 }),
    makeTrack(path.join(blue, '02 Evening.flac'), { title: 'Evening', artist: 'Aria Lane', album: 'Blue Hour', track: 2, year: 2021, genre: 'Ambient', frequency: 392 }),
    makeCover(path.join(blue, 'cover.jpg'), { color: 'blue' }),
    makeTrack(path.join(night, '01 Tunnel.mp3'), { title: 'Tunnel', artist: 'Delta Coast', album: 'Night Drive', track: 1, year: 2019, genre: 'Synthwave', frequency: 523 }),
    makeTrack(path.join(night, '02 Exit.mp3'), { title: 'Exit', artist: 'Delta Coast', album: 'Night Drive', track: 2, year: 2019, genre: 'Synthwave', frequency: 587 }),
  ]);
  return { folder, ...LIBRARY };
}

// makeLibrary in the journey's "Music" folder, added and scanned through the
// headless command line before the window starts. Answers the folder and the
// scanned albums.
export async function seedLibrary(app) {
  const music = path.join(app.root, 'Music');
  await makeLibrary(music);
  const seeded = await app.invoke([
    { cmd: 'add_music_folder', args: { path: music } },
    { cmd: 'scan_library' },
    { cmd: 'get_album_list' },
  ]);
  const failed = seeded.filter((line) => !('ok' in line));
  if (failed.length > 0) throw new Error(`seeding the library failed: ${JSON.stringify(seeded)}`);
  return { music, albums: seeded[2].ok };
}

// A temporary folder standing in for a player's volume: empty, writable.
export function makePlayer(folder) {
  fs.mkdirSync(folder, { recursive: true });
  return folder;
}

// The average colour of an image as [r, g, b], 0 to 255, through ffmpeg's
// area scaling down to one pixel.
export async function averageColour(image) {
  const { stdout } = await ffmpeg(['-i', image, '-vf', 'scale=1:1:flags=area', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-']);
  return [...stdout.subarray(0, 3)];
}
// Whether an average colour is plainly red, or plainly blue.
export const isRed = ([r, g, b]) => r > 180 && g < 80 && b < 80;
export const isBlue = ([r, g, b]) => b > 180 && r < 80 && g < 80;

// Every file under `folder`, relative to it, sorted.
export function filesUnder(folder) {
  const found = [];
  const walk = (dir) => {
    for (const entry of fs.existsSync(dir) ? fs.readdirSync(dir, { withFileTypes: true }) : []) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else found.push(path.relative(folder, full));
    }
  };
  walk(folder);
  return found.sort();
}

export const LARGE_LIBRARY_TRACKS = 50000;

// The large library: 50,000 tracks of one artist and one album written
// straight into the library database; what is measured is the page, not the
// scanner, and nothing plays or copies them.
export async function insertLargeLibrary(database) {
  const sql = `
    INSERT INTO artists (name) VALUES ('Bulk Artist');
    INSERT INTO albums (name, album_artist) VALUES ('Bulk Album', 'Bulk Artist');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${LARGE_LIBRARY_TRACKS})
    INSERT INTO tracks (path, title, artist, album, album_artist, track_no, duration_ms, added_at)
      SELECT '/nowhere/bulk/' || printf('%05d', i) || '.flac', 'Bulk ' || printf('%05d', i),
             'Bulk Artist', 'Bulk Album', 'Bulk Artist', i, 2000, '2000-01-01 00:00:00' FROM n;`;
  await run('sqlite3', [database, sql]);
}

// A library of many albums, each with a cached cover: 1,000 albums of ten
// tracks by 300 artists, written straight into the library database; one
// cover made with ffmpeg is linked into the art cache under every album's
// name. Answers the counts.
export const MANY_ALBUMS = { albums: 1000, artists: 300, tracksPerAlbum: 10 };

export async function insertManyAlbums(dataDir) {
  const { albums, artists, tracksPerAlbum } = MANY_ALBUMS;
  const database = path.join(dataDir, 'library.db');
  const cache = path.join(dataDir, 'art_cache');
  const artist = (i) => `'Artist ' || printf('%03d', ${i})`;
  const sql = `
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${artists})
    INSERT INTO artists (name) SELECT ${artist('i')} FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${albums})
    INSERT INTO albums (name, album_artist, year) SELECT 'Album ' || printf('%04d', i), ${artist('(i - 1) % ' + artists + ' + 1')}, 1970 + i % 50 FROM n;
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${albums * tracksPerAlbum - 1})
    INSERT INTO tracks (path, title, artist, album, album_artist, track_no, duration_ms, added_at)
      SELECT '/nowhere/many/' || printf('%05d', i) || '.flac', 'Song ' || printf('%05d', i),
             ${artist('(i / ' + tracksPerAlbum + ') % ' + artists + ' + 1')}, 'Album ' || printf('%04d', i / ${tracksPerAlbum} + 1),
             ${artist('(i / ' + tracksPerAlbum + ') % ' + artists + ' + 1')}, i % ${tracksPerAlbum} + 1, 200000, '2000-01-01 00:00:00' FROM n;
    UPDATE albums SET art_source = 'folder', art_cache_path = '${cache}/' || id || '_300.jpg', art_hash = 'h' || id;`;
  await run('sqlite3', [database, sql]);
  fs.mkdirSync(cache, { recursive: true });
  const cover = path.join(cache, 'model.jpg');
  await makeCover(cover, { color: 'teal' });
  const { stdout } = await run('sqlite3', [database, 'SELECT id FROM albums']);
  for (const id of stdout.split('\n').filter(Boolean)) fs.linkSync(cover, path.join(cache, `${id}_300.jpg`));
  return { albums, artists, tracks: albums * tracksPerAlbum };
}
