// Level choice and first-call dispatch of the small-matrix library, on
// processors made up through the primitives' replaceable CPUID provider.
#include <gtest/gtest.h>

#include "fake_cpu.h"
#include "spx/spx_core.h"
#include "spx/spx_mat.h"
#include "spx/spx_mat_testing.h"

namespace {

// Leaf 1 EDX: MMX, SSE, SSE2.
constexpr uint32_t kEdxBase = (1u << 23) | (1u << 25) | (1u << 26);
// Leaf 1 ECX.
constexpr uint32_t kSse3 = 1u << 0, kFma = 1u << 12, kSsse3 = 1u << 9, kSse41 = 1u << 19,
                   kMovbe = 1u << 22, kOsxsave = 1u << 27, kAvx = 1u << 28;
// Leaf 7 EBX.
constexpr uint32_t kBmi1 = 1u << 3, kAvx2 = 1u << 5, kBmi2 = 1u << 8;

// Describes a made-up processor by the few CPUID words that level choice depends on. make_cpu
// turns it into a CPUID provider, the tests install that provider, reset the level to -1 (not
// chosen yet) and then see which level and feature mask the library settles on. The order matters:
// a level once chosen stays until it is reset, whatever provider comes later.
struct Processor {
    uint32_t ecx1, ebx7;
    // Bits 1 and 2 (value 6) say that the system saves the XMM and YMM registers. With 0, AVX
    // counts as unusable although CPUID reports it: the same feature bits then give level 4 in
    // place of 6.
    uint64_t xcr0;
    const char* vendor = kSpxMakerVendor;
};

// After leaf and sub-leaf, set takes EAX, EBX, ECX and EDX in that order, so ecx1 goes in fifth
// and ebx7 fourth.
FakeCpu make_cpu(const Processor& p) {
    FakeCpu cpu;
    cpu.setVendor(p.vendor);
    cpu.setMaxLeaf(7);
    cpu.set(1, 0, 0x00A00F11, 0, p.ecx1, kEdxBase);
    cpu.set(7, 0, 0, p.ebx7, 0, 0);
    cpu.setXcr0(p.xcr0);
    return cpu;
}

class MatDispatch : public ::testing::Test {
protected:
    // Provider and level are global to the process, so both are put back or the next test would
    // inherit this one's processor.
    void TearDown() override {
        spx_testing_set_cpu_provider(nullptr);
        spx_mat_testing_set_level(-1);
    }
};

// The levels are not a plain ladder of features. AVX with saved state gives 5 even without SSSE3
// and SSE4.1, losing BMI2 alone drops 6 to 5, and MOVBE counts only beside SSSE3 (3 with it, 1
// without).
TEST_F(MatDispatch, LevelAndRecordedMaskFollowTheFeatures) {
    const uint32_t sse41_class = kSse3 | kSsse3 | kMovbe | kSse41;
    struct Case {
        const char* name;
        Processor cpu;
        SpxMatCpuLevel level;
        // Upper bound of the features the level may record; both level 5 rows share one mask
        // though their processors differ.
        uint64_t mask;
    } cases[] = {
        {"AVX2 group", {sse41_class | kFma | kOsxsave | kAvx, kAvx2 | kBmi1 | kBmi2, 6}, 6, 0xFEFFF},
        {"AVX2 and FMA without BMI2", {sse41_class | kFma | kOsxsave | kAvx, kAvx2 | kBmi1, 6}, 5, 0x86FDF},
        {"AVX without SSE4.1", {kSse3 | kOsxsave | kAvx, 0, 6}, 5, 0x86FDF},
        {"AVX state not saved", {sse41_class | kFma | kOsxsave | kAvx, kAvx2 | kBmi1 | kBmi2, 0}, 4, 0x80CDF},
        {"SSSE3 with MOVBE", {kSse3 | kSsse3 | kMovbe, 0, 0}, 3, 0x3F},
        {"SSSE3", {kSse3 | kSsse3, 0, 0}, 2, 0x1F},
        {"MOVBE without SSSE3", {kSse3 | kMovbe, 0, 0}, 1, 0xF},
        {"SSE2 only", {0, 0, 0}, 0, 0x7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FakeCpu cpu = make_cpu(c.cpu);
        ScopedCpu scope(cpu);
        spx_mat_testing_set_level(-1);
        EXPECT_EQ(spx_mat_init(), SPX_OK);
        EXPECT_EQ(spx_mat_get_cpu_level(), c.level);
        uint64_t detected = 0;
        ASSERT_EQ(spx_detect_cpu_features(&detected), 1);
        // Anding with the detected features keeps a bit of the level's mask off when the processor
        // lacks it.
        EXPECT_EQ(spx_enabled_feature_mask(), detected & c.mask);
    }
}

// Another maker's processor gets the level its features give and the warning 20.
TEST_F(MatDispatch, OtherVendorWarnsWithoutChangingTheLevel) {
    Processor p{kSse3 | kSsse3, 0, 0, "OtherMakerXY"};
    const FakeCpu cpu = make_cpu(p);
    ScopedCpu scope(cpu);
    spx_mat_testing_set_level(-1);
    EXPECT_EQ(spx_mat_init(), SPX_WARN_CPU_VENDOR);
    EXPECT_EQ(spx_mat_get_cpu_level(), 2);
}

// The first call of any entry chooses the level, even with invalid arguments;
// a later first call of another entry does not choose again.
TEST_F(MatDispatch, FirstCallChoosesTheLevelOnce) {
    const FakeCpu ssse3 = make_cpu({kSse3 | kSsse3, 0, 0});
    spx_testing_set_cpu_provider(&ssse3);
    spx_mat_testing_set_level(-1);
    ASSERT_EQ(spx_mat_get_cpu_level(), -1);
    float buffer[1], dst[1];
    // Order 0 makes the call fail its size check, yet the level must be chosen by then.
    EXPECT_EQ(spx_mat_invert_f32(dst, 4, 4, buffer, dst, 4, 4, 0), SPX_ERR_SIZE);
    EXPECT_EQ(spx_mat_get_cpu_level(), 2);
    EXPECT_EQ(spx_mat_testing_last_variant(), 2);

    const FakeCpu sse41 = make_cpu({kSse3 | kSsse3 | kSse41, 0, 0});
    // The level is deliberately not reset here, so the richer processor must go unnoticed and the
    // level stay 2.
    spx_testing_set_cpu_provider(&sse41);
    const float m[4] = {1, 2, 3, 4}, v[2] = {1, 1};
    float y[2];
    EXPECT_EQ(spx_mat_mul_vec_f32(m, 8, 4, 2, 2, v, 4, 2, y, 4), SPX_OK);
    EXPECT_EQ(spx_mat_get_cpu_level(), 2);
    // Second row: 3 * 1 + 4 * 1 = 7.
    EXPECT_EQ(y[1], 7.0f);
}

// Every entry's first-call stub hands its arguments on unchanged.
TEST_F(MatDispatch, EachEntryRunsTheInitOnItsFirstCall) {
    const float a[4] = {3, 1, 4, 2}, b[2] = {1, 2};
    // Six words are n * n + n for order 2, the working space of the inverse.
    float dst[4], buffer[6], x[2];
    for (int entry = 0; entry < 4; ++entry) {
        SCOPED_TRACE(entry);
        spx_mat_testing_set_level(-1);
        // Starts as an error so that SPX_OK can only come from the call.
        SpxStatus status = SPX_ERR_NULL_PTR;
        switch (entry) {
        case 0: status = spx_mat_mul_vec_f32(a, 8, 4, 2, 2, b, 4, 2, x, 4); break;
        case 1: status = spx_mat_qr_decomp_f32(a, 8, 4, buffer, dst, 8, 4, 2, 2); break;
        case 2: status = spx_mat_qr_solve_f32(a, 8, 4, buffer, b, 4, x, 4, 2, 2); break;
        default: status = spx_mat_invert_f32(a, 8, 4, buffer, dst, 8, 4, 2); break;
        }
        EXPECT_EQ(status, SPX_OK);
        EXPECT_GE(spx_mat_get_cpu_level(), 0);
        EXPECT_EQ(spx_mat_testing_last_variant(), spx_mat_get_cpu_level());
    }
    // The inverse runs last and overwrites what the QR call left in dst. Index 2 is row 1, column
    // 0: the determinant is 3 * 2 - 1 * 4 = 2, and -4 / 2 = -2.
    EXPECT_EQ(dst[2], -2.0f);  // inverse of [[3, 1], [4, 2]]: [[1, -0.5], [-2, 1.5]]
}

TEST_F(MatDispatch, FeatureQuery) {
    const FakeCpu cpu = make_cpu({kSse3 | kSsse3, kBmi1, 0});
    ScopedCpu scope(cpu);
    uint32_t regs[4] = {0, 0, 0, 0};
    EXPECT_EQ(spx_mat_get_cpu_features(nullptr, regs), SPX_ERR_NULL_PTR);

    uint64_t mask = 0;
    EXPECT_EQ(spx_mat_get_cpu_features(&mask, nullptr), SPX_OK);
    uint64_t detected = 0;
    spx_detect_cpu_features(&detected);
    EXPECT_EQ(mask, detected);

    // Without the tag: leaf 1.
    EXPECT_EQ(spx_mat_get_cpu_features(&mask, regs), SPX_OK);
    EXPECT_EQ(regs[2], kSse3 | kSsse3);
    // With the tag "getinfoa": the leaf and sub-leaf the words name.
    std::memcpy(&mask, "getinfoa", 8);
    // Here regs is input as well as output: word 0 names the leaf and word 2 the sub-leaf. Word 2
    // still holds ECX of leaf 1 from the call before, so it has to be cleared.
    regs[0] = 7;
    regs[2] = 0;
    EXPECT_EQ(spx_mat_get_cpu_features(&mask, regs), SPX_OK);
    EXPECT_EQ(regs[1], kBmi1);
    // The tag is consumed: the same variable comes back holding the feature mask.
    EXPECT_EQ(mask, detected);
}

}  // namespace
