#!/usr/bin/env bash
# Measures the media server against nginx on the same 200 MB file, with the
# same client (bench_media_client) in the same run:
#   - 2,000 sequential 64 KiB ranges at random offsets, each on a fresh
#     connection: p50 and p99 latency, and the time to the first byte;
#   - the whole file, 5 runs: median throughput.
# The client alternates between the servers request by request, so the load
# of a shared machine weighs on all alike. Given a second build folder, that
# build's server (an earlier version, say) is measured in the same run too.
# ROUNDS (default 1) runs the client that many times; the ratios are then
# the medians of the rounds'.
# Bars: range p50 at most 1.1 x nginx's, first byte p50 at most 1.3 x,
# whole-file throughput at least 0.95 x. Prints every server's numbers and
# the ratios; exits non-zero when a bar is missed. Installs nginx with
# apt-get when it is missing (this script only; it is not a test).
# Usage: bench/media_server.sh [build-dir] [baseline-build-dir]
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
BASELINE=${2:-}
ROUNDS=${ROUNDS:-1}
[ -d "$BUILD" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target solvaret-invoke bench_media_client >/dev/null
CLIENT="$BUILD/bench/bench_media_client"
[ -x "$CLIENT" ] || CLIENT=$(find "$BUILD" -name bench_media_client -type f -perm -u+x | head -n1)
INVOKE="$BUILD/solvaret-invoke"
if [ -n "$BASELINE" ]; then
  cmake --build "$BASELINE" --target solvaret-invoke >/dev/null
  [ -x "$BASELINE/solvaret-invoke" ] || { echo "no solvaret-invoke in $BASELINE" >&2; exit 1; }
fi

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
INVOKE_PIDS=()
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  for pid in "${INVOKE_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  exec 3>&- 4>&- 2>/dev/null || true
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
# start_server <harness> <folder> <descriptor>: runs the harness with its own
# data folder, registers the music folder and sets MEDIA_PORT. Its input
# stays open on the descriptor, so the harness (and the server) keep running.
start_server() {
  local invoke="$1" dir="$WORK/$2" fd="$3"
  mkdir -p "$dir"
  export XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$dir/cache"
  launch() {
    rm -f "$dir/in" "$dir/out"
    mkfifo "$dir/in"
    "$invoke" <"$dir/in" >"$dir/out" &
    INVOKE_PIDS+=("$!")
    eval "exec $fd>\"$dir/in\""
    for _ in $(seq 200); do
      grep -q ready "$dir/out" 2>/dev/null && break
      sleep 0.05
    done
    MEDIA_PORT=$(sed -n 's/.*"media_port":\([0-9]*\).*/\1/p' "$dir/out" | head -n1)
  }
  launch
  echo "{\"cmd\":\"add_music_folder\",\"args\":{\"path\":\"$MUSIC\"}}" >&"$fd"
  for _ in $(seq 200); do
    [ "$(wc -l <"$dir/out")" -ge 2 ] && break
    sleep 0.05
  done
  if grep -q '"err"' "$dir/out"; then
    # Without the folder command: register the folder in the database that
    # the harness created, and start again so start-up reads it.
    eval "exec $fd>&-"
    wait "${INVOKE_PIDS[-1]}" || true
    sqlite3 "$XDG_DATA_HOME/velquin/library.db" "INSERT INTO music_folders(path) VALUES('$MUSIC')"
    launch
  fi
  if [ -z "${MEDIA_PORT:-}" ]; then
    echo "the harness did not report a media port:" >&2
    cat "$dir/out" >&2
    exit 1
  fi
}

start_server "$INVOKE" media 3
SERVERS=(media "$MEDIA_PORT")
if [ -n "$BASELINE" ]; then
  start_server "$BASELINE/solvaret-invoke" before 4
  SERVERS+=(before "$MEDIA_PORT")
fi
TRACK_TARGET="/$(printf '%s' "$MUSIC/big.flac" | sed 's|/|%2F|g')"

# ------------------------------------------------------------ measure
echo "file: 200 MiB; ranges: 2000 x 64 KiB on fresh connections; whole file: 5 runs; rounds: $ROUNDS"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
CLIENT_ARGS=(nginx "$NGINX_PORT" /big.flac)
for ((i = 0; i < ${#SERVERS[@]}; i += 2)); do
  CLIENT_ARGS+=("${SERVERS[i]}" "${SERVERS[i + 1]}" "$TRACK_TARGET")
done
value() { printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
RATIOS="$WORK/ratios"
: >"$RATIOS"
for ((round = 1; round <= ROUNDS; round++)); do
  OUT=$("$CLIENT" --size "$SIZE" --ranges 2000 --runs 5 "${CLIENT_ARGS[@]}")
  NGINX_OUT=$(printf '%s\n' "$OUT" | sed -n 's/^nginx //p')
  echo "round $round"
  printf '  %-13s %s\n' "nginx:" "$NGINX_OUT"
  for ((i = 0; i < ${#SERVERS[@]}; i += 2)); do
    name=${SERVERS[i]}
    OURS_OUT=$(printf '%s\n' "$OUT" | sed -n "s/^$name //p")
    printf '  %-13s %s\n' "$name:" "$OURS_OUT"
    awk -v name="$name" \
        -v np50="$(value "$NGINX_OUT" range_p50_us)" -v op50="$(value "$OURS_OUT" range_p50_us)" \
        -v nfb="$(value "$NGINX_OUT" first_byte_p50_us)" -v ofb="$(value "$OURS_OUT" first_byte_p50_us)" \
        -v nthr="$(value "$NGINX_OUT" whole_median_mib_s)" -v othr="$(value "$OURS_OUT" whole_median_mib_s)" \
        'BEGIN { printf "%s %.3f %.3f %.3f\n", name, op50 / np50, ofb / nfb, othr / nthr }' >>"$RATIOS"
  done
done

echo "ratios to nginx (median of the rounds): range p50 (bar <= 1.10), first byte p50 (bar <= 1.30), throughput (bar >= 0.95)"
MISSED=0
for ((i = 0; i < ${#SERVERS[@]}; i += 2)); do
  name=${SERVERS[i]}
  median() { awk -v n="$name" -v k="$1" '$1 == n { print $k }' "$RATIOS" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
  p50=$(median 2) fb=$(median 3) thr=$(median 4)
  printf '  %-13s range p50 %.2f   first byte p50 %.2f   throughput %.2f\n' "$name:" "$p50" "$fb" "$thr"
  if [ "$name" = media ]; then
    awk -v p="$p50" -v f="$fb" -v t="$thr" 'BEGIN { exit !(p > 1.10 || f > 1.30 || t < 0.95) }' && MISSED=1
  fi
done
if [ "$MISSED" = 1 ]; then
  echo "MISSED: a bar of the media server"
  exit 1
fi
echo "all bars met"
