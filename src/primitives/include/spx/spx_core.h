// Core of the performance primitives: status codes, shared types, processor
// detection, the instruction-set level and the cache-size query.
#pragma once

#include <cstdint>

// Result of every primitive (and of the small-matrix library): 0 success,
// negative errors (the call stopped), positive warnings (the call completed).
using SpxStatus = int32_t;

enum : SpxStatus {
    SPX_OK = 0,
    SPX_ERR_SIZE = -6,             // a length, width or height below 1, or a rectangle origin below 0
    SPX_ERR_NULL_PTR = -8,         // a required pointer is null
    SPX_ERR_DIV_BY_ZERO = -10,     // division by the constant 0; QR column too small to reflect
    SPX_ERR_STEP = -14,            // a row step below 1
    SPX_ERR_THRESHOLD_ORDER = -18, // lower threshold above the upper one
    SPX_ERR_QUAD = -56,            // mapped quadrangle degenerate or not convex (still written)
    SPX_ERR_STRIDE = -182,         // stride not a positive multiple of 4 bytes (small-matrix library)
    SPX_ERR_SINGULAR = -195,       // singular matrix (small-matrix library)
    SPX_ERR_SIZE_MISMATCH = -204,  // dimensions that do not fit together (small-matrix library)
    SPX_WARN_SQRT_NEGATIVE = 3,    // a square root met an input that is not >= 0
    SPX_WARN_DIV_BY_ZERO = 6,      // a zero divisor was met
    SPX_WARN_CPU_VENDOR = 20,      // the processor does not carry the maker's vendor string
    SPX_WARN_CPU_UNSUPPORTED = 36, // no SSE2 at the level choice, or no cache parameters
    SPX_WARN_NO_CACHE_INFO = 37,   // the processor reports no data or unified cache
    SPX_WARN_FEATURE_MISSING = 49, // a requested feature is absent (or lacks OS support)
    SPX_WARN_LEVEL_INCOMPLETE = 51 // the chosen level's full feature set is not all present
};

// Image size, width first, passed by value.
struct SpxSize {
    int32_t width;
    int32_t height;
};

// Integer rectangle, read only.
struct SpxRect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

// Accuracy hint of spx_vec_sum_f32: only 1 selects the fast sum.
using SpxHint = int32_t;
enum : SpxHint { SPX_HINT_FAST = 1, SPX_HINT_ACCURATE = 2 };

// Processor features, one bit each (see spx_detect_cpu_features).
using SpxFeatureMask = uint64_t;

enum : SpxFeatureMask {
    SPX_FEATURE_MMX = 1ull << 0,
    SPX_FEATURE_SSE = 1ull << 1,
    SPX_FEATURE_SSE2 = 1ull << 2,
    SPX_FEATURE_SSE3 = 1ull << 3,
    SPX_FEATURE_SSSE3 = 1ull << 4,
    SPX_FEATURE_MOVBE = 1ull << 5,
    SPX_FEATURE_SSE41 = 1ull << 6,
    SPX_FEATURE_SSE42 = 1ull << 7,
    SPX_FEATURE_AVX = 1ull << 8,
    SPX_FEATURE_AVX_OS = 1ull << 9,    // the operating system saves the AVX state
    SPX_FEATURE_AES = 1ull << 10,
    SPX_FEATURE_PCLMULQDQ = 1ull << 11,
    SPX_FEATURE_FAMILY_B_EXT = 1ull << 12,
    SPX_FEATURE_RDRAND = 1ull << 13,
    SPX_FEATURE_F16C = 1ull << 14,
    SPX_FEATURE_AVX2_GROUP = 1ull << 15, // FMA, AVX2, BMI1 and BMI2 together
    SPX_FEATURE_ADX = 1ull << 16,
    SPX_FEATURE_RDSEED = 1ull << 17,
    SPX_FEATURE_PREFETCHW = 1ull << 18,
    SPX_FEATURE_SHA = 1ull << 19,
    SPX_FEATURE_AVX512F = 1ull << 20,
    SPX_FEATURE_AVX512CD = 1ull << 21,
    SPX_FEATURE_AVX512ER = 1ull << 22,
    SPX_FEATURE_AVX512PF = 1ull << 23,
    SPX_FEATURE_AVX512BW = 1ull << 24,
    SPX_FEATURE_AVX512DQ = 1ull << 25,
    SPX_FEATURE_AVX512VL = 1ull << 26,
    SPX_FEATURE_AVX512VBMI = 1ull << 27,
    SPX_FEATURE_MPX = 1ull << 28,
    SPX_FEATURE_FAMILY_B_MODEL_1 = 1ull << 31,
    // Features that need the operating system to save the AVX state.
    SPX_FEATURE_AVX_CLASS = 0x7f08100ull
};

