// Processor features, the level choice and the library's initialisation.
#include <cpuid.h>

#include <atomic>
#include <cstring>

#include "internal/spx_state.h"
#include "spx/spx_testing.h"

// Registers are stored in the order EAX, EBX, ECX, EDX, on which every index into these arrays
// depends.
void SpxCpuProvider::cpuid(uint32_t out[4], uint32_t leaf, uint32_t subleaf) const {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, subleaf, a, b, c, d);
    out[0] = a;
    out[1] = b;
    out[2] = c;
    out[3] = d;
}

// Raises an invalid-opcode fault unless the operating system has enabled XSAVE, so
// avx_state_saved() tests CPUID before calling it.
uint64_t SpxCpuProvider::xgetbv(uint32_t reg) const {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(reg));
    return (uint64_t(hi) << 32) | lo;
}

namespace spx::core {

// -1 means not initialised; dispatch adds 1 and so lands on the first-call stub.
std::atomic<int32_t> g_cpu_level{-1};
std::atomic<int64_t> g_stream_count{0};
std::atomic<int64_t> g_cache_query_count{0};
std::atomic<int64_t> g_init_count{0};

namespace {

const SpxCpuProvider g_processor;
// Read anew for each query, so a replaced provider takes effect at the next CPUID call.
std::atomic<const SpxCpuProvider*> g_provider{&g_processor};

// Detection cache: the mask is published before the done flag.
std::atomic<uint64_t> g_detected_mask{0};
std::atomic<int32_t> g_detected_done{0};

// Starts with bits 0 to 2, which detect_features() sets for MMX, SSE and SSE2.
std::atomic<uint64_t> g_enabled_mask{7};

constexpr uint64_t bit(int n) { return 1ull << n; }
constexpr bool has(uint32_t reg, int n) { return (reg >> n) & 1u; }

// Bits 20 to 27: the features whose registers need XCR0 bits 5 to 7.
constexpr SpxFeatureMask kAvx512Class = 0xFF00000ull;

bool avx_state_saved(const SpxCpuProvider& p, uint64_t xcr0_bits) {
    uint32_t r[4];
    p.cpuid(r, 1, 0);
    // Bit 27 says XGETBV may be used, bit 28 that the processor has AVX; both must be tested
    // before the next line. An XCR0 of 0x7 then passes for 0x6 but fails for 0xE6.
    if (!has(r[2], 27) || !has(r[2], 28)) return false;
    return (p.xgetbv(0) & xcr0_bits) == xcr0_bits;
}

// One row of the level table: chosen when the mask holds all of `when`.
struct LevelRow {
    SpxCpuLevel level;
    SpxFeatureMask when;
    // The features the level's code expects, lower levels included. A gap here does not change the
    // level chosen; it only leads to SPX_WARN_LEVEL_INCOMPLETE. MOVBE, bit 5, is demanded by its
    // own row alone.
    SpxFeatureMask needs;
};

// From level 7 down; the first row met gives the level.
constexpr LevelRow kLevelTable[] = {
    {7, bit(20) | bit(21) | bit(24) | bit(25) | bit(26), 0x73081DF}, // AVX-512 F, CD, BW, DQ, VL
    {6, bit(20) | bit(21) | bit(22) | bit(23), 0xF081DF},            // AVX-512 F, CD, ER, PF
    {5, bit(15), 0x81DF},                                           // AVX2 group
    {4, bit(8), 0x1DF},                                             // AVX
    {3, bit(7), 0xDF},                                              // SSE4.2
    {2, bit(6), 0x5F},                                              // SSE4.1
    {2, bit(5), 0x3F},                                              // MOVBE
    {2, bit(4), 0x1F},                                              // SSSE3
    {1, bit(3), 0xF},                                               // SSE3
    {0, bit(2), 0x7},                                               // SSE2
};

} // namespace

const SpxCpuProvider& cpu_provider() { return *g_provider.load(std::memory_order_acquire); }

// Translates CPUID bits into the library's own numbering. The highest basic and extended leaves
// are read first, because a leaf beyond them can return unrelated data that would be taken for
// features.
SpxFeatureMask detect_features(const SpxCpuProvider& p) {
    uint32_t l0[4], lx[4], l1[4];
    p.cpuid(l0, 0, 0);
    p.cpuid(lx, 0x80000000u, 0);
    p.cpuid(l1, 1, 0);
    const uint32_t max_basic = l0[0], max_ext = lx[0];
    const uint32_t ecx = l1[2], edx = l1[3], eax = l1[0];

    uint64_t m = 0;
    if (has(edx, 23)) m |= bit(0);
    if (has(edx, 25)) m |= bit(1);
    if (has(edx, 26)) m |= bit(2);
    if (has(ecx, 0)) m |= bit(3);
    if (has(ecx, 9)) m |= bit(4);
    if (has(ecx, 22)) m |= bit(5);
    if (has(ecx, 19)) m |= bit(6);
    if (has(ecx, 20)) m |= bit(7);
    if (has(ecx, 28)) m |= bit(8);
    // Bit 8 records that the processor has AVX, bit 9 that the operating system also saves the XMM
    // and YMM registers.
    if (has(ecx, 27) && has(ecx, 28) && avx_state_saved(p, 0x6)) m |= bit(9);
    if (has(ecx, 25)) m |= bit(10);
    if (has(ecx, 1)) m |= bit(11);
    if (has(ecx, 30)) m |= bit(13);
    if (has(ecx, 29)) m |= bit(14);
    // Leaf 0x20000001 is asked only of family 11 processors.
    if (((eax >> 8) & 0xF) == 0xB) {
        uint32_t r[4];
        p.cpuid(r, 0x20000001u, 0);
        if (has(r[3], 1)) m |= bit(12);
    }
    if (max_basic >= 7) {
        uint32_t r[4];
        p.cpuid(r, 7, 0);
        const uint32_t b = r[1], c = r[2];
        if (has(b, 19)) m |= bit(16);
        if (has(b, 18)) m |= bit(17);
        if (has(b, 29)) m |= bit(19);
        if (has(b, 16)) m |= bit(20);
        if (has(b, 28)) m |= bit(21);
        if (has(b, 27)) m |= bit(22);
        if (has(b, 26)) m |= bit(23);
        if (has(b, 30)) m |= bit(24);
        if (has(b, 17)) m |= bit(25);
        if (has(b, 31)) m |= bit(26);
        if (has(c, 1)) m |= bit(27);
        if (has(b, 14)) m |= bit(28);
        // One bit for four features: FMA, AVX2, BMI1 and BMI2. A processor lacking one of them
        // does not get bit 15.
        if (has(ecx, 12) && has(b, 5) && has(b, 3) && has(b, 8)) m |= bit(15);
    }
    if (max_ext >= 0x80000001u) {
        uint32_t r[4];
        p.cpuid(r, 0x80000001u, 0);
        if (has(r[2], 8)) m |= bit(18);
    }
    // Covers the low model digit and the family: EAX = 0xB13 gives 0xB1, family 11 and model 1.
    if (((eax >> 4) & 0xFF) == 0xB1) m |= bit(31);
    return m;
}

// Level -1 sends the next dispatched call through its stub, which detects and selects again.
void reset_detection() {
    g_detected_done.store(0, std::memory_order_release);
    g_detected_mask.store(0, std::memory_order_relaxed);
    g_enabled_mask.store(7, std::memory_order_relaxed);
    g_cpu_level.store(-1, std::memory_order_release);
}

} // namespace spx::core

