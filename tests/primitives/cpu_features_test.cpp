// Processor detection, level choice, initialisation and the cache-size query,
// all against made-up processors.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "fake_cpu.h"
#include "spx/spx_core.h"

namespace {

// The tests build a processor as a set of CPUID answers plus an XCR0 value, install it with
// ScopedCpu, and then compare what the library reports with what those registers imply. Data runs
// from CPUID bits to the feature mask, from the mask to a level between 0 and 7, and separately
// from the cache leaves to one size in bytes. Detection, level and cache size are library-wide
// state, so the provider has to be installed before the first query and must outlive the scope.
// One test runs on the real processor instead, after resetting that state.
constexpr uint32_t bit(int n) { return 1u << n; }

// Leaf 1 EDX: MMX, SSE, SSE2.
constexpr uint32_t kEdxBase = bit(23) | bit(25) | bit(26);
// Leaf 1 ECX: SSE3, SSSE3, SSE4.1, SSE4.2, MOVBE.
constexpr uint32_t kEcxSse = bit(0) | bit(9) | bit(19) | bit(20) | bit(22);
// Leaf 1 ECX: OSXSAVE and AVX, FMA.
constexpr uint32_t kEcxAvx = bit(27) | bit(28);
// Separate from kEcxAvx so that a processor can have AVX without FMA, as in the concurrent test,
// which expects level 4.
constexpr uint32_t kEcxFma = bit(12);
// Leaf 7 EBX: AVX2, BMI1, BMI2.
constexpr uint32_t kEbxAvx2 = bit(5) | bit(3) | bit(8);
// Leaf 7 EBX: AVX-512 F, CD, BW, DQ, VL; and ER, PF.
constexpr uint32_t kEbxAvx512 = bit(16) | bit(28) | bit(30) | bit(17) | bit(31);
// Shares F and CD with kEbxAvx512 but lacks BW, DQ and VL, so alone it describes a processor for
// level 6 and not level 7. Only the two constants together cover both levels.
constexpr uint32_t kEbxAvx512ErPf = bit(16) | bit(28) | bit(27) | bit(26);

// A maker's processor with leaves 0, 1, 7 and 0x80000000 as given.
FakeCpu makeCpu(uint32_t ecx1, uint32_t edx1, uint32_t ebx7, uint64_t xcr0, uint32_t eax1 = 0x00A20F10) {
    FakeCpu cpu;
    cpu.setVendor(kSpxMakerVendor);
    // The vendor goes to EBX, EDX and ECX of leaf 0 and the highest leaf to its EAX, so these two
    // calls can come in either order and a test can change one later without losing the other.
    cpu.setMaxLeaf(7);
    cpu.set(1, 0, eax1, 0, ecx1, edx1);
    cpu.set(7, 0, 0, ebx7, 0, 0);
    cpu.set(0x80000000u, 0, 0x80000001u, 0, 0, 0);
    // ECX bit 8 reports PREFETCHW, so every processor built here has that feature unless a test
    // overwrites the leaf.
    cpu.set(0x80000001u, 0, 0, 0, bit(8), 0);
    cpu.setXcr0(xcr0);
    return cpu;
}

// Asks whichever provider is installed at that moment, so a ScopedCpu has to exist first. A wrong
// return value is recorded as a failure, but the mask is still returned and the test goes on.
uint64_t detected() {
    uint64_t m = 0;
    EXPECT_EQ(spx_detect_cpu_features(&m), 1);
    return m;
}

TEST(CpuFeatures, MapsCpuidBitsToTheMask) {
    // The extra ECX bits are AES, PCLMULQDQ, RDRAND and F16C; the extra leaf 7 EBX bits are ADX,
    // RDSEED, SHA and MPX. XCR0 is 0x7, so the AVX state counts as saved.
    FakeCpu cpu = makeCpu(kEcxSse | kEcxAvx | kEcxFma | bit(25) | bit(1) | bit(30) | bit(29), kEdxBase,
                          kEbxAvx2 | bit(19) | bit(18) | bit(29) | bit(14), 0x7);
    ScopedCpu scoped(cpu);
    // Every bit from 0 to 19 except 12 (family 0xB only), and MPX.
    EXPECT_EQ(detected(), 0xFEFFFull | SPX_FEATURE_MPX);
}

TEST(CpuFeatures, AvxStateNeedsOsxsaveAndXcr0Bits1And2) {
    {
        FakeCpu cpu = makeCpu(kEcxSse | kEcxAvx, kEdxBase, 0, 0x3); // XCR0 lacks the AVX state
        ScopedCpu scoped(cpu);
        EXPECT_EQ(detected() & SPX_FEATURE_AVX_OS, 0u);
        EXPECT_EQ(spx_avx_usable(), 0);
    }
    {
        FakeCpu cpu = makeCpu(kEcxSse | bit(28), kEdxBase, 0, 0x7); // AVX without OSXSAVE
        ScopedCpu scoped(cpu);
        EXPECT_EQ(detected() & SPX_FEATURE_AVX_OS, 0u);
        // The plain AVX bit mirrors CPUID and stays set; only the AVX_OS bit depends on the
        // operating system.
        EXPECT_NE(detected() & SPX_FEATURE_AVX, 0u);
    }
}

TEST(CpuFeatures, Leaf7OnlyWhenTheHighestLeafReachesIt) {
    FakeCpu cpu = makeCpu(kEcxSse | kEcxAvx | kEcxFma, kEdxBase, kEbxAvx2 | kEbxAvx512, 0xE7);
    // Leaf 7 still holds its AVX2 and AVX-512 bits, so mask bits 15 and up stay clear only if the
    // code respects the highest leaf and does not read further.
    cpu.setMaxLeaf(6);
    ScopedCpu scoped(cpu);
    EXPECT_EQ(detected() & 0xFFFF8000ull & ~SPX_FEATURE_PREFETCHW, 0u);
}

TEST(CpuFeatures, FamilyBBits) {
    // The signature 0x00000B10 has 0xB in the family field (bits 8 to 11) and 1 in the model field
    // (bits 4 to 7).
    FakeCpu cpu = makeCpu(kEcxSse, kEdxBase, 0, 0, 0x00000B10);
    cpu.set(0x20000001u, 0, 0, 0, 0, bit(1));
    ScopedCpu scoped(cpu);
    EXPECT_NE(detected() & SPX_FEATURE_FAMILY_B_EXT, 0u);
    EXPECT_NE(detected() & SPX_FEATURE_FAMILY_B_MODEL_1, 0u);
}

TEST(CpuFeatures, GetCpuFeaturesRunsTheTaggedQuery) {
    FakeCpu cpu = makeCpu(kEcxSse, kEdxBase, 0, 0);
    // Four different values, so a swapped or unwritten register would show in the checks below.
    cpu.set(0x80000001u, 0, 11, 22, 33, 44);
    ScopedCpu scoped(cpu);
    EXPECT_EQ(spx_get_cpu_features(nullptr, nullptr), SPX_ERR_NULL_PTR);
    uint64_t inout = 0;
    // The tag is eight characters that fill the integer exactly, with no terminator. The call
    // reads it from the same variable in which it returns the mask.
    std::memcpy(&inout, "getinfoa", 8);
    uint32_t regs[4] = {0x80000001u, 0, 0, 0};
    EXPECT_EQ(spx_get_cpu_features(&inout, regs), SPX_OK);
    EXPECT_EQ(inout, detected());
    EXPECT_EQ(regs[0], 11u);
    EXPECT_EQ(regs[3], 44u);
    // Without the tag: leaf 1.
    uint32_t regs1[4] = {0x80000001u, 0, 0, 0};
    // inout now holds the mask from the first call, not the tag, so the leaf number in regs1[0] is
    // ignored and leaf 1 is returned.
    EXPECT_EQ(spx_get_cpu_features(&inout, regs1), SPX_OK);
    EXPECT_EQ(regs1[2], kEcxSse);
}

// One request and its three expected results: the level, the status, and the mask that
// spx_enabled_feature_mask reports afterwards.
struct LevelCase {
    const char* name;
    uint64_t request;
    int32_t level;
    SpxStatus status;
    uint64_t stored;
};

TEST(CpuLevel, LevelTable) {
    // A processor with everything, the AVX-512 state saved.
    FakeCpu cpu = makeCpu(kEcxSse | kEcxAvx | kEcxFma, kEdxBase, kEbxAvx2 | kEbxAvx512 | kEbxAvx512ErPf, 0xE7);
    ScopedCpu scoped(cpu);
    const uint64_t sse = 0x7;
    // A level brings the features it implies into the stored mask. The AVX2-only row asks for
    // 0x8007 and is stored as 0x81DF, with a warning because the request lacked the added bits. In
    // the SPX_OK rows the request already holds them, so it is stored unchanged. Without SSE2 the
    // level is still 0, but with a warning.
    const LevelCase cases[] = {
        {"avx512 bw/dq/vl", 0x7F00000ull | 0x83FF, 7, SPX_OK, 0x7F00000ull | 0x83FF | 0x73081DF},
        {"avx512 er/pf", 0xF00000ull | 0x83FF, 6, SPX_OK, 0xF00000ull | 0x83FF | 0xF081DF},
        {"avx2 group only", sse | (1u << 15), 5, SPX_WARN_LEVEL_INCOMPLETE, sse | (1u << 15) | 0x81DF},
        {"avx", 0x3DF, 4, SPX_OK, 0x3DF},
        {"sse4.2", 0xDF, 3, SPX_OK, 0xDF},
        {"ssse3 movbe", 0x3F, 2, SPX_OK, 0x3F},
        {"sse4.1 no 4.2", 0x5F, 2, SPX_OK, 0x5F},
        {"ssse3", 0x1F, 2, SPX_OK, 0x1F},
        {"sse3", 0xF, 1, SPX_OK, 0xF},
        {"sse2", 0x7, 0, SPX_OK, 0x7},
        {"no sse2, sse", 0x3, 0, SPX_WARN_CPU_UNSUPPORTED, 0x3},
        {"nothing", 0x0, 0, SPX_WARN_CPU_UNSUPPORTED, 0x1},
    };
    for (const LevelCase& c : cases) {
        // No level has the value -5, so a call that failed to write its result would be noticed.
        int32_t level = -5;
        EXPECT_EQ(spx_select_cpu_level(c.request, &level), c.status) << c.name;
        EXPECT_EQ(level, c.level) << c.name;
        EXPECT_EQ(spx_enabled_feature_mask(), c.stored) << c.name;
    }
}

TEST(CpuLevel, RequestBeyondTheProcessorWarns) {
    FakeCpu cpu = makeCpu(kEcxSse, kEdxBase, 0, 0);
    ScopedCpu scoped(cpu);
    int32_t level = -1;
    // AES is asked for but absent: the level is chosen from the request all the same.
    EXPECT_EQ(spx_select_cpu_level(0xDFull | SPX_FEATURE_AES, &level), SPX_WARN_FEATURE_MISSING);
    EXPECT_EQ(level, 3);
}

TEST(CpuLevel, AvxWithoutOsSupportIsDropped) {
    FakeCpu cpu = makeCpu(kEcxSse | kEcxAvx | kEcxFma, kEdxBase, kEbxAvx2, 0x3);
    ScopedCpu scoped(cpu);
    const uint64_t mask = detected();
    // Detection keeps the AVX2 bit although XCR0 is 0x3. It is level selection that drops the AVX
    // features, which is why passing the detected mask straight back still gives a warning and
    // level 3.
    EXPECT_NE(mask & SPX_FEATURE_AVX2_GROUP, 0u);
    int32_t level = -1;
    EXPECT_EQ(spx_select_cpu_level(mask, &level), SPX_WARN_FEATURE_MISSING);
    EXPECT_EQ(level, 3);
    EXPECT_EQ(spx_enabled_feature_mask() & SPX_FEATURE_AVX_CLASS, 0u);
}

TEST(CpuLevel, Avx512NeedsItsOsState) {
    // CPUID reports AVX-512, the operating system saves only the AVX state.
    FakeCpu cpu = makeCpu(kEcxSse | kEcxAvx | kEcxFma, kEdxBase, kEbxAvx2 | kEbxAvx512, 0x7);
    ScopedCpu scoped(cpu);
    EXPECT_EQ(spx_avx512_usable(), 0);
    int32_t level = -1;
    EXPECT_EQ(spx_select_cpu_level(detected(), &level), SPX_WARN_FEATURE_MISSING);
    EXPECT_EQ(level, 5);
    // spx_init reaches the same level and the same warning as the explicit selection above.
    EXPECT_EQ(spx_init(), SPX_WARN_FEATURE_MISSING);
    EXPECT_EQ(spx_get_cpu_level(), 5);
}

TEST(CpuInit, ChoosesTheLevelAndReportsTheVendor) {
    {
        FakeCpu cpu = makeCpu(kEcxSse | kEcxAvx | kEcxFma, kEdxBase, kEbxAvx2, 0x7);
        ScopedCpu scoped(cpu);
        // A newly installed provider starts with no level chosen, shown as -1; the vendor query
        // does not need spx_init first.
        EXPECT_EQ(spx_get_cpu_level(), -1);
        EXPECT_EQ(spx_is_maker_cpu(), 1);
        EXPECT_EQ(spx_init(), SPX_OK);
        EXPECT_EQ(spx_get_cpu_level(), 5);
    }
    {
        FakeCpu cpu = makeCpu(kEcxSse | kEcxAvx | kEcxFma, kEdxBase, kEbxAvx2, 0x7);
        cpu.setVendor("SomeoneElse!");
        ScopedCpu scoped(cpu);
        EXPECT_EQ(spx_is_maker_cpu(), 0);
        EXPECT_EQ(spx_init(), SPX_WARN_CPU_VENDOR);
        EXPECT_EQ(spx_get_cpu_level(), 5); // chosen as usual
    }
}

TEST(CpuInit, ConcurrentFirstCallsAgree) {
    FakeCpu cpu = makeCpu(kEcxSse | kEcxAvx, kEdxBase, 0, 0x7);
    ScopedCpu scoped(cpu);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<uint64_t> masks(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            spx_detect_cpu_features(&masks[t]);
            spx_init();
        });
    // All threads must have finished before the masks are read.
    for (auto& th : threads) th.join();
    for (uint64_t m : masks) EXPECT_EQ(m, masks[0]);
    EXPECT_EQ(spx_get_cpu_level(), 4);
}