// Instruction-set level: -1 until chosen, then 0 to 7.
using SpxCpuLevel = int32_t;
enum : SpxCpuLevel {
    SPX_LEVEL_NONE = -1,
    SPX_LEVEL_SSE2 = 0,
    SPX_LEVEL_SSE3 = 1,
    SPX_LEVEL_SSSE3 = 2,
    SPX_LEVEL_SSE42 = 3,
    SPX_LEVEL_AVX = 4,
    SPX_LEVEL_AVX2 = 5,
    SPX_LEVEL_AVX512_ERPF = 6,
    SPX_LEVEL_AVX512_BWDQVL = 7
};

// The maker's vendor identification, as CPUID leaf 0 reports it in EBX, EDX, ECX.
inline constexpr char kSpxMakerVendor[13] = "NorvaneChips";

// Chooses and stores the level; called by the entries' first-call stubs.
SpxStatus spx_init();

// The level chosen for this process, or -1 before the first call of an entry.
SpxCpuLevel spx_get_cpu_level();

// Writes the detected feature mask and returns 1; detected once per process.
int32_t spx_detect_cpu_features(uint64_t* mask);

// Writes the detected mask through inout; with regs, also runs one CPUID query
// into regs[0..3] (leaf regs[0], sub-leaf regs[2] when *inout held the tag
// "getinfoa" on entry, else leaf 1).
SpxStatus spx_get_cpu_features(uint64_t* inout, uint32_t* regs);

// Level choice for a requested feature mask.
SpxStatus spx_select_cpu_level(SpxFeatureMask request, int32_t* level);

// Stores the process-wide enabled-feature mask; returns 1.
int32_t spx_store_feature_mask(uint64_t mask);

// The process-wide enabled-feature mask (initially 7).
uint64_t spx_enabled_feature_mask();

// CPUID with EAX = leaf, ECX = subleaf: out[0..3] = EAX, EBX, ECX, EDX.
void spx_cpuid(uint32_t out[4], int32_t leaf, int32_t subleaf);

// EAX of CPUID leaf 0.
uint32_t spx_max_cpuid_leaf();

// Always 1: every x86-64 processor has CPUID.
int32_t spx_cpuid_available();

// 1 when the leaf-0 vendor identification is kSpxMakerVendor.
int32_t spx_is_maker_cpu();

// 1 when the processor has AVX and the operating system saves its state.
int32_t spx_avx_usable();

// 1 when, in addition, the operating system saves the AVX-512 state (XCR0 bits 5 to 7).
int32_t spx_avx512_usable();

// Size in bytes of the largest data or unified cache, computed once.
// 0 on success; 36 (another vendor, or no leaf 2) with -1; 37 with 0.
SpxStatus spx_get_cache_size(int32_t* bytes);

// One row of a leaf-2 descriptor table: {descriptor in the low byte, bytes}.
struct SpxCacheDescriptor {
    uint32_t descriptor;
    uint32_t bytes;
};

// The leaf-2 cache descriptors of 128 KiB to 24 MiB, largest first, ended by a zero row.
extern const SpxCacheDescriptor spx_cache_descriptor_table[];

// Byte count of the first row whose descriptor CPUID leaf 2 reports, else -1.
int32_t spx_cache_descriptor_lookup(const SpxCacheDescriptor* table);
