// Every primitive at the level this processor selects, against a plain scalar
// loop of the same work measured in the same run (and, for the memory
// functions, against memcpy/memset). The counter "x_baseline" is the
// baseline's time over the primitive's: above 1 the primitive is faster; for
// the memory functions 0.9 means 90 % of memcpy/memset.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "spx/spx_primitives.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the primitive in the benchmark loop, then the baseline as often, and
// records the ratio of their times.
template <typename Spx, typename Base> void compare(benchmark::State& state, int64_t bytes, Spx spx, Base base) {
    // One untimed run of each first, so that one-time costs such as page faults and cold caches
    // fall largely outside both measurements. The calls must therefore be repeatable: whatever a
    // callable does on its first run it has to do again on the next.
    spx();
    base();
    const auto t0 = Clock::now();
    // The library chooses the iteration count, and its own reported time covers this loop alone.
    // The clock readings around it exist because the baseline needs to be timed the same way.
    for (auto _ : state) {
        spx();
        // Makes the compiler assume that memory is read here, so the stores of one pass cannot be
        // dropped because the next pass overwrites them.
        benchmark::ClobberMemory();
    }
    const auto t1 = Clock::now();
    // After the loop above, iterations() holds the number of passes just made, so both totals
    // cover equal work and their ratio needs no scaling. A slow baseline lengthens the real run
    // without showing in the library's time.
    for (int64_t i = 0; i < int64_t(state.iterations()); ++i) {
        base();
        benchmark::ClobberMemory();
    }
    const auto t2 = Clock::now();
    const double spxTime = std::chrono::duration<double>(t1 - t0).count();
    const double baseTime = std::chrono::duration<double>(t2 - t1).count();
    // With 2.0 s for the baseline and 0.5 s for the primitive this gives 4. A clock too coarse to
    // see the primitive yields 0 instead of a division by zero.
    state.counters["x_baseline"] = spxTime > 0 ? baseTime / spxTime : 0.0;
    // The bytes argument is the traffic of one call, counting arrays read as well as written.
    // Benchmarks without a meaningful data rate pass 0.
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

// Aligned working buffers of n floats each.
struct Buffers {
    // Here a climbs from 1.0 to 1.999 and repeats after 1000 elements, while b falls from 2.0 to
    // 1.24 and repeats after 77. Since a stays at 1 or above, it can be a divisor or a square
    // root's argument, and its range crosses both limits of scalarThreshold, so all three outcomes
    // occur.
    explicit Buffers(int32_t n) : n(n), a(spx_vec_malloc_f32(n)), b(spx_vec_malloc_f32(n)), d(spx_vec_malloc_f32(n)) {
        for (int32_t i = 0; i < n; ++i) a[i] = 1.0f + float(i % 1000) * 0.001f, b[i] = 2.0f - float(i % 77) * 0.01f;
        // Writing d once also makes the system back its pages before anything is timed.
        std::memset(d, 0, size_t(n) * 4);
    }
    ~Buffers() {
        spx_vec_free(a);
        spx_vec_free(b);
        spx_vec_free(d);
    }
    // The destructor frees three raw pointers, so a copied object would free them a second time.
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;
    // Counts floats, not bytes; byte lengths are formed as n * 4 at the point of use.
    int32_t n;
    // The benchmarks read from a and b and write to d. Keeping a unchanged during timing gives
    // each pass the same input.
    float *a, *b, *d;
};

// The benchmark argument is a size in bytes per array: 1024 becomes 256 floats, and 64 MiB becomes
// 16777216.
int32_t floats(const benchmark::State& state) { return int32_t(state.range(0) / 4); }

// The scalar baseline: plain loops that g++ is told not to vectorise. clang
// (the sanitizer builds, which only build this) has no such attribute.
#if defined(__clang__)
#define SCALAR __attribute__((noinline))
#else
// The optimize attribute belongs to the function, so noinline matters too: it keeps the loop from
// being merged into the timed lambda, which is compiled with the ordinary options.
#define SCALAR __attribute__((noinline, optimize("no-tree-vectorize")))
#endif

SCALAR void scalarSet(float v, float* d, int32_t n) {
    for (int32_t i = 0; i < n; ++i) d[i] = v;
}
SCALAR void scalarAdd(const float* a, const float* b, float* d, int32_t n) {
    for (int32_t i = 0; i < n; ++i) d[i] = a[i] + b[i];
}
SCALAR void scalarMul(const float* a, const float* b, float* d, int32_t n) {
    for (int32_t i = 0; i < n; ++i) d[i] = a[i] * b[i];
}
SCALAR void scalarMulConst(const float* a, float v, float* d, int32_t n) {
    for (int32_t i = 0; i < n; ++i) d[i] = a[i] * v;
}
SCALAR void scalarSubConst(const float* a, float v, float* d, int32_t n) {
    for (int32_t i = 0; i < n; ++i) d[i] = a[i] - v;
}
SCALAR void scalarAddConst(const float* a, float v, float* d, int32_t n) {
    for (int32_t i = 0; i < n; ++i) d[i] = a[i] + v;
}
SCALAR void scalarSqr(const float* a, float* d, int32_t n) {
    for (int32_t i = 0; i < n; ++i) d[i] = a[i] * a[i];
}
SCALAR void scalarAbs(const float* a, float* d, int32_t n) {
    for (int32_t i = 0; i < n; ++i) d[i] = std::fabs(a[i]);
}
// The first source is the divisor: element 0 gives 2.0 / 1.0 = 2. BM_img_div_f32 passes a and b in
// this same order to the primitive and to this loop.
SCALAR void scalarDiv(const float* a, const float* b, float* d, int32_t n) {
    for (int32_t i = 0; i < n; ++i) d[i] = b[i] / a[i];
}
SCALAR void scalarThreshold(const float* a, float* d, int32_t n) {
    for (int32_t i = 0; i < n; ++i) d[i] = a[i] > 1.5f ? 1.0f : a[i] < 1.2f ? -1.0f : a[i];
}
SCALAR void scalarSqrt(const float* a, float* d, int32_t n) {
    for (int32_t i = 0; i < n; ++i) d[i] = std::sqrt(a[i]);
}
// Adds in double. At the largest size the sum is about 25 million, where neighbouring floats are 2
// apart, so a float accumulator would lose the fractions of the elements.
SCALAR float scalarSum(const float* a, int32_t n) {
    double s = 0;
    for (int32_t i = 0; i < n; ++i) s += a[i];
    return float(s);
}
// The cast widens a factor before multiplying, so the square is formed in double and not rounded
// to float first.
SCALAR float scalarNorm(const float* a, int32_t n) {
    double s = 0;
    for (int32_t i = 0; i < n; ++i) s += double(a[i]) * a[i];
    return float(std::sqrt(s));
}
// The subtraction is done in float, and only the differences are widened for the square and the
// sum.
SCALAR float scalarNormDiff(const float* a, const float* b, int32_t n) {
    double s = 0;
    for (int32_t i = 0; i < n; ++i) s += double(a[i] - b[i]) * (a[i] - b[i]);
    return float(std::sqrt(s));
}

// Memory functions against memcpy and memset.

void BM_vec_copy_f32(benchmark::State& state) {
    Buffers m(floats(state));
    compare(state, state.range(0), [&] { spx_vec_copy_f32(m.a, m.d, m.n); },
            [&] { std::memcpy(m.d, m.a, size_t(m.n) * 4); });
}
void BM_vec_set_u8(benchmark::State& state) {
    Buffers m(floats(state));
    uint8_t* d = reinterpret_cast<uint8_t*>(m.d);
    // The byte functions take their length in elements of one byte, hence n * 4. The largest,
    // 67108864, still fits int32_t.
    compare(state, state.range(0), [&] { spx_vec_set_u8(0x5A, d, m.n * 4); },
            [&] { std::memset(d, 0x5A, size_t(m.n) * 4); });
}
void BM_vec_set_f32(benchmark::State& state) {
    Buffers m(floats(state));
    // memset can only repeat one byte, so it leaves 0x3F3F3F3F in each float where 1.5f is
    // 0x3FC00000. The two results differ; what is compared is the time to fill the same number of
    // bytes.
    compare(state, state.range(0), [&] { spx_vec_set_f32(1.5f, m.d, m.n); },
            [&] { std::memset(m.d, 0x3F, size_t(m.n) * 4); });
}
void BM_vec_set_f32_vs_loop(benchmark::State& state) {
    Buffers m(floats(state));
    // Unlike memset, this baseline stores the real value 1.5f.
    compare(state, state.range(0), [&] { spx_vec_set_f32(1.5f, m.d, m.n); }, [&] { scalarSet(1.5f, m.d, m.n); });
}
void BM_vec_mul_const_zero(benchmark::State& state) {
    Buffers m(floats(state));
    // The elements of a are finite and positive, so their products with 0 are +0, whose bytes are
    // all zero, and memset leaves the same result. The baseline does not read a at all.
    compare(state, state.range(0), [&] { spx_vec_mul_const_f32(m.a, 0.0f, m.d, m.n); },
            [&] { std::memset(m.d, 0, size_t(m.n) * 4); });
}
// Images of rows of up to 1024 floats; the padded copy leaves 16 floats of each row out.
SpxSize imageOf(const Buffers& m) {
    // 256 floats become one row of 256, and 8192 become 8 rows of 1024. Needs n of at least 1, or
    // the division below is by zero. The registered sizes divide evenly, so width * height equals
    // n, which callers rely on when they report state.range(0) bytes.
    const int32_t w = std::min(1024, m.n);
    return SpxSize{w, m.n / w};
}
void BM_img_copy_f32(benchmark::State& state) {
    Buffers m(floats(state));
    const SpxSize size = imageOf(m);
    // Steps are distances between row starts in bytes. This one equals the row length, so the rows
    // touch and one memcpy covers the whole image.
    const int32_t step = size.width * 4;
    compare(state, int64_t(size.height) * step, [&] { spx_img_copy_f32(m.a, step, m.d, step, size); },
            [&] { std::memcpy(m.d, m.a, size_t(size.height) * size_t(step)); });
}
void BM_img_copy_f32_padded(benchmark::State& state) {
    Buffers m(floats(state));
    // The step keeps the full width while the size shrinks: with 1024 floats per row, 1008 are
    // copied (4032 of 4096 bytes) and 64 bytes are skipped. The smallest image, 256 wide, still
    // leaves 240.
    const SpxSize full = imageOf(m), size{full.width - 16, full.height};
    const int32_t step = full.width * 4, row = size.width * 4;
    compare(state, int64_t(size.height) * row, [&] { spx_img_copy_f32(m.a, step, m.d, step, size); },
            [&] {
                // One memcpy per row, since a single one would also copy the gaps. The offsets
                // count floats, so they use full.width and not the step in bytes.
                for (int32_t r = 0; r < size.height; ++r) std::memcpy(m.d + r * full.width, m.a + r * full.width, size_t(row));
            });
}
void BM_img_set_f32(benchmark::State& state) {
    Buffers m(floats(state));
    const SpxSize size = imageOf(m);
    const int32_t step = size.width * 4;
    compare(state, int64_t(size.height) * step, [&] { spx_img_set_f32(1.5f, m.d, step, size); },
            [&] { std::memset(m.d, 0x3F, size_t(size.height) * size_t(step)); });
}
void BM_img_set_u8(benchmark::State& state) {
    Buffers m(floats(state));
    uint8_t* d = reinterpret_cast<uint8_t*>(m.d);
    // Seen as bytes, each row is four times as wide: 1024 floats are 4096 pixels. With one byte
    // per pixel the width also serves as the step.
    const SpxSize f = imageOf(m), size{f.width * 4, f.height};
    compare(state, int64_t(size.height) * size.width, [&] { spx_img_set_u8(7, d, size.width, size); },
            [&] { std::memset(d, 7, size_t(size.height) * size_t(size.width)); });
}

// Arithmetic against scalar loops.

void BM_vec_add_f32(benchmark::State& state) {
    Buffers m(floats(state));
    // Three arrays take part, two read and one written, hence the factor 3. Benchmarks with one
    // source and one destination use 2.
    compare(state, state.range(0) * 3, [&] { spx_vec_add_f32(m.a, m.b, m.d, m.n); },
            [&] { scalarAdd(m.a, m.b, m.d, m.n); });
}
void BM_vec_mul_f32(benchmark::State& state) {
    Buffers m(floats(state));
    compare(state, state.range(0) * 3, [&] { spx_vec_mul_f32(m.a, m.b, m.d, m.n); },
            [&] { scalarMul(m.a, m.b, m.d, m.n); });
}
void BM_vec_mul_const_f32(benchmark::State& state) {
    Buffers m(floats(state));
    compare(state, state.range(0) * 2, [&] { spx_vec_mul_const_f32(m.a, 1.25f, m.d, m.n); },
            [&] { scalarMulConst(m.a, 1.25f, m.d, m.n); });
}
void BM_vec_sub_const_f32(benchmark::State& state) {
    Buffers m(floats(state));
    compare(state, state.range(0) * 2, [&] { spx_vec_sub_const_f32(m.a, 0.5f, m.d, m.n); },
            [&] { scalarSubConst(m.a, 0.5f, m.d, m.n); });
}
void BM_vec_sqr_f32(benchmark::State& state) {
    Buffers m(floats(state));
    compare(state, state.range(0) * 2, [&] { spx_vec_sqr_f32(m.a, m.d, m.n); }, [&] { scalarSqr(m.a, m.d, m.n); });
}
void BM_vec_abs_f32(benchmark::State& state) {
    Buffers m(floats(state));
    compare(state, state.range(0) * 2, [&] { spx_vec_abs_f32(m.a, m.d, m.n); }, [&] { scalarAbs(m.a, m.d, m.n); });
}
void BM_img_mul_f32(benchmark::State& state) {
    Buffers m(floats(state));
    const SpxSize size = imageOf(m);
    compare(state, state.range(0) * 3, [&] { spx_img_mul_f32(m.a, size.width * 4, m.b, size.width * 4, m.d, size.width * 4, size); },
            [&] { scalarMul(m.a, m.b, m.d, size.width * size.height); });
}
void BM_img_add_const_f32(benchmark::State& state) {
    Buffers m(floats(state));
    const SpxSize size = imageOf(m);
    compare(state, state.range(0) * 2, [&] { spx_img_add_const_f32(m.a, size.width * 4, 0.5f, m.d, size.width * 4, size); },
            [&] { scalarAddConst(m.a, 0.5f, m.d, size.width * size.height); });
}
void BM_img_mul_const_f32(benchmark::State& state) {
    Buffers m(floats(state));
    const SpxSize size = imageOf(m);
    compare(state, state.range(0) * 2, [&] { spx_img_mul_const_f32(m.a, size.width * 4, 1.5f, m.d, size.width * 4, size); },
            [&] { scalarMulConst(m.a, 1.5f, m.d, size.width * size.height); });
}
void BM_img_sqr_f32(benchmark::State& state) {
    Buffers m(floats(state));
    const SpxSize size = imageOf(m);
    compare(state, state.range(0) * 2, [&] { spx_img_sqr_f32(m.a, size.width * 4, m.d, size.width * 4, size); },
            [&] { scalarSqr(m.a, m.d, size.width * size.height); });
}
void BM_img_div_f32(benchmark::State& state) {
    Buffers m(floats(state));
    const SpxSize size = imageOf(m);
    compare(state, state.range(0) * 3, [&] { spx_img_div_f32(m.a, size.width * 4, m.b, size.width * 4, m.d, size.width * 4, size); },
            [&] { scalarDiv(m.a, m.b, m.d, size.width * size.height); });
}
void BM_img_div_const_f32(benchmark::State& state) {
    Buffers m(floats(state));
    const SpxSize size = imageOf(m);
    // The baseline multiplies by the rounded reciprocal instead of dividing, so the ratio is
    // against a multiplication loop, and its results may differ from true quotients in the last
    // bits.
    compare(state, state.range(0) * 2, [&] { spx_img_div_const_f32(m.a, size.width * 4, 3.0f, m.d, size.width * 4, size); },
            [&] { scalarMulConst(m.a, 1.0f / 3.0f, m.d, size.width * size.height); });
}
void BM_img_threshold_two_sided_f32(benchmark::State& state) {
    Buffers m(floats(state));
    const SpxSize size = imageOf(m);
    // Each limit is followed by its replacement: below 1.2 gives -1, above 1.5 gives 1.
    compare(state, state.range(0) * 2,
            [&] { spx_img_threshold_two_sided_f32(m.a, size.width * 4, m.d, size.width * 4, size, 1.2f, -1.0f, 1.5f, 1.0f); },
            [&] { scalarThreshold(m.a, m.d, size.width * size.height); });
}
void BM_vec_sqrt_f32(benchmark::State& state) {
    Buffers m(floats(state));
    compare(state, state.range(0) * 2, [&] { spx_vec_sqrt_f32(m.a, m.d, m.n); }, [&] { scalarSqrt(m.a, m.d, m.n); });
}
void BM_vec_sum_f32_accurate(benchmark::State& state) {
    Buffers m(floats(state));
    float s = 0;
    // Only a is read and no array is written, so the traffic is counted once. The baseline's
    // result goes through DoNotOptimize, as an unused sum could otherwise be removed along with
    // its loop.
    compare(state, state.range(0), [&] { spx_vec_sum_f32(m.a, m.n, &s, SPX_HINT_ACCURATE); },
            [&] { benchmark::DoNotOptimize(s = scalarSum(m.a, m.n)); });
}
void BM_vec_sum_f32_fast(benchmark::State& state) {
    Buffers m(floats(state));
    float s = 0;
    // Uses the same double-precision baseline as the accurate variant, so the two ratios can be
    // set side by side.
    compare(state, state.range(0), [&] { spx_vec_sum_f32(m.a, m.n, &s, SPX_HINT_FAST); },
            [&] { benchmark::DoNotOptimize(s = scalarSum(m.a, m.n)); });
}
void BM_vec_norm_l2_f32(benchmark::State& state) {
    Buffers m(floats(state));
    float s = 0;
    compare(state, state.range(0), [&] { spx_vec_norm_l2_f32(m.a, m.n, &s); },
            [&] { benchmark::DoNotOptimize(s = scalarNorm(m.a, m.n)); });
}
void BM_vec_norm_diff_l2_f32(benchmark::State& state) {
    Buffers m(floats(state));
    float s = 0;
    compare(state, state.range(0) * 2, [&] { spx_vec_norm_diff_l2_f32(m.a, m.b, m.n, &s); },
            [&] { benchmark::DoNotOptimize(s = scalarNormDiff(m.a, m.b, m.n)); });
}
// Sorting a fresh copy each time, against std::sort of the same copy.
void BM_vec_sort_ascend_f32(benchmark::State& state) {
    Buffers m(floats(state));
    // Replaces the rising ramp with scattered values. The unsigned product wraps modulo 2^32, and
    // the shift leaves 24 bits, which a float holds exactly: elements 0, 1 and 2 become 0,
    // 10368889 and 3960563.
    for (int32_t i = 0; i < m.n; ++i) m.a[i] = float((uint32_t(i) * 2654435761u) >> 8);
    compare(state, state.range(0),
            [&] {
                // Sorting works in place, so without this copy later passes would get data already
                // in order. Both sides pay for the copy, which pulls the ratio somewhat towards 1.
                std::memcpy(m.d, m.a, size_t(m.n) * 4);
                spx_vec_sort_ascend_f32(m.d, m.n);
            },
            [&] {
                std::memcpy(m.d, m.a, size_t(m.n) * 4);
                std::sort(m.d, m.d + m.n);
            });
}
void BM_img_quad_from_homography(benchmark::State& state) {
    const double h[3][3] = {{1.01, 0.02, 3.3}, {-0.013, 0.99, -2.7}, {1.3e-5, -2.1e-5, 1.0007}};
    double q[4][2];
    const SpxRect r{0, 0, 2048, 1536};
    compare(state, 0, [&] { benchmark::DoNotOptimize(spx_img_quad_from_homography(r, q, h)); },
            [&] {
                // The corners are the outermost pixels, so the far ones lie at width - 1 and
                // height - 1, taken in order around the rectangle.
                const double u[4] = {0, 2047, 2047, 0}, v[4] = {0, 0, 1535, 1535};
                for (int c = 0; c < 4; ++c) {
                    // Third homogeneous coordinate, by which x and y are divided. For corner 2,
                    // (2047, 1535), it is about 0.9951, which moves x from 2101.47 to about
                    // 2111.87.
                    const double w = h[2][0] * u[c] + h[2][1] * v[c] + h[2][2];
                    q[c][0] = (h[0][0] * u[c] + h[0][1] * v[c] + h[0][2]) / w;
                    q[c][1] = (h[1][0] * u[c] + h[1][1] * v[c] + h[1][2]) / w;
                }
                // The same convexity test: the turn at every corner.
                bool positive = false, negative = false, zero = false;
                for (int c = 0; c < 4; ++c) {
                    // The mask wraps the index around the four corners: for corner 0 the
                    // neighbours are 3 and 1.
                    const double* p0 = q[(c + 3) & 3];
                    const double* p1 = q[c];
                    const double* p2 = q[(c + 1) & 3];
                    // Cross product of the edge arriving at the corner and the edge leaving it.
                    // Its sign tells the direction of the turn; a convex quadrilateral turns the
                    // same way at all four corners.
                    const double z = (p1[0] - p0[0]) * (p2[1] - p1[1]) - (p1[1] - p0[1]) * (p2[0] - p1[0]);
                    zero |= z == 0;
                    positive |= z > 0;
                    // Written as a negation so that a NaN also counts here. A zero lands here too,
                    // but the separate flag already rejects it.
                    negative |= !(z > 0);
                }
                benchmark::DoNotOptimize(zero || (positive && negative));
                benchmark::DoNotOptimize(q);
            });
}

void BM_img_quad_from_affine(benchmark::State& state) {
    const double a[2][3] = {{1.01, 0.02, 3.3}, {-0.013, 0.99, -2.7}};
    double q[4][2];
    const SpxRect r{0, 0, 2048, 1536};
    compare(state, 0, [&] { benchmark::DoNotOptimize(spx_img_quad_from_affine(r, q, a)); },
            [&] {
                const double u[4] = {0, 2047, 2047, 0}, v[4] = {0, 0, 1535, 1535};
                for (int c = 0; c < 4; ++c) {
                    // An affine map has no third row, so no division is needed: corner 2 lands at
                    // about (2101.47, 1490.34).
                    q[c][0] = a[0][0] * u[c] + a[0][1] * v[c] + a[0][2];
                    q[c][1] = a[1][0] * u[c] + a[1][1] * v[c] + a[1][2];
                }
                bool positive = false, negative = false, zero = false;
                for (int c = 0; c < 4; ++c) {
                    const double* p0 = q[(c + 3) & 3];
                    const double* p1 = q[c];
                    const double* p2 = q[(c + 1) & 3];
                    // The image of a rectangle under an affine map is a parallelogram, so apart
                    // from rounding the four turns are equal, here about 3.14 million each.
                    const double z = (p1[0] - p0[0]) * (p2[1] - p1[1]) - (p1[1] - p0[1]) * (p2[0] - p1[0]);
                    zero |= z == 0;
                    positive |= z > 0;
                    negative |= !(z > 0);
                }
                benchmark::DoNotOptimize(zero || (positive && negative));
                benchmark::DoNotOptimize(q);
            });
}

// Allocation and release against the C library's aligned allocation.
void BM_vec_malloc_f32(benchmark::State& state) {
    const int32_t n = floats(state);
    compare(state, 0,
            [&] {
                float* p = spx_vec_malloc_f32(n);
                // Lets the pointer escape, so the compiler cannot remove the allocation and
                // release as a pair without effect.
                benchmark::DoNotOptimize(p);
                spx_vec_free(p);
            },
            [&] {
                // The registered sizes are multiples of 64, in keeping with the C11 rule that the
                // size be a multiple of the alignment.
                void* p = std::aligned_alloc(64, size_t(n) * 4);
                benchmark::DoNotOptimize(p);
                std::free(p);
            });
}
void BM_img_malloc_u8(benchmark::State& state) {
    // Up to 4096 bytes the image is a single row; 64 MiB becomes 16384 rows of 4096.
    const int32_t bytes = int32_t(state.range(0)), w = std::min(4096, bytes);
    compare(state, 0,
            [&] {
                // Receives the row distance chosen by the allocator. It is not used further,
                // because only the allocation and release are timed.
                int32_t step = 0;
                uint8_t* p = spx_img_malloc_u8(w, bytes / w, &step);
                benchmark::DoNotOptimize(p);
                spx_img_free(p);
            },
            [&] {
                void* p = std::aligned_alloc(64, size_t(bytes));
                benchmark::DoNotOptimize(p);
                std::free(p);
            });
}

// Gives 1 KiB, then the powers of 8 from 4 KiB to 16 MiB, and finally the upper bound of 64 MiB.
// The set runs from small cache-resident blocks to large ones.
void Sizes(benchmark::internal::Benchmark* b) { b->RangeMultiplier(8)->Range(1 << 10, 64 << 20); }
// Stops at 4 MiB, or 1048576 floats, as the work of sorting grows faster than the size.
void SortSizes(benchmark::internal::Benchmark* b) { b->RangeMultiplier(8)->Range(1 << 10, 4 << 20); }

} // namespace