TEST(CpuLevel, EachLevelRunsOnlyOnItsOwnFeatureSet) {
    struct Case {
        const char* name;
        FakeCpu cpu;
        // Indexed by level. Levels 6 and 7 are alternatives, not steps: a BW/DQ/VL processor runs
        // 7 but not 6, and an ER/PF processor runs 6 but not 7.
        int runnable[8];
    };
    const Case cases[] = {
        {"avx-512 bw/dq/vl", makeCpu(kEcxSse | kEcxAvx | kEcxFma, kEdxBase, kEbxAvx2 | kEbxAvx512, 0xE7),
         {1, 1, 1, 1, 1, 1, 0, 1}},
        {"avx-512 er/pf", makeCpu(kEcxSse | kEcxAvx | kEcxFma, kEdxBase, kEbxAvx2 | kEbxAvx512ErPf, 0xE7),
         {1, 1, 1, 1, 1, 1, 1, 0}},
        {"avx-512 without its os state", makeCpu(kEcxSse | kEcxAvx | kEcxFma, kEdxBase, kEbxAvx2 | kEbxAvx512, 0x7),
         {1, 1, 1, 1, 1, 1, 0, 0}},
        {"avx2", makeCpu(kEcxSse | kEcxAvx | kEcxFma, kEdxBase, kEbxAvx2, 0x7), {1, 1, 1, 1, 1, 1, 0, 0}},
        {"sse4.2", makeCpu(kEcxSse, kEdxBase, 0, 0), {1, 1, 1, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases)
        for (int level = 0; level < 8; ++level)
            EXPECT_EQ(spx_testing_level_runnable(level, &c.cpu), c.runnable[level]) << c.name << " level " << level;
}

TEST(CpuInit, ThisProcessorRunsItsOwnLevel) {
    spx_testing_reset_state();
    // The status is ignored because a processor from another vendor gives a warning here and still
    // gets a level.
    spx_init();
    EXPECT_EQ(spx_get_cpu_level(), spx_testing_max_runnable_level());
    EXPECT_EQ(spx_cpuid_available(), 1);
    uint32_t r[4];
    spx_cpuid(r, 0, 0);
    EXPECT_EQ(spx_max_cpuid_leaf(), r[0]);
}

TEST(CacheSize, LargestDataOrUnifiedCacheOfLeaf4) {
    FakeCpu cpu = makeCpu(kEcxSse, kEdxBase, 0, 0);
    // L1 data, a huge instruction cache (never counted), L2, L3.
    cpu.setLeaf4Caches({{1, 32 * 1024}, {2, 64 << 20}, {3, 512 * 1024}, {3, 8 << 20}});
    ScopedCpu scoped(cpu);
    int32_t bytes = 0;
    EXPECT_EQ(spx_get_cache_size(nullptr), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_get_cache_size(&bytes), SPX_OK);
    // 8 MiB is 8 ways of 64-byte lines in 16384 sets, and the 64 MiB instruction cache does not
    // win.
    EXPECT_EQ(bytes, 8 << 20);
}

TEST(CacheSize, NullPointerLeavesTheStateNotAsked) {
    FakeCpu cpu = makeCpu(kEcxSse, kEdxBase, 0, 0);
    cpu.setLeaf4Caches({{1, 32 * 1024}});
    ScopedCpu scoped(cpu);
    EXPECT_EQ(spx_get_cache_size(nullptr), SPX_ERR_NULL_PTR);
    // The provider is held by pointer, so this change is visible to the next query. Getting 1 MiB
    // rather than 32 KiB proves that the null call stored no answer.
    cpu.setLeaf4Caches({{3, 1 << 20}});
    int32_t bytes = 0;
    EXPECT_EQ(spx_get_cache_size(&bytes), SPX_OK);
    EXPECT_EQ(bytes, 1 << 20);
}

TEST(CacheSize, AnotherVendorGets36AndItStands) {
    FakeCpu cpu = makeCpu(kEcxSse, kEdxBase, 0, 0);
    cpu.setLeaf4Caches({{3, 8 << 20}});
    cpu.setVendor("SomeoneElse!");
    ScopedCpu scoped(cpu);
    int32_t bytes = 0;
    EXPECT_EQ(spx_get_cache_size(&bytes), SPX_WARN_CPU_UNSUPPORTED);
    EXPECT_EQ(bytes, -1);
    // The processor would now qualify, but the first answer is kept, warning and -1 included.
    cpu.setVendor(kSpxMakerVendor); // asked once: the answer stands
    EXPECT_EQ(spx_get_cache_size(&bytes), SPX_WARN_CPU_UNSUPPORTED);
    EXPECT_EQ(bytes, -1);
}

TEST(CacheSize, Leaf2DescriptorsBelowLeaf4) {
    FakeCpu cpu = makeCpu(kEcxSse, kEdxBase, 0, 0);
    cpu.setMaxLeaf(2);
    // EAX low byte 1; descriptors 0x2C (L1) and 0x43 (512 KiB) and 0x4D (16 MiB);
    // EDX has bit 31 set and is ignored although it names 0xEC (24 MiB).
    cpu.set(2, 0, 0x00432C01, 0x0000004D, 0, 0x800000EC);
    ScopedCpu scoped(cpu);
    // The lookup reads leaf 2 of the installed processor and picks the largest known descriptor,
    // 16 MiB over 512 KiB.
    EXPECT_EQ(spx_cache_descriptor_lookup(spx_cache_descriptor_table), 16 << 20);
    int32_t bytes = 0;
    EXPECT_EQ(spx_get_cache_size(&bytes), SPX_OK);
    EXPECT_EQ(bytes, 16 << 20);
}

TEST(CacheSize, UnknownDescriptorGives37AndItStands) {
    FakeCpu cpu = makeCpu(kEcxSse, kEdxBase, 0, 0);
    cpu.setMaxLeaf(3);
    cpu.set(2, 0, 0x00002C01, 0, 0, 0);
    ScopedCpu scoped(cpu);
    int32_t bytes = 5;
    EXPECT_EQ(spx_get_cache_size(&bytes), SPX_WARN_NO_CACHE_INFO);
    EXPECT_EQ(bytes, 0);
    // Descriptor 0x4D would mean 16 MiB, yet the earlier result stands. Setting bytes back to 5
    // shows that the repeated call writes 0 again.
    cpu.set(2, 0, 0x00004D01, 0, 0, 0);
    bytes = 5;
    EXPECT_EQ(spx_get_cache_size(&bytes), SPX_WARN_NO_CACHE_INFO);
    EXPECT_EQ(bytes, 0);
}

TEST(CacheSize, HighestLeafBelow2Gives36) {
    FakeCpu cpu = makeCpu(kEcxSse, kEdxBase, 0, 0);
    cpu.setMaxLeaf(1);
    ScopedCpu scoped(cpu);
    int32_t bytes = 0;
    EXPECT_EQ(spx_get_cache_size(&bytes), SPX_WARN_CPU_UNSUPPORTED);
    EXPECT_EQ(bytes, -1);
}

} // namespace
