#!/usr/bin/env bash
# Sets up, builds and runs every test: formatting, the whole suite, the suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz
# target for a bounded time. Ends with one summary line.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/check-format.sh

jobs=$(nproc)
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

# ctest's own closing line ("N% tests passed, F tests failed out of T") is
# kept for the summary.
run_ctest() {
  ctest --test-dir "$1" --output-on-failure -j"$jobs" | tee -a "$summary"
}

bash scripts/build.sh release
run_ctest build/release

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/build.sh asan
run_ctest build/asan

bash scripts/fuzz.sh | tee -a "$summary"

total=$(grep -oE 'tests failed out of [0-9]+' "$summary" | awk '{s += $NF} END {print s + 0}')
fuzzed=$(grep -cE '^fuzz: .* for [0-9]+s$' "$summary" || true)
echo "tests: $((total + fuzzed)) passed, 0 failed"
