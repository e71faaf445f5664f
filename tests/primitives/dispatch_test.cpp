// Dispatch: the first call of any entry initialises once and completes with its
// own arguments; every table slot holds its level's variant.
#include <gtest/gtest.h>

#include "level_test.h"

namespace {

// The tests put the library back to its uninitialised state and then call ordinary entries,
// checking both the computed result and the level chosen on the way. They then compare the
// dispatch tables with the variants of each level and check that a forced level holds. Level and
// tables are shared by the whole process, so a test resets or releases them itself.
TEST(Dispatch, FirstCallInitialisesOnceAndKeepsItsArguments) {
    spx_testing_reset_state();
    ASSERT_EQ(spx_get_cpu_level(), -1);
    // Earlier tests may have initialised already, so only the difference counts.
    const int64_t inits = spx_testing_init_count();
    float v[7];
    EXPECT_EQ(spx_vec_set_f32(-2.5f, v, 7), SPX_OK);
    for (float x : v) EXPECT_EQ(x, -2.5f);
    EXPECT_EQ(spx_testing_init_count(), inits + 1);
    EXPECT_EQ(spx_get_cpu_level(), spx_testing_max_runnable_level());

    float sum = 0;
    EXPECT_EQ(spx_vec_sum_f32(v, 7, &sum, SPX_HINT_ACCURATE), SPX_OK);
    EXPECT_EQ(sum, -17.5f);
    EXPECT_EQ(spx_testing_init_count(), inits + 1);
}

TEST(Dispatch, FirstCallOfAFloatHeavyEntry) {
    spx_testing_reset_state();
    // Rectangle by value, arrays and doubles through the stub.
    const double h[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double q[4][2];
    EXPECT_EQ(spx_img_quad_from_homography(SpxRect{0, 0, 640, 480}, q, h), SPX_OK);
    // The identity keeps the corners, and corner 2 is the last pixel: 640 - 1 and 480 - 1.
    EXPECT_EQ(q[2][0], 639.0);
    EXPECT_EQ(q[2][1], 479.0);
    EXPECT_NE(spx_get_cpu_level(), -1);
}

TEST(Dispatch, EveryTableHoldsEachLevelsVariant) {
    ASSERT_EQ(spx_testing_entry_count(), 32);
    for (int level = 0; level <= 7; ++level) {
        for (int32_t e = 0; e < spx_testing_entry_count(); ++e)
            EXPECT_TRUE(spx_testing_dispatch_matches(e, level)) << spx_testing_entry_name(e) << " " << level;
    }
    // Just past the last level and the last entry, the answer is false.
    EXPECT_FALSE(spx_testing_dispatch_matches(0, 8));
    EXPECT_FALSE(spx_testing_dispatch_matches(32, 0));
}

TEST(Dispatch, ForcedLevelStaysUntilReleased) {
    spx_testing_force_level(0);
    float v[3];
    EXPECT_EQ(spx_vec_set_f32(1.0f, v, 3), SPX_OK);
    EXPECT_EQ(spx_get_cpu_level(), 0);
    spx_testing_force_level(-1);
    EXPECT_EQ(spx_vec_set_f32(1.0f, v, 3), SPX_OK);
    EXPECT_EQ(spx_get_cpu_level(), spx_testing_max_runnable_level());
}

} // namespace
