#!/usr/bin/env bash
# The whole pipeline gives the same output on both builds:
#   same_output.sh LINUX_HOST LINUX_DUMP_DIR WINE WINDOWS_HOST OUT_DIR
# The Linux host program renders its built-in burst; the library's input dumps
# (the fusion dump bit of WKE_LOG) keep the frames it was given, in the Linux
# build's dump directory. Both builds then run the pipeline on those frames
# (the host programs' own renderings differ in the last bits of their libm),
# through the handle interface and the one-call entry, and the outputs are
# compared byte for byte.
set -euo pipefail
linux_host=$1 dump_dir=$2 wine=$3 windows_host=$4 out=$5
rm -rf "$out"
mkdir -p "$out/frames"
WKE_LOG=2048 "$linux_host" --out "$out/render" >/dev/null
cp "$dump_dir"/Input[0-3].bin "$out/frames/"
linux_inputs=() windows_inputs=()
for i in 0 1 2 3; do
  linux_inputs+=(--input "$out/frames/Input$i.bin")
  windows_inputs+=(--input "$(winepath -w "$out/frames/Input$i.bin" 2>/dev/null)")
done
cmp "$out/render/output.raw" <("$linux_host" "${linux_inputs[@]}" --input-format bin --out "$out/check" >/dev/null &&
                               cat "$out/check/output.raw") || { echo "FAIL: the dumped frames are not the built-in burst"; exit 1; }
status=0
for mode in handle e2e; do
  "$linux_host" --mode $mode "${linux_inputs[@]}" --input-format bin --out "$out/linux_$mode" >/dev/null
  "$wine" "$windows_host" --mode $mode "${windows_inputs[@]}" --input-format bin \
    --out "$(winepath -w "$out/windows_$mode" 2>/dev/null)" >/dev/null
  if cmp "$out/linux_$mode/output.raw" "$out/windows_$mode/output.raw"; then
    echo "$mode: output.raw equal"
  else
    echo "FAIL: $mode: the Windows build's output differs from the Linux build's"; status=1
  fi
done
exit $status
