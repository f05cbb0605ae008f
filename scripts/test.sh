#!/usr/bin/env bash
# Sets up, builds and runs every test: formatting, the whole suite, the suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz
# target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/check-format.sh

jobs=$(nproc)

bash scripts/build.sh release
ctest --test-dir build/release --output-on-failure -j"$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/build.sh asan
ctest --test-dir build/asan --output-on-failure -j"$jobs"

bash scripts/fuzz.sh
