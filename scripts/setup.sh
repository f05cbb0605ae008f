#!/usr/bin/env bash
# Installs the Debian packages velmora needs to build and test, only those
# that are missing. Safe to run again and again.
set -euo pipefail

packages=(
  # toolchain and build
  g++ cmake ninja-build ccache pkg-config clang-format
  # fuzzing: clang with libFuzzer
  clang-16 libclang-rt-16-dev
  # libraries
  libfmt-dev nlohmann-json3-dev libboost1.81-dev libboost-url1.81-dev
  libmpg123-dev libflac++-dev libtag1-dev libcurl4-openssl-dev libssl-dev libavahi-core-dev
  libsqlite3-dev
  # loaded at run time, never linked
  libopus0 libasound2
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev alsa-utils ffmpeg iproute2
  # the web application's end-to-end test drives Debian's browser
  chromium
)
# The web application's build: Debian's Node.js and npm only on a machine
# that has no Node.js of its own (Debian's npm would fight another one).
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != "installed" ]; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
