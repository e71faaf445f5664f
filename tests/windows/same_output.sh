#!/usr/bin/env bash
# The whole pipeline gives the same output on both builds:
#   same_output.sh LINUX_HOST WINE WINDOWS_HOST OUT_DIR
# Run in a Wine prefix of its own (own_prefix.sh). The Windows host program
# renders its built-in burst; the library's input dumps (the fusion dump bit of
# WKE_LOG) keep the frames it was given, in the prefix's "C:\temp\". Both
# builds then run the pipeline on those frames (the host programs' own
# renderings differ in the last bits of their libm), through the handle
# interface and the one-call entry, and the outputs are compared byte for byte.
set -euo pipefail
linux_host=$1 wine=$2 windows_host=$3 out=$4
windows_path() { winepath -w "$1" 2>/dev/null; }
rm -rf "$out"
mkdir -p "$out/frames"
WKE_LOG=2048 "$wine" "$windows_host" --out "$(windows_path "$out/render")" >/dev/null
dump_dir=$(winepath -u 'C:\temp' 2>/dev/null)
cp "$dump_dir"/Input[0-3].bin "$out/frames/"
linux_inputs=() windows_inputs=()
for i in 0 1 2 3; do
  linux_inputs+=(--input "$out/frames/Input$i.bin")
  windows_inputs+=(--input "$(windows_path "$out/frames/Input$i.bin")")
done
"$wine" "$windows_host" "${windows_inputs[@]}" --input-format bin --out "$(windows_path "$out/check")" >/dev/null
cmp "$out/render/output.raw" "$out/check/output.raw" || { echo "FAIL: the dumped frames are not the built-in burst"; exit 1; }
status=0
for mode in handle e2e; do
  "$linux_host" --mode $mode "${linux_inputs[@]}" --input-format bin --out "$out/linux_$mode" >/dev/null
  "$wine" "$windows_host" --mode $mode "${windows_inputs[@]}" --input-format bin \
    --out "$(windows_path "$out/windows_$mode")" >/dev/null
  if cmp "$out/linux_$mode/output.raw" "$out/windows_$mode/output.raw"; then
    echo "$mode: output.raw equal"
  else
    echo "FAIL: $mode: the Windows build's output differs from the Linux build's"; status=1
  fi
done
exit $status
