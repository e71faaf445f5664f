#!/usr/bin/env bash
# Builds the project and runs the main job: the host program on its built-in
# burst, with the stages that are not built yet bypassed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
./build/bin/strell_host --bypass-later --out out "$@"