using namespace spx::core;

int32_t spx_detect_cpu_features(uint64_t* mask) {
    if (!spx_cpuid_available()) return 0;
    uint64_t m;
    if (g_detected_done.load(std::memory_order_acquire)) {
        m = g_detected_mask.load(std::memory_order_relaxed);
    } else {
        m = detect_features(cpu_provider());
        // Concurrent first calls compute the same mask; the flag follows it.
        g_detected_mask.store(m, std::memory_order_relaxed);
        g_detected_done.store(1, std::memory_order_release);
    }
    if (mask) *mask = m;
    return 1;
}

SpxStatus spx_get_cpu_features(uint64_t* inout, uint32_t* regs) {
    uint64_t detected = 0;
    if (!spx_detect_cpu_features(&detected)) return SPX_WARN_CPU_UNSUPPORTED;
    if (!inout) return SPX_ERR_NULL_PTR;
    uint64_t tag = 0;
    std::memcpy(&tag, "getinfoa", 8);
    // The caller's value must be compared before it is overwritten below. If it holds this tag,
    // regs[0] and regs[2] are inputs naming the leaf and subleaf; otherwise regs receives leaf 1.
    const bool query = *inout == tag;
    *inout = detected;
    if (regs) {
        if (query)
            spx_cpuid(regs, int32_t(regs[0]), int32_t(regs[2]));
        else
            spx_cpuid(regs, 1, 0);
    }
    return SPX_OK;
}