// Benchmarks that read state.range(0) must have sizes applied, since the argument does not exist
// otherwise.
BENCHMARK(BM_vec_copy_f32)->Apply(Sizes);
BENCHMARK(BM_vec_set_u8)->Apply(Sizes);
BENCHMARK(BM_vec_set_f32)->Apply(Sizes);
BENCHMARK(BM_vec_set_f32_vs_loop)->Apply(Sizes);
BENCHMARK(BM_vec_mul_const_zero)->Apply(Sizes);
BENCHMARK(BM_img_copy_f32)->Apply(Sizes);
BENCHMARK(BM_img_copy_f32_padded)->Apply(Sizes);
BENCHMARK(BM_img_set_f32)->Apply(Sizes);
BENCHMARK(BM_img_set_u8)->Apply(Sizes);
BENCHMARK(BM_vec_add_f32)->Apply(Sizes);
BENCHMARK(BM_vec_mul_f32)->Apply(Sizes);
BENCHMARK(BM_vec_mul_const_f32)->Apply(Sizes);
BENCHMARK(BM_vec_sub_const_f32)->Apply(Sizes);
BENCHMARK(BM_vec_sqr_f32)->Apply(Sizes);
BENCHMARK(BM_vec_abs_f32)->Apply(Sizes);
BENCHMARK(BM_img_mul_f32)->Apply(Sizes);
BENCHMARK(BM_img_add_const_f32)->Apply(Sizes);
BENCHMARK(BM_img_mul_const_f32)->Apply(Sizes);
BENCHMARK(BM_img_sqr_f32)->Apply(Sizes);
BENCHMARK(BM_img_div_f32)->Apply(Sizes);
BENCHMARK(BM_img_div_const_f32)->Apply(Sizes);
BENCHMARK(BM_img_threshold_two_sided_f32)->Apply(Sizes);
BENCHMARK(BM_vec_sqrt_f32)->Apply(Sizes);
BENCHMARK(BM_vec_sum_f32_accurate)->Apply(Sizes);
BENCHMARK(BM_vec_sum_f32_fast)->Apply(Sizes);
BENCHMARK(BM_vec_norm_l2_f32)->Apply(Sizes);
BENCHMARK(BM_vec_norm_diff_l2_f32)->Apply(Sizes);
BENCHMARK(BM_vec_sort_ascend_f32)->Apply(SortSizes);
// The two quad benchmarks work on a fixed rectangle and read no argument, so they are registered
// without sizes.
BENCHMARK(BM_img_quad_from_homography);
BENCHMARK(BM_img_quad_from_affine);
BENCHMARK(BM_vec_malloc_f32)->Apply(Sizes);
BENCHMARK(BM_img_malloc_u8)->Apply(Sizes);

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv, and has to come before the benchmarks are run so
    // that filters and output options take effect.
    benchmark::Initialize(&argc, argv);
    float probe = 0;
    spx_vec_set_f32(0.0f, &probe, 1); // choose the level before the first timing
    // Queried after the call above, and added before the run because the context is reported ahead
    // of the results. It records which level the ratios belong to.
    benchmark::AddCustomContext("spx_level", std::to_string(spx_get_cpu_level()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
