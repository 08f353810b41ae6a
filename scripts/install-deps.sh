#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are not touched, and apt is not asked at all
# when everything is there.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config python3
  # the faster linker for the test programs
  lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libomp-dev rapidjson-dev libhttp-parser-dev qemu-user
  libmbedtls-dev
  # the openssl command line makes the tests' certificates
  openssl
  zlib1g-dev
  libwebp-dev libpng-dev libjpeg62-turbo-dev libgif-dev libtiff-dev libmbedtls-dev
  # ffmpeg: video frames at run time, and the image tests' fixtures and references
  ffmpeg
  unicode-data
  nodejs
  # the web console's check in a headless browser
  chromium
)
# npm for the end-to-end client test (some nodejs builds bring their own).
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
