#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and quiet: apt-get update runs only when something is missing, and
# a second run installs nothing.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config ccache
  libsqlite3-dev sqlite3 nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libtag1-dev ffmpeg
  libturbojpeg0-dev libpng-dev libwebp-dev libstb-dev
  libssl-dev libcurl4-openssl-dev libbrotli-dev zlib1g-dev
  xdg-utils curl file util-linux procps
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then
  SUDO="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
