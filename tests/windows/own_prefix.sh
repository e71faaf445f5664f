#!/usr/bin/env bash
# Runs a command in a Wine prefix of its own:
#   own_prefix.sh COMMAND [ARGS...]
# The prefix is a copy of $WINEPREFIX (the suite's, which run-windows-tests.sh
# makes and no test uses itself) in a new folder, removed with its Wine server
# afterwards; so tests that write into their prefix (registry, system folder,
# temporary folder) can run at once. The files under drive_c/windows are hard
# links to the suite prefix's (about 700 MB): Wine and the tests only add files
# there, never rewrite one.
set -euo pipefail
suite=${WINEPREFIX:?own_prefix.sh: WINEPREFIX names no Wine prefix to copy}
[ -f "$suite/system.reg" ] || { echo "own_prefix.sh: $suite is not an initialised Wine prefix"; exit 1; }
own=$(mktemp -d "${TMPDIR:-/tmp}/strell-wine-test.XXXXXX")
trap 'WINEPREFIX="$own" wineserver -k >/dev/null 2>&1 || true; rm -rf "$own"' EXIT
for entry in "$suite"/* "$suite"/.update-timestamp; do
  [ -e "$entry" ] || continue
  case ${entry##*/} in
    drive_c) ;;
    wineserver) ;;  # the suite's server, not this prefix's
    *) cp -a "$entry" "$own/" ;;
  esac
done
mkdir "$own/drive_c"
for entry in "$suite"/drive_c/*; do
  if [ "${entry##*/}" = windows ]; then cp -al "$entry" "$own/drive_c/"; else cp -a "$entry" "$own/drive_c/"; fi
done
export WINEPREFIX=$own
"$@"
