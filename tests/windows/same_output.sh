#!/usr/bin/env bash
# Runs the host program of the Linux build and of the Windows build (under
# Wine) on the built-in burst with the same options and compares the outputs
# byte for byte:  same_output.sh LINUX_HOST WINE WINDOWS_HOST OUT_DIR
set -euo pipefail
linux_host=$1 wine=$2 windows_host=$3 out=$4
rm -rf "$out"
status=0
for mode in handle quen3; do
  "$linux_host" --mode $mode --out "$out/linux_$mode" >/dev/null
  "$wine" "$windows_host" --mode $mode --out "$(winepath -w "$out/windows_$mode" 2>/dev/null)" >/dev/null
  if cmp "$out/linux_$mode/output.raw" "$out/windows_$mode/output.raw"; then
    echo "$mode: output.raw equal"
  else
    echo "FAIL: $mode: the Windows build's output differs from the Linux build's"; status=1
  fi
done
exit $status
