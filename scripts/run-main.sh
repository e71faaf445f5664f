#!/usr/bin/env bash
# Builds the project and runs the main job: the host program on its built-in
# burst, through every stage of the pipeline.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
./build/bin/strell_host --out out "$@"
