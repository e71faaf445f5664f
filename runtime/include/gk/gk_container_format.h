// Layout of the kernel container, written by tools/kernel_container and read
// by the runtime's program loader. All integers are little-endian.
//
// Container:
//   0   4  magic "PEXO"
//   4   1  major version 3
//   5   1  minor version 6
//   6   2  kernel count
//   8      kernel table, one entry per kernel:
//            1  name length n (1..255)
//            n  name, no NUL
//            4  body offset from the container's start
//            4  body size
//            4  offset of the body's argument declarations from the container's start
//            2  variable relocations: 0
//            2  function relocations: 0
//            1  precompiled binaries: 0
//   then   2  file-scope variables: 0
//   then   2  functions: 0
//   then      bodies back to back in table order; the last ends at the container's end.
//
// Body (offsets from the body's start):
//   0   4  magic "GKKB"
//   4   2  body format version (kBodyVersion)
//   6   2  kernel kind (GkKernelKind: 0 none, 1 threads, 2 groups)
//   8   4  offset of the argument declarations
//   12  4  code object count c (0 for a kernel without an entry)
//   16     c code object records: 4 instruction-set level (GK_ISA_*), 4 offset, 4 size
//   then   argument declarations: 4 count k, then k records of 4 kind (GkArgKind), 4 size
//   then   the code objects (ELF shared objects exporting GK_KERNEL_INFO_SYMBOL)
//
// Format history:
//   body version 1: first format.
#pragma once

#include <cpuid.h>

#include <cstdint>

namespace gk::container {

inline constexpr char kMagic[4] = {'P', 'E', 'X', 'O'};
inline constexpr uint8_t kMajorVersion = 3;
inline constexpr uint8_t kMinorVersion = 6;
inline constexpr uint32_t kHeaderBytes = 8;
inline constexpr uint32_t kEntryFixedBytes = 1 + 4 + 4 + 4 + 2 + 2 + 1;  // plus the name
inline constexpr uint32_t kTrailerCountBytes = 2 + 2;

inline constexpr char kBodyMagic[4] = {'G', 'K', 'K', 'B'};
inline constexpr uint16_t kBodyVersion = 1;
inline constexpr uint32_t kBodyHeaderBytes = 16;
inline constexpr uint32_t kCodeRecordBytes = 12;
inline constexpr uint32_t kArgRecordBytes = 8;
inline constexpr uint32_t kMaxCodeObjects = 8;

// Instruction-set levels of code objects (x86-64 micro-architecture levels).
enum Isa : uint32_t {
    kIsaBaseline = 1,  // x86-64: SSE2, runs everywhere
    kIsaV3 = 3,        // x86-64-v3: AVX2, BMI2, F16C, FMA (FMA is never contracted)
};

// Whether the processor (and the OS, for the AVX state) runs x86-64-v3 code:
// the features gcc and clang both name, plus F16C, MOVBE and LZCNT from CPUID.
inline bool processorRunsIsaV3()
{
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") ||
        !__builtin_cpu_supports("bmi") || !__builtin_cpu_supports("bmi2")) {
        return false;
    }
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_F16C) || !(c & bit_MOVBE)) {
        return false;
    }
    return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & bit_LZCNT);
}

}  // namespace gk::container
