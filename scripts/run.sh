#!/usr/bin/env bash
# Sets up, builds and runs a node in the foreground with its defaults (data in
# ./data). Arguments go to velmora, e.g. scripts/run.sh --role=playback -v
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh release velmora >&2
exec build/release/cmd/velmora/velmora "$@"
