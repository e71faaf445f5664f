#!/usr/bin/env bash
# Checks the export and import tables of the two DLLs:
#   check_dll_tables.sh OBJDUMP strell_quenx.dll vdrv11gkrt64.dll
# Each exports exactly its functions; both import system DLLs only (the MinGW
# runtime is linked statically).
set -euo pipefail
objdump=$1 library=$2 runtime=$3
allowed_imports="ADVAPI32.dll CFGMGR32.dll KERNEL32.dll ole32.dll msvcrt.dll api-ms-win-core-synch-l1-2-0.dll"
status=0

exports() { "$objdump" -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort; }
imports() { "$objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p' | sort -u; }

check_exports() {
  local dll=$1; shift
  local want got
  want=$(printf '%s\n' "$@" | sort)
  got=$(exports "$dll")
  if [ "$got" != "$want" ]; then
    echo "FAIL: $(basename "$dll") exports:"; echo "$got"; echo "expected:"; echo "$want"; status=1
  fi
}

check_imports() {
  local dll=$1 name
  for name in $(imports "$dll"); do
    case " $allowed_imports " in
      *" $name "*) ;;
      *) echo "FAIL: $(basename "$dll") imports $name, not a system DLL"; status=1 ;;
    esac
  done
}

check_exports "$library" strell_enqueue_input_frame strell_opencl_handler_init strell_opencl_handler_release \
  strell_quen3 strell_quen4 strell_quen4_e2e strell_quen4_run strell_wrapper_init strell_wrapper_release
check_exports "$runtime" CreateGkDevice GkRunOnHostWorkers
check_imports "$library"
check_imports "$runtime"
[ $status -eq 0 ] && echo "export and import tables as expected"
exit $status
