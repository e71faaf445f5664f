#!/usr/bin/env bash
# Builds the project and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
# Interim main job until the host program exists: the device runtime smoke run.
./build/bin/runtime_smoke
