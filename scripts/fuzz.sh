#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer and runs each for a bounded time,
# starting from its seeds in fuzz/<target>/. Targets may be named to run only
# those.
#
#   scripts/fuzz.sh [--build-only | --no-build] [TARGET...]
#
# Each target runs FUZZ_SECONDS when that is set; otherwise the run shares
# FUZZ_BUDGET seconds (default 240) among the targets, at least 10 s each, so
# the whole stage stays within its budget as targets are added.
set -euo pipefail
cd "$(dirname "$0")/.."

build=1
run=1
case "${1:-}" in
  --build-only) run=0; shift ;;
  --no-build) build=0; shift ;;
esac

mapfile -t targets < <(grep -rhoE 'velmora_fuzz\(\s*[A-Za-z0-9_]+' --include=CMakeLists.txt internal cmd \
  | sed -E 's/velmora_fuzz\(\s*//' | sort -u)
if [ $# -gt 0 ]; then targets=("$@"); fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi

if [ $build -eq 1 ]; then
  CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} bash scripts/build.sh fuzz "${targets[@]}"
fi
[ $run -eq 1 ] || exit 0

# libFuzzer takes -max_total_time=0 as "no limit": only positive counts.
for v in FUZZ_SECONDS FUZZ_BUDGET; do
  if [ -n "${!v:-}" ] && ! [[ "${!v}" =~ ^[1-9][0-9]*$ ]]; then
    echo "fuzz: $v must be a positive number of seconds, not '${!v}'" >&2
    exit 2
  fi
done
if [ -n "${FUZZ_SECONDS:-}" ]; then
  seconds=$FUZZ_SECONDS
else
  seconds=$(( ${FUZZ_BUDGET:-240} / ${#targets[@]} ))
  [ "$seconds" -lt 10 ] && seconds=10
fi
for t in "${targets[@]}"; do
  bin=$(find build/fuzz -type f -name "$t" -perm -u+x 2>/dev/null | head -n 1 || true)
  if [ -z "$bin" ]; then
    echo "fuzz: $t is not built (scripts/fuzz.sh --build-only $t)" >&2
    exit 1
  fi
  corpus=$(mktemp -d)
  [ -d "fuzz/$t" ] && cp -r "fuzz/$t/." "$corpus/"
  echo "fuzz: $t for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/$t-" \
      "$corpus" > "build/fuzz/$t.log" 2>&1; then
    tail -n 40 "build/fuzz/$t.log" >&2
    echo "fuzz: $t found a failing input (build/fuzz/$t-*)" >&2
    rm -rf "$corpus"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "build/fuzz/$t.log" || true
  echo "fuzz: $t passed"
  rm -rf "$corpus"
done
