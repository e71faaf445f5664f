#!/usr/bin/env bash
# Builds everything and runs every test (the default set and the labelled slow set).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
bash scripts/run-windows-tests.sh
