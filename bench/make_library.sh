#!/usr/bin/env bash
# Makes the scan benchmark's music library: ALBUMS albums (default 1,000) of
# ten one-second tagged tracks, in MP3, FLAC, Ogg Vorbis, M4A and Opus. Art
# by album: 40 % with a distinct 600x600 cover.jpg beside the tracks, 20 %
# with a distinct picture embedded in every track (MP3, FLAC or M4A), 40 %
# without art; ART=none makes a library without any art.
#   bench/make_library.sh [output folder] [build folder]
#   (default /tmp/velquin-bench-library and ./build; ALBUMS=5000 makes
#   50,000 tracks; ALBUMS_LAST=9 still makes a 10-album library)
# Each format's audio is encoded once; every track is a copy of it that the
# build's tag-copies tool tags, JOBS (default: the number of cores) at a time.
# Keep the folder outside the repository.
set -euo pipefail

out="${1:-/tmp/velquin-bench-library}"
build="${2:-$(dirname "$0")/../build}"
jobs="${JOBS:-$(nproc)}"
albums="${ALBUMS:-$((${ALBUMS_LAST:-999} + 1))}"
art="${ART:-mixed}"
tagger="$build/tag-copies"
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed" >&2; exit 1; }
[[ -x $tagger ]] || { echo "no $tagger: build the project first" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
work="$(mktemp -d /tmp/velquin-make-library.XXXXXX)"
trap 'rm -rf "$work"' EXIT

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

formats=(mp3 flac ogg m4a opus)
declare -A codec=(
  [mp3]="-c:a libmp3lame -b:a 128k -id3v2_version 3"
  [flac]="-c:a flac"
  [ogg]="-c:a libvorbis -q:a 3"
  [m4a]="-c:a aac -b:a 128k"
  [opus]="-c:a libopus -b:a 96k"
)
for format in "${formats[@]}"; do
  # shellcheck disable=SC2086
  ff -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=1" ${codec[$format]} "$work/audio.$format"
done

# The art of album a: cover, embedded or none.
kinds='function kind(a) { if (art == "none") return "none"; a %= 10; return a < 4 ? "cover" : a < 6 ? "embedded" : "none" }'

# One distinct picture per album with art, all from one ffmpeg run: frame n
# of the test pattern belongs to the n-th such album.
pictures="$(awk -v albums="$albums" -v art="$art" "$kinds"' BEGIN {
  for (a = 0; a < albums; a++) n += kind(a) != "none"; print n }')"
if ((pictures > 0)); then
  ff -f lavfi -i "testsrc2=size=600x600:rate=25" -frames:v "$pictures" -q:v 5 "$work/picture%06d.jpg"
fi

# The list of copies for tag-copies: a cover.jpg per cover album, ten
# tagged tracks per album.
list="$work/copies.tsv"
awk -v albums="$albums" -v art="$art" -v out="$out" -v work="$work" "$kinds"' BEGIN {
  split("mp3 flac ogg m4a opus", formats, " "); split("mp3 flac m4a", pictured, " ")
  for (a = 0; a < albums; a++) {
    artist = "Artist " int(a / 10); dir = out "/" artist "/Album " a
    k = kind(a); format = formats[int(a / 10) % 5 + 1]; embedded = ""
    if (k != "none") {
      image = sprintf("%s/picture%06d.jpg", work, ++picture)
      if (k == "cover") printf "%s\t%s/cover.jpg\n", image, dir
      else { format = pictured[int(a / 10) % 3 + 1]; embedded = image }
    }
    for (t = 1; t <= 10; t++)
      printf "%s/audio.%s\t%s/%02d Track %d.%s\tTrack %d of album %d\t%s\tAlbum %d\t%s\t%d\t%d\tGenre %d\t%s\n",
        work, format, dir, t, t, format, t, a, artist, a, artist, t, 1960 + a % 60, a % 20, embedded
  }
}' >"$list"

split -n "l/$jobs" "$list" "$work/part."
for part in "$work"/part.*; do "$tagger" <"$part" >/dev/null & done
failed=0
for job in $(jobs -p); do wait "$job" || failed=1; done
((failed == 0)) || { echo "tagging failed" >&2; exit 1; }

echo "tracks: $(find "$out" -type f ! -name cover.jpg | wc -l), covers: $(find "$out" -name cover.jpg | wc -l)"