// Drops what the operating system cannot support, picks the first matching row, then stores the
// enabled mask. Level and mask are set even when a warning is returned.
SpxStatus spx_select_cpu_level(SpxFeatureMask request, int32_t* level) {
    SpxStatus warning = SPX_OK;
    uint64_t detected = 0;
    spx_detect_cpu_features(&detected);
    if ((request & SPX_FEATURE_AVX_CLASS) && !(detected & SPX_FEATURE_AVX_OS)) {
        request &= ~SPX_FEATURE_AVX_CLASS;
        warning = SPX_WARN_FEATURE_MISSING;
    }
    // Levels 6 and 7 also need the operating system to save the AVX-512 state.
    if ((request & kAvx512Class) && !spx_avx512_usable()) {
        request &= ~kAvx512Class;
        warning = SPX_WARN_FEATURE_MISSING;
    }
    // Undetected features only raise the warning here; they stay in the request and still count in
    // the row search.
    if (request & ~detected) warning = SPX_WARN_FEATURE_MISSING;

    const LevelRow* row = nullptr;
    for (const LevelRow& r : kLevelTable) {
        if ((request & r.when) == r.when) {
            row = &r;
            break;
        }
    }
    if (level) *level = row ? row->level : 0;
    // The row's needs are added to the stored mask even if the request lacked them. Asking for bit
    // 8 alone, where AVX is detected and its state saved, selects level 4, stores 0x1DF and
    // returns SPX_WARN_LEVEL_INCOMPLETE.
    if (row)
        spx_store_feature_mask(request | row->needs);
    else
        spx_store_feature_mask(request | ((request & SPX_FEATURE_SSE) ? 3 : 1));

    // A missing feature outranks the lack of a row, which in turn outranks an incomplete level.
    if (warning != SPX_OK) return warning;
    if (!row) return SPX_WARN_CPU_UNSUPPORTED;
    if ((request & row->needs) != row->needs) return SPX_WARN_LEVEL_INCOMPLETE;
    return SPX_OK;
}

SpxStatus spx_init() {
    g_init_count.fetch_add(1, std::memory_order_relaxed);
    uint64_t mask = 0;
    spx_get_cpu_features(&mask, nullptr);
    int32_t level = 0;
    const SpxStatus status = spx_select_cpu_level(mask, &level);
    // Stored last, after the feature mask, and whatever the status: the value is 0 to 7, so the
    // stub that called this reaches a real variant when it repeats its call.
    g_cpu_level.store(level, std::memory_order_release);
    return spx_is_maker_cpu() ? status : SPX_WARN_CPU_VENDOR;
}

