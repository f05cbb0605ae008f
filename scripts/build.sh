#!/usr/bin/env bash
# Configures and builds one flavour into build/<flavour>:
#   release  optimised with line tables (the default), benchmarks included
#   asan     address and undefined-behaviour sanitizers
#   tsan     thread sanitizer (the suite's threaded packages: target threaded_tests)
#   fuzz     clang with libFuzzer, address and undefined-behaviour sanitizers
# Debug information is line tables only (-g1): enough for every stack trace
# and sanitizer report, at two thirds of the compile time of full -g.
# Extra arguments are build targets.
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-release}
shift || true
case "$flavour" in
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
  asan) opts=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DVELMORA_SANITIZE=address,undefined
              -DVELMORA_BENCH=OFF) ;;
  tsan) opts=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DVELMORA_SANITIZE=thread
              -DVELMORA_BENCH=OFF) ;;
  fuzz) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
              -DVELMORA_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16 -DVELMORA_BENCH=OFF) ;;
  *) echo "build: unknown flavour $flavour (release|asan|tsan|fuzz)" >&2; exit 2 ;;
esac

# ccache shares its results between clones of the repository wherever they
# live, so a fresh clone on a machine that built before starts warm.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}

cmake -S . -B "build/$flavour" -G Ninja -DVELMORA_LENIENT=OFF -DVELMORA_WERROR=ON "${opts[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "build/$flavour" --target "$@"
else
  cmake --build "build/$flavour"
fi
