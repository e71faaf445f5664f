#!/usr/bin/env bash
# Runs the primitives' level-6 and level-7 tests on an emulated AVX-512
# machine: Bochs (Skylake-X model) boots Debian's cloud kernel from an ISO whose
# initramfs holds a statically linked primitives test program. Fails when the
# tests fail, when a level-7 test does not run, or when the guest does not
# finish within LEVEL7_TIMEOUT seconds (default 1200).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$root/build-level7
timeout_s=${LEVEL7_TIMEOUT:-1200}
filter='*/L6:*/L7'

bash scripts/install-deps.sh bochs bochsbios vgabios isolinux syslinux-common genisoimage cpio
mkdir -p "$work"

# The kernel: taken out of Debian's cloud kernel package, nothing installed.
if [ ! -s "$work/vmlinuz" ]; then
  pkg=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}')
  if [ -z "$pkg" ]; then
    apt-get update -q >/dev/null
    pkg=$(apt-cache depends linux-image-cloud-amd64 | awk '/Depends: linux-image-/ {print $2; exit}')
  fi
  rm -rf "$work/kernel" && mkdir -p "$work/kernel"
  (cd "$work/kernel" && apt-get download -q "$pkg" >/dev/null 2>&1 && dpkg -x ./*.deb extracted)
  cp "$work"/kernel/extracted/boot/vmlinuz-* "$work/vmlinuz"
fi

# The test program, linked statically, and the guest's /init.
cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
cmake --build "$work/build" -j "${JOBS:-8}" --target spx_primitives_tests >/dev/null
test_bin=$work/build/bin/spx_primitives_tests
expected_l7=$("$test_bin" --gtest_list_tests --gtest_filter='*/L7' | grep -c '/L7')

rm -rf "$work/initramfs" "$work/iso" && mkdir -p "$work/initramfs"/{dev,proc,sys} "$work/iso/isolinux"
gcc -static -O2 -Wall -Wextra -DTEST_PROGRAM='"/spx_primitives_tests"' -DTEST_FILTER="\"$filter\"" \
  -o "$work/initramfs/init" tests/emulator/guest_init.c
cp "$test_bin" "$work/initramfs/"
(cd "$work/initramfs" && find . | cpio -o -H newc --quiet | gzip -1 > "$work/iso/isolinux/initrd.gz")
cp "$work/vmlinuz" "$work/iso/isolinux/vmlinuz"
cp /usr/lib/ISOLINUX/isolinux.bin /usr/lib/syslinux/modules/bios/ldlinux.c32 "$work/iso/isolinux/"
# Bochs reports a wrong compacted XSAVE size; without clearcpuid=321,323 Linux
# turns XSAVE off, and with it AVX and AVX-512.
cat > "$work/iso/isolinux/isolinux.cfg" <<'CFG'
DEFAULT guest
PROMPT 0
TIMEOUT 0
LABEL guest
  KERNEL vmlinuz
  APPEND initrd=initrd.gz console=ttyS0,115200 rdinit=/init clearcpuid=321,323 nokaslr mitigations=off tsc=unstable quiet
CFG
genisoimage -quiet -o "$work/guest.iso" -b isolinux/isolinux.bin -c isolinux/boot.cat \
  -no-emul-boot -boot-load-size 4 -boot-info-table -J -R "$work/iso"

serial=$work/serial.txt
rm -f "$serial"
cat > "$work/bochsrc" <<RC
megs: 1024
cpu: model=corei7_skylake_x, count=1, ips=100000000
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/vgabios/vgabios.bin
ata0: enabled=1, ioaddr1=0x1f0, ioaddr2=0x3f0, irq=14
ata0-master: type=cdrom, path=$work/guest.iso, status=inserted
boot: cdrom
com1: enabled=1, mode=file, dev=$serial
display_library: rfb, options="timeout=0"
clock: sync=none
speaker: enabled=0
sound: waveoutdrv=dummy, waveindrv=dummy, midioutdrv=dummy
log: $work/bochs.log
RC
echo c > "$work/bochs-debugger.rc"  # the Debian build starts its debugger: continue

start=$(date +%s)
bochs -q -f "$work/bochsrc" -rc "$work/bochs-debugger.rc" < /dev/null > "$work/bochs.out" 2>&1 &
bochs_pid=$!
trap 'kill "$bochs_pid" 2>/dev/null || true' EXIT
finished=no
while [ $(( $(date +%s) - start )) -lt "$timeout_s" ]; do
  if grep -q '^guest: test program' "$serial" 2>/dev/null; then finished=yes; break; fi
  kill -0 "$bochs_pid" 2>/dev/null || break
  sleep 5
done
sleep 2
grep -q '^guest: test program' "$serial" 2>/dev/null && finished=yes
kill "$bochs_pid" 2>/dev/null || true
wait "$bochs_pid" 2>/dev/null || true
trap - EXIT
elapsed=$(( $(date +%s) - start ))

tr -d '\r' < "$serial" > "$work/serial.log" 2>/dev/null || true
log=$work/serial.log
passed_l7=$(grep -c '^\[       OK \] .*/L7 ' "$log" || true)
skipped_l7=$(grep -c '^\[  SKIPPED \] .*/L7 ' "$log" || true)
failed=$(grep -c '^\[  FAILED  \] .*/L[67]\b' "$log" || true)
# A level-7 test may skip by its own rule (for example "level 2 only"), never
# because the emulated processor lacks level 7.
lacking=$(grep -c 'this processor runs up to level' "$log" || true)
echo "emulator: guest ran for ${elapsed}s; level 7: $passed_l7 passed, $skipped_l7 not for level 7, of $expected_l7;" \
  "failed: $failed"
if [ "$finished" != yes ]; then
  echo "emulator: FAIL: the guest did not finish (after ${elapsed}s; limit ${timeout_s}s; see $work/serial.log,"
  echo "          $work/bochs.out and $work/bochs.log)"
  exit 1
fi
grep -m 1 'level 6 divides by a constant' "$log" | sed 's/^/emulator: skipped at level 6: /' || true
if ! grep -q '^guest: test program exited with status 0' "$log" || [ "$failed" -ne 0 ] || [ "$lacking" -ne 0 ] ||
   [ $((passed_l7 + skipped_l7)) -ne "$expected_l7" ] || [ "$passed_l7" -eq 0 ]; then
  echo "emulator: FAIL: the level-6/7 tests did not all pass (see $work/serial.log)"
  exit 1
fi
echo "emulator: PASS"