SpxCpuLevel spx_get_cpu_level() { return g_cpu_level.load(std::memory_order_acquire); }

int32_t spx_store_feature_mask(uint64_t mask) {
    g_enabled_mask.store(mask, std::memory_order_release);
    return 1;
}

uint64_t spx_enabled_feature_mask() { return g_enabled_mask.load(std::memory_order_acquire); }

void spx_cpuid(uint32_t out[4], int32_t leaf, int32_t subleaf) {
    cpu_provider().cpuid(out, uint32_t(leaf), uint32_t(subleaf));
}

uint32_t spx_max_cpuid_leaf() {
    uint32_t r[4];
    spx_cpuid(r, 0, 0);
    return r[0];
}

// CPUID exists on every 64-bit x86 processor.
int32_t spx_cpuid_available() { return 1; }

int32_t spx_is_maker_cpu() {
    uint32_t r[4];
    spx_cpuid(r, 0, 0);
    uint32_t want[3];
    std::memcpy(want, kSpxMakerVendor, 12);
    // The 12 vendor characters are spread over EBX, EDX and ECX in that order, hence indices 1, 3,
    // 2.
    return r[1] == want[0] && r[3] == want[1] && r[2] == want[2];
}

int32_t spx_avx_usable() { return avx_state_saved(cpu_provider(), 0x6); }

// XCR0 bits 1 and 2 (SSE, AVX) and 5 to 7 (opmask, upper ZMM halves, ZMM16-31).
int32_t spx_avx512_usable() { return avx_state_saved(cpu_provider(), 0xE6); }

// Test hooks.

void spx_testing_set_cpu_provider(const SpxCpuProvider* provider) {
    // Null brings back the real processor. The pointer is kept, so a test's provider must outlive
    // its use; the reset discards answers that came from the previous one.
    g_provider.store(provider ? provider : &g_processor, std::memory_order_release);
    spx_testing_reset_state();
}

void spx_testing_reset_state() {
    reset_detection();
    reset_cache_size();
}

// Must be -1 to 7, since dispatch indexes its table without a check; -1 brings the stub back.
void spx_testing_force_level(SpxCpuLevel level) { g_cpu_level.store(level, std::memory_order_release); }

namespace {

// A processor's features whose registers the operating system saves.
SpxFeatureMask usable_features(const SpxCpuProvider& p) {
    const SpxFeatureMask m = detect_features(p);
    SpxFeatureMask usable = m;
    if (!(m & SPX_FEATURE_AVX_OS)) usable &= ~SPX_FEATURE_AVX_CLASS;
    if (!avx_state_saved(p, 0xE6)) usable &= ~kAvx512Class;
    return usable;
}

} // namespace

// Looks at the real processor even while a test provider is installed, because the chosen code
// would run on it.
SpxCpuLevel spx_testing_max_runnable_level() {
    const SpxFeatureMask usable = usable_features(g_processor);
    for (const LevelRow& r : kLevelTable)
        if ((usable & r.when) == r.when) return r.level;
    return 0;
}

// Compares with `needs`, stricter than the selection by `when`. Level 2 has three rows and any one
// of them suffices, so SSSE3 without SSE4.1 passes with 0x1F. A null processor means the real one.
int32_t spx_testing_level_runnable(SpxCpuLevel level, const SpxCpuProvider* processor) {
    const SpxFeatureMask usable = usable_features(processor ? *processor : g_processor);
    for (const LevelRow& r : kLevelTable)
        if (r.level == level && (usable & r.needs) == r.needs) return 1;
    return 0;
}

int64_t spx_testing_stream_count() { return g_stream_count.load(); }
int64_t spx_testing_cache_query_count() { return g_cache_query_count.load(); }
// The initialisation count is left alone and keeps growing through a test run.
void spx_testing_reset_counters() {
    g_stream_count.store(0);
    g_cache_query_count.store(0);
}
int64_t spx_testing_init_count() { return g_init_count.load(); }
