#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need,
# Node.js when no Node 18 or later is present, and the front end's packages
# from the committed lock file. Idempotent and quiet: apt-get update runs only
# when something is missing, and a second run installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  g++ cmake ninja-build pkg-config ccache
  libsqlite3-dev sqlite3 nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libtag1-dev ffmpeg
  libturbojpeg0-dev libpng-dev libwebp-dev libstb-dev
  libssl-dev libcurl4-openssl-dev libbrotli-dev zlib1g-dev
  xdg-utils curl file util-linux procps
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth webkit2gtk-driver
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  desktop-file-utils appstream dpkg-dev x11-utils
  clang-format-19 clang-tidy-19
)

# Debian's Node.js only where no Node 18 or later is found (a newer one that
# the user installed is kept).
node_is_recent() {
  command -v node >/dev/null 2>&1 &&
    node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)' 2>/dev/null
}
if ! node_is_recent; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} > 0)); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then
    SUDO="sudo"
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The front end's packages, exactly as the lock file names them, when they
# are missing or older than the lock. Install scripts stay off: nothing the
# build needs runs one. A node_modules that is a symbolic link belongs to
# another checkout and is left alone.
lock=frontend/package-lock.json
installed=frontend/node_modules/.package-lock.json
if [[ ! -L frontend/node_modules ]] && { [[ ! -f "$installed" ]] || [[ "$lock" -nt "$installed" ]]; }; then
  echo "Installing the front end's packages (npm ci)"
  (cd frontend && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
