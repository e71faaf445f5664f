#!/usr/bin/env bash
# The hardening suites (clang): the whole test suite under ASan+UBSan, the
# runtime and pipeline tests under TSan, the fuzz harnesses' seed corpus
# replayed and each harness fuzzed for FUZZ_SECONDS (default 60), and the
# primitives' level 7 on an emulated AVX-512 machine. Each step prints a
# PASS/FAIL line with its time; the script fails when any step fails.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-8}
fuzz_seconds=${FUZZ_SECONDS:-60}

bash scripts/install-deps.sh clang libclang-rt-dev || exit 1

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan_suppressions.txt
export TSAN_OPTIONS=halt_on_error=1:allocator_may_return_null=1:second_deadlock_stack=1

configure() {  # configure <dir> <-fsanitize= list> [cmake args...]
  local dir=$1 sanitize=$2
  shift 2
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTRELL_SANITIZE="$sanitize" "$@" >/dev/null
}

asan_suite() {
  configure build-asan address,undefined &&
    cmake --build build-asan -j "$jobs" >/dev/null &&
    ctest --test-dir build-asan -j "$jobs" --output-on-failure
}

tsan_suite() {
  configure build-tsan thread &&
    cmake --build build-tsan -j "$jobs" --target gkrt_tests pipeline_tests pipeline_host_tests strell_host c_host_test >/dev/null &&
    # Not the random container damage: TSan's own bookkeeping of the modules
    # loaded at run time faults on some damaged code objects that load or fail
    # cleanly in the plain, ASan and valgrind runs. It holds no threads anyway.
    ctest --test-dir build-tsan -L 'runtime|pipeline' -E 'CorruptContainer\.RandomDamage' -j "$jobs" --output-on-failure
}

fuzz_harnesses=(tuning_blob_fuzz tuning_file_fuzz frame_readers_fuzz exports_fuzz)

fuzz_build_and_replay() {
  configure build-fuzz address,undefined,fuzzer-no-link -DSTRELL_FUZZ=ON &&
    cmake --build build-fuzz -j "$jobs" --target "${fuzz_harnesses[@]}" strell_quenx >/dev/null &&
    ctest --test-dir build-fuzz -R '^fuzz\.replay\.' --output-on-failure
}

fuzz_bounded() {  # the harnesses side by side, one core each (one device worker)
  local h ok=0 pids=()
  for h in "${fuzz_harnesses[@]}"; do
    # Each in a folder of its own: inputs with a high debug level write dumps
    # into the current directory.
    mkdir -p "build-fuzz/corpus/$h" "build-fuzz/artifacts/$h" "build-fuzz/work/$h"
    (cd "build-fuzz/work/$h" &&
      GKRT_WORKERS=1 "$root/build-fuzz/bin/$h" -max_total_time="$fuzz_seconds" -max_len=4096 -close_fd_mask=3 \
        -print_final_stats=1 -artifact_prefix="$root/build-fuzz/artifacts/$h/" "$root/build-fuzz/corpus/$h" \
        "$root/tests/fuzz/corpus/$h") > "build-fuzz/$h.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!fuzz_harnesses[@]}"; do
    h=${fuzz_harnesses[$i]}
    if wait "${pids[$i]}"; then
      echo "  $h: $(grep -o 'number_of_executed_units: *[0-9]*' "build-fuzz/$h.log" | grep -o '[0-9]*$') runs, no crash"
    else
      echo "  $h: FAILED (build-fuzz/$h.log, input in build-fuzz/artifacts/$h/)"
      grep -m 3 'ERROR\|runtime error\|SUMMARY' "build-fuzz/$h.log" | sed 's/^/    /'
      ok=1
    fi
  done
  rm -rf /dev/shm/strell_tuning_fuzz_* /tmp/strell_tuning_fuzz_*  # left by a harness that crashed
  return $ok
}

# The emulator runs one core for minutes: it starts first, in the background,
# and its result is collected last.
emulator_log=$root/build-level7/emulator.log
emulator_start() {
  mkdir -p build-level7
  JOBS=$jobs bash scripts/run-level7-emulator.sh > "$emulator_log" 2>&1 &
  emulator_pid=$!
}
emulator_wait() {
  wait "$emulator_pid"
  local status=$?
  grep '^emulator:\|level 6 divides' "$emulator_log" || tail -n 20 "$emulator_log"
  return $status
}

results=()
failed=0
step() {  # step <name> <function>
  local name=$1 start end status
  start=$(date +%s)
  echo "== hardening: $name"
  "$2"
  status=$?
  end=$(date +%s)
  if [ $status -eq 0 ]; then
    results+=("PASS  $name ($((end - start)) s)")
  else
    results+=("FAIL  $name ($((end - start)) s)")
    failed=1
  fi
  echo "== hardening: $name: $([ $status -eq 0 ] && echo PASS || echo FAIL) in $((end - start)) s"
}

emulator_start
emulator_started=$(date +%s)
step "ASan+UBSan: whole suite" asan_suite
step "TSan: runtime and pipeline tests" tsan_suite
step "fuzz: build and replay the seed corpus" fuzz_build_and_replay
if [ -x build-fuzz/bin/exports_fuzz ]; then
  step "fuzz: each harness for ${fuzz_seconds} s" fuzz_bounded
fi
step "level 7 on the emulator (waited for)" emulator_wait
results+=("      level 7 on the emulator: $(( $(date +%s) - emulator_started )) s from its start, beside the steps above")

echo "== hardening results"
printf '%s\n' "${results[@]}"
exit $failed
