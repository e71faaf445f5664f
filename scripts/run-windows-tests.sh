#!/usr/bin/env bash
# Cross-builds the Windows DLLs and programs into ./build-win (MinGW-w64) and
# runs the Windows test suite under Wine, in a fresh Wine prefix that is
# removed afterwards; each test program runs in a copy of it of its own
# (tests/windows/own_prefix.sh), and nothing is written to fixed paths outside
# the work tree, so several work trees can run the suite at once. The output
# comparison needs the Linux build's host program (./build/bin/strell_host);
# run-tests.sh builds it first. Works headless and without standard input, as
# in CI.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-windows-deps.sh
[ -x build/bin/strell_host ] || { echo "run-windows-tests.sh: build the Linux build first (scripts/build.sh)"; exit 1; }

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/strell-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installers, no windows.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
wineboot --init </dev/null >/dev/null 2>&1
wineserver -w

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DLINUX_HOST_PROGRAM="$PWD/build/bin/strell_host" >/dev/null
cmake --build build-win -j "$jobs" </dev/null
wineserver -w  # the build's programs are done: the prefix is copied as it stands
stamp=$(mktemp)
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX" "$stamp"' EXIT
status=0
ctest --test-dir build-win --output-on-failure -j 3 </dev/null || status=$?
# No test may write into the suite's prefix (nor into the system files its
# copies share with it): they would see each other's files.
written=$(find "$WINEPREFIX" -newer "$stamp" | head -5)
if [ -n "$written" ]; then
  echo "FAIL: a test wrote into the suite's Wine prefix instead of its own:"; echo "$written"; status=1
fi
exit $status
