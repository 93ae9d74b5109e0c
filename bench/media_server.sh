#!/usr/bin/env bash
# Measures the media server against nginx on the same 200 MB file, with the
# same client (bench_media_client) in the same run:
#   - 2,000 sequential 64 KiB ranges at random offsets, each on a fresh
#     connection: p50 and p99 latency;
#   - the whole file, 5 runs: median throughput.
# The client alternates between the two servers request by request, so the
# load of a shared machine weighs on both alike.
# Bars: range p50 at most 1.3 x nginx's, whole-file throughput at least
# 0.9 x nginx's. Prints both servers' numbers and the ratios; exits non-zero
# when a bar is missed. Installs nginx with apt-get when it is missing (this
# script only; it is not a test). Usage: bench/media_server.sh [build-dir]
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
[ -d "$BUILD" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target solvaret-invoke bench_media_client >/dev/null
CLIENT="$BUILD/bench/bench_media_client"
[ -x "$CLIENT" ] || CLIENT=$(find "$BUILD" -name bench_media_client -type f -perm -u+x | head -n1)
INVOKE="$BUILD/solvaret-invoke"

if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx >/dev/null 2>&1 || {
    $SUDO apt-get update -q >/dev/null
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx >/dev/null
  }
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d /tmp/media-bench-XXXXXX)
chmod 755 "$WORK"
NGINX_PID=""
INVOKE_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  [ -n "$INVOKE_PID" ] && kill "$INVOKE_PID" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

MUSIC="$WORK/music"
mkdir -p "$MUSIC"
SIZE=$((200 * 1024 * 1024))
head -c "$SIZE" /dev/urandom >"$MUSIC/big.flac"
chmod -R a+rX "$MUSIC"
cat "$MUSIC/big.flac" >/dev/null  # both servers read from the page cache

# A port nothing listens on (nothing answers a connection there).
free_port() {
  local port
  while true; do
    port=$((20000 + RANDOM % 40000))
    (exec 9<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

# ---------------------------------------------------------------- nginx
NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  sendfile on;
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $MUSIC;
  }
}
EOF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/" && break
  sleep 0.05
done
if ! curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/"; then
  echo "nginx did not start:" >&2
  cat "$WORK/nginx/logs/error.log" >&2
  exit 1
fi

# ------------------------------------------------------- this server
export XDG_DATA_HOME="$WORK/data" XDG_CACHE_HOME="$WORK/cache"
start_invoke() {
  rm -f "$WORK/in" "$WORK/out"
  mkfifo "$WORK/in"
  "$INVOKE" <"$WORK/in" >"$WORK/out" &
  INVOKE_PID=$!
  exec 3>"$WORK/in"  # input stays open: the harness (and the server) keep running
  for _ in $(seq 200); do
    grep -q ready "$WORK/out" 2>/dev/null && break
    sleep 0.05
  done
  MEDIA_PORT=$(sed -n 's/.*"media_port":\([0-9]*\).*/\1/p' "$WORK/out" | head -n1)
}
wait_answers() {  # waits until the output holds $1 lines
  for _ in $(seq 200); do
    [ "$(wc -l <"$WORK/out")" -ge "$1" ] && return 0
    sleep 0.05
  done
  return 1
}

start_invoke
echo "{\"cmd\":\"add_music_folder\",\"args\":{\"path\":\"$MUSIC\"}}" >&3
wait_answers 2
if grep -q '"err"' "$WORK/out"; then
  # Without the folder command: register the folder in the database that
  # the harness created, and start again so start-up reads it.
  exec 3>&-
  wait "$INVOKE_PID" || true
  sqlite3 "$XDG_DATA_HOME/velquin/library.db" "INSERT INTO music_folders(path) VALUES('$MUSIC')"
  start_invoke
fi
if [ -z "${MEDIA_PORT:-}" ]; then
  echo "the harness did not report a media port:" >&2
  cat "$WORK/out" >&2
  exit 1
fi
TRACK_TARGET="/$(printf '%s' "$MUSIC/big.flac" | sed 's|/|%2F|g')"

# ------------------------------------------------------------ measure
echo "file: 200 MiB; ranges: 2000 x 64 KiB on fresh connections; whole file: 5 runs"
OUT=$("$CLIENT" --size "$SIZE" --ranges 2000 --runs 5 nginx "$NGINX_PORT" /big.flac media "$MEDIA_PORT" "$TRACK_TARGET")
NGINX_OUT=$(printf '%s\n' "$OUT" | sed -n 's/^nginx //p')
OURS_OUT=$(printf '%s\n' "$OUT" | sed -n 's/^media //p')
echo "nginx:        $NGINX_OUT"
echo "media server: $OURS_OUT"

value() { printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
awk -v np50="$(value "$NGINX_OUT" range_p50_us)" -v op50="$(value "$OURS_OUT" range_p50_us)" \
    -v np99="$(value "$NGINX_OUT" range_p99_us)" -v op99="$(value "$OURS_OUT" range_p99_us)" \
    -v nthr="$(value "$NGINX_OUT" whole_median_mib_s)" -v othr="$(value "$OURS_OUT" whole_median_mib_s)" '
BEGIN {
  p50 = op50 / np50; p99 = op99 / np99; thr = othr / nthr
  printf "range p50 ratio:        %.2f (bar: <= 1.30)\n", p50
  printf "range p99 ratio:        %.2f (not a bar)\n", p99
  printf "throughput ratio:       %.2f (bar: >= 0.90)\n", thr
  missed = 0
  if (p50 > 1.3) { print "MISSED: range latency p50"; missed = 1 }
  if (thr < 0.9) { print "MISSED: whole-file throughput"; missed = 1 }
  if (!missed) print "both bars met"
  exit missed
}'
