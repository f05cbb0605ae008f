#!/usr/bin/env bash
# Sets up, builds and runs every test: formatting, the web application's unit
# tests, the whole suite, the web application end to end in headless Chromium
# against two real nodes (after the release build, whose binary it runs), the
# suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer, the tests of the
# threaded packages under ThreadSanitizer, then each fuzz target for a bounded
# time. Prints how long each stage took and ends with one summary line; when a
# stage fails, the run stops there, names the stage and exits non-zero.
#
#   scripts/test.sh [--repeat N] [web|release|asan|tsan|fuzz ...]
#
# Flavours named on the command line run alone (set-up and the format check
# always run). --repeat N runs every test up to N times and stops at its
# first failure (ctest --repeat until-fail:N): the way to look for a test that
# fails by chance, e.g. `scripts/test.sh --repeat 20 asan`.
set -uo pipefail
cd "$(dirname "$0")/.."

repeat=1
flavours=()
while [ $# -gt 0 ]; do
  case "$1" in
    --repeat)
      repeat=${2:-}
      shift 2 || { echo "test: --repeat needs a count" >&2; exit 2; }
      ;;
    --repeat=*) repeat=${1#--repeat=}; shift ;;
    web | release | asan | tsan | fuzz) flavours+=("$1"); shift ;;
    *) echo "test: unknown argument $1 (--repeat N, web, release, asan, tsan, fuzz)" >&2; exit 2 ;;
  esac
done
if ! [[ "$repeat" =~ ^[1-9][0-9]*$ ]]; then
  echo "test: --repeat needs a positive count" >&2
  exit 2
fi
[ ${#flavours[@]} -eq 0 ] && flavours=(web release asan tsan fuzz)
wants() {
  local f
  for f in "${flavours[@]}"; do [ "$f" = "$1" ] && return 0; done
  return 1
}

jobs=$(nproc)
passed=0
failed=0
times=()
log=$(mktemp)
trap 'rm -f "$log"' EXIT

finish() {
  echo
  echo "stage times:"
  local t
  for t in "${times[@]}"; do echo "  $t"; done
  local failedStage=${1:-}
  # A run that ran no test at all proves nothing, whatever the stages said.
  if [ -z "$failedStage" ] && [ $((passed + failed)) -eq 0 ]; then failedStage="no tests ran"; fi
  if [ -n "$failedStage" ]; then
    echo "failed stage: $failedStage"
    [ "$failed" -eq 0 ] && failed=1
    echo "tests: $passed passed, $failed failed"
    exit 1
  fi
  echo "tests: $passed passed, $failed failed"
  exit 0
}

# stage NAME COMMAND...: runs one stage, records its time, stops the run when
# it fails.
stage() {
  local name=$1
  shift
  echo "== $name" >&2
  local start=$SECONDS
  "$@"
  local rc=$?
  times+=("$(printf '%-14s %5ds' "$name" $((SECONDS - start)))")
  [ $rc -eq 0 ] || finish "$name"
}

# Runs a build's tests (ctest's own arguments after the directory) and adds
# its counts from ctest's closing line ("N% tests passed, F tests failed out
# of T").
run_ctest() {
  local dir=$1
  shift
  # A build or label that yields no test is a failure, not an empty success.
  local args=(--test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" "$@")
  [ "$repeat" -gt 1 ] && args+=(--repeat "until-fail:$repeat")
  ctest "${args[@]}" | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -oE '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    local f t
    f=$(awk '{print $1}' <<<"$line")
    t=$(awk '{print $NF}' <<<"$line")
    passed=$((passed + t - f))
    failed=$((failed + f))
  elif [ $rc -ne 0 ]; then
    failed=$((failed + 1))
  fi
  return $rc
}

run_fuzz() {
  bash scripts/fuzz.sh --no-build | tee "$log"
  local rc=${PIPESTATUS[0]}
  passed=$((passed + $(grep -cE '^fuzz: [A-Za-z0-9_]+ passed$' "$log")))
  [ $rc -eq 0 ] || failed=$((failed + 1))
  return $rc
}

# The web application's unit tests (Vitest); adds the counts of its closing
# line ("Tests  N failed | M passed (T)" or "Tests  M passed (T)").
run_web_unit() {
  (cd web && { [ -f node_modules/.velmora-lock-hash ] || npm ci --no-audit --no-fund --loglevel=error; } &&
    npx vitest run --reporter=default) 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line p f
  line=$(grep -E '^ *Tests +' "$log" | tail -n 1)
  p=$(grep -oE '[0-9]+ passed' <<<"$line" | awk '{print $1}')
  f=$(grep -oE '[0-9]+ failed' <<<"$line" | awk '{print $1}')
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  if [ $rc -ne 0 ] && [ "${f:-0}" -eq 0 ]; then failed=$((failed + 1)); fi
  return $rc
}

# The web application end to end (node's test runner, playwright-core driving
# Chromium against two nodes of the release build); adds the counts of its
# closing lines ("# pass N", "# fail N"). Screenshots go to
# build/e2e-artifacts.
run_web_e2e() {
  (cd web && { [ -f node_modules/.velmora-lock-hash ] || npm ci --no-audit --no-fund --loglevel=error; } &&
    VELMORA_BIN=../build/release/cmd/velmora/velmora node --test e2e/) 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local p f
  p=$(grep -E '^# pass [0-9]+$' "$log" | tail -n 1 | awk '{print $3}')
  f=$(grep -E '^# fail [0-9]+$' "$log" | tail -n 1 | awk '{print $3}')
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  if [ $rc -ne 0 ] && [ "${f:-0}" -eq 0 ]; then failed=$((failed + 1)); fi
  return $rc
}

stage setup bash scripts/setup.sh
stage format bash scripts/check-format.sh

if wants web; then
  stage "web tests" run_web_unit
fi

if wants release; then
  stage "release build" bash scripts/build.sh release
  stage "release tests" run_ctest build/release
fi

if wants web; then
  wants release || stage "release build" bash scripts/build.sh release velmora
  stage "web e2e" run_web_e2e
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if wants asan; then
  stage "asan build" bash scripts/build.sh asan
  stage "asan tests" run_ctest build/asan
fi

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
if wants tsan; then
  stage "tsan build" bash scripts/build.sh tsan threaded_tests
  stage "tsan tests" run_ctest build/tsan -L '^threads:'
fi

if wants fuzz; then
  stage "fuzz build" bash scripts/fuzz.sh --build-only
  stage "fuzz run" run_fuzz
fi

finish
