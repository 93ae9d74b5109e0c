#!/usr/bin/env bash
# Makes the scan benchmark's music library: 10,000 one-second tagged tracks in
# 1,000 albums of 10, in MP3, FLAC, Ogg Vorbis, M4A and Opus. Art by album:
# 40 % with a 600x600 cover.jpg beside the tracks, 20 % with the picture
# embedded in every track (MP3, FLAC or M4A), 40 % without art.
#   bench/make_library.sh [output folder]   (default /tmp/velquin-bench-library)
# One ffmpeg call per album writes its ten files; albums run in parallel
# (JOBS, default: the number of cores; ALBUMS_LAST=9 makes a 10-album library
# for a quick try). Keep the folder outside the repository.
set -euo pipefail

out="${1:-/tmp/velquin-bench-library}"
jobs="${JOBS:-$(nproc)}"
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"

make_album() {
  local out="$1" a="$2"
  local artist="Artist $((a / 10))"
  local dir="$out/$artist/Album $a"
  mkdir -p "$dir"

  local art_kind
  case $((a % 10)) in
    0 | 1 | 2 | 3) art_kind=cover ;;
    4 | 5) art_kind=embedded ;;
    *) art_kind=none ;;
  esac

  local formats=(mp3 flac ogg m4a opus)
  local format="${formats[$(((a / 10) % 5))]}"
  if [[ $art_kind == embedded ]]; then
    local pictured=(mp3 flac m4a)
    format="${pictured[$(((a / 10) % 3))]}"
  fi

  local codec
  case "$format" in
    mp3) codec=(-c:a libmp3lame -b:a 128k -id3v2_version 3) ;;
    flac) codec=(-c:a flac) ;;
    ogg) codec=(-c:a libvorbis -q:a 3) ;;
    m4a) codec=(-c:a aac -b:a 128k) ;;
    opus) codec=(-c:a libopus -b:a 96k) ;;
  esac

  # A distinct 600x600 picture per album with art.
  local picture="$dir/cover.jpg"
  if [[ $art_kind != none ]]; then
    ffmpeg -nostdin -hide_banner -loglevel error -y \
      -f lavfi -i "testsrc2=size=600x600:rate=1:duration=1" \
      -vf "hue=h=$(((a * 37) % 360))" -frames:v 1 -q:v 3 "$picture"
  fi

  local inputs=(-f lavfi -i "sine=frequency=$((220 + a % 400)):sample_rate=48000:duration=1")
  local picture_map=()
  if [[ $art_kind == embedded ]]; then
    inputs+=(-i "$picture")
    picture_map=(-map 1:v -c:v copy -disposition:v attached_pic)
  fi

  local outputs=() t
  for t in $(seq 1 10); do
    outputs+=(-map 0:a "${picture_map[@]}" "${codec[@]}"
      -metadata "title=Track $t of album $a"
      -metadata "artist=$artist"
      -metadata "album=Album $a"
      -metadata "album_artist=$artist"
      -metadata "track=$t/10"
      -metadata "date=$((1960 + a % 60))"
      -metadata "genre=Genre $((a % 20))"
      "$dir/$(printf '%02d' "$t") Track $t.$format")
  done
  ffmpeg -nostdin -hide_banner -loglevel error -y "${inputs[@]}" "${outputs[@]}"

  # Embedded-art albums keep their picture only inside the tracks.
  if [[ $art_kind == embedded ]]; then rm -f "$picture"; fi
}
export -f make_album

seq 0 "${ALBUMS_LAST:-999}" | xargs -P "$jobs" -I{} bash -c 'make_album "$0" "$1"' "$out" {}

echo "tracks: $(find "$out" -type f ! -name cover.jpg | wc -l), covers: $(find "$out" -name cover.jpg | wc -l)"
