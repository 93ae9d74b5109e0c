// Fixture builders for journeys: tagged audio files and covers made with
// ffmpeg at test time, a small music library, a temporary folder as the
// player, and the average colour of a screenshot.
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
