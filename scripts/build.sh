#!/usr/bin/env bash
# Configures and builds one flavour into build/<flavour>:
#   release  optimised with debug info (the default)
#   asan     address and undefined-behaviour sanitizers
#   tsan     thread sanitizer
#   fuzz     clang with libFuzzer, address and undefined-behaviour sanitizers
# Extra arguments are build targets.
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-release}
shift || true
case "$flavour" in
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) opts=(-DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=address,undefined) ;;
  tsan) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=thread) ;;
  fuzz) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16) ;;
  *) echo "build: unknown flavour $flavour (release|asan|tsan|fuzz)" >&2; exit 2 ;;
esac

cmake -S . -B "build/$flavour" -G Ninja -DVELMORA_LENIENT=OFF "${opts[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "build/$flavour" --target "$@"
else
  cmake --build "build/$flavour"
fi
