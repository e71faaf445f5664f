#include "motion/jacobian_rows.h"

#include <emmintrin.h>

#include <bit>
#include <cmath>
#include <cstring>

namespace {

// Smoothing weights (sum 2048) and the x derivative; d/dy is the transpose.
// clang-format off
constexpr int32_t kValueWeights[5][5] = {
    { 3,  18,  31,  18,  3},
    {18, 127, 220, 127, 18},
    {31, 220, 380, 220, 31},
    {18, 127, 220, 127, 18},
    { 3,  18,  31,  18,  3}};
constexpr int32_t kDxWeights[5][5] = {
    { -8,  -21, 0,  21,  8},
    {-55, -144, 0, 144, 55},
    {-95, -249, 0, 249, 95},
    {-55, -144, 0, 144, 55},
    { -8,  -21, 0,  21,  8}};
// clang-format on

// A 5x5 block as 16-bit values row by row, padded with zeros to a whole
// number of vectors; the filters are three dot products over it.
constexpr int kBlock = 32;

struct FilterTables {
    alignas(16) int16_t value[kBlock] = {};
    alignas(16) int16_t dx[kBlock] = {};
    alignas(16) int16_t dy[kBlock] = {};
    constexpr FilterTables() {
        for (int r = 0; r < 5; ++r) {
            for (int c = 0; c < 5; ++c) {
                value[5 * r + c] = static_cast<int16_t>(kValueWeights[r][c]);
                dx[5 * r + c] = static_cast<int16_t>(kDxWeights[r][c]);
                dy[5 * r + c] = static_cast<int16_t>(kDxWeights[c][r]);
            }
        }
    }
};
constexpr FilterTables kFilter;

// Sum of the four 32-bit lanes.
inline int32_t laneSum(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

// Pairs of 16-bit products summed in 32 bits (exact: the samples are bytes and
// the weights small), eight values at a time.
inline void filterBlock(const int16_t* block, int16_t* value, int16_t* dx, int16_t* dy) {
    __m128i sv = _mm_setzero_si128();
    __m128i sx = _mm_setzero_si128();
    __m128i sy = _mm_setzero_si128();
    for (int i = 0; i < kBlock; i += 8) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
        sv = _mm_add_epi32(sv, _mm_madd_epi16(b, _mm_load_si128(reinterpret_cast<const __m128i*>(kFilter.value + i))));
        sx = _mm_add_epi32(sx, _mm_madd_epi16(b, _mm_load_si128(reinterpret_cast<const __m128i*>(kFilter.dx + i))));
        sy = _mm_add_epi32(sy, _mm_madd_epi16(b, _mm_load_si128(reinterpret_cast<const __m128i*>(kFilter.dy + i))));
    }
    // Arithmetic shifts: negative sums floor.
    *value = static_cast<int16_t>(laneSum(sv) >> 4);
    *dx = static_cast<int16_t>(laneSum(sx) >> 4);
    *dy = static_cast<int16_t>(laneSum(sy) >> 4);
}

using Bytes4 = uint8_t __attribute__((vector_size(4)));
using Shorts4 = int16_t __attribute__((vector_size(8)));

// Filter over a 5x5 block whose top-left byte is at origin. Each row is read
// as four bytes and one; the fifth column of one row and the first four of
// the next overlap in the block, so rows are written in order.
inline void filterBlock(const uint8_t* origin, int32_t stride, int16_t* value, int16_t* dx, int16_t* dy) {
    alignas(16) int16_t block[kBlock] = {};
    for (int r = 0; r < 5; ++r) {
        const uint8_t* line = origin + static_cast<intptr_t>(r) * stride;
        Bytes4 four;
        std::memcpy(&four, line, sizeof four);
        const Shorts4 wide = __builtin_convertvector(four, Shorts4);
        std::memcpy(block + 5 * r, &wide, sizeof wide);
        block[5 * r + 4] = line[4];
    }
    filterBlock(block, value, dx, dy);
}

// An interpolated sample stored as a byte: rounded to nearest and saturated.
// Truncation would bias every sample below its value by up to one grey level
// wherever the interpolation leans toward a darker neighbour, which correlates
// with the gradient: the step then never settles, even on an exact whole-pixel
// shift (it oscillates by some 0.05 pixel around it).
inline uint8_t saturateToByte(float v) {
    // The comparisons send NaN to 0.
    if (!(v > 0.0f)) return 0;
    if (v >= 254.5f) return 255;
    return static_cast<uint8_t>(static_cast<int32_t>(v + 0.5f));
}

inline const uint8_t* pixelAt(const uint8_t* image, int32_t stride, int32_t x, int32_t y) {
    return image + static_cast<intptr_t>(y) * stride + x;
}

inline bool insideSampleArea(float X, float Y, SpxSize size) {
    return X >= 0.0f && X <= static_cast<float>(size.width - 2) && Y >= 0.0f &&
           Y <= static_cast<float>(size.height - 2);
}

inline void warpAffinePoint(const double* a, int32_t x, int32_t y, float* X, float* Y) {
    const double xd = x;
    const double yd = y;
    *X = static_cast<float>(a[0] * xd + a[1] * yd + a[2]);
    *Y = static_cast<float>(a[3] * xd + a[4] * yd + a[5]);
}

inline void warpProjectivePoint(const double* b, int32_t x, int32_t y, float* X, float* Y) {
    const double xd = x;
    const double yd = y;
    const double d = static_cast<float>(b[6] * xd + b[7] * yd + b[8]);
    *X = static_cast<float>((b[0] * xd + b[1] * yd + b[2]) / d);
    *Y = static_cast<float>((b[3] * xd + b[4] * yd + b[5]) / d);
}

// Bilinear sample at a point already tested inside [0, w-2] x [0, h-2].
inline uint8_t bilinear(const uint8_t* frame, int32_t stride, float X, float Y) {
    const auto c = static_cast<int32_t>(std::floor(X));
    const auto r = static_cast<int32_t>(std::floor(Y));
    const float fx = X - static_cast<float>(c);
    const float fy = Y - static_cast<float>(r);
    const uint8_t* p0 = pixelAt(frame, stride, c, r);
    const uint8_t* p1 = p0 + stride;
    const float v = static_cast<float>(p0[1]) * fx * (1.0f - fy) +
                    static_cast<float>(p0[0]) * (1.0f - fx) * (1.0f - fy) +
                    static_cast<float>(p1[0]) * (1.0f - fx) * fy + static_cast<float>(p1[1]) * fx * fy;
    return saturateToByte(v);
}

inline uint8_t translationSample(const uint8_t* frame, int32_t stride, int32_t c, int32_t r, float w00, float w01,
                                 float w10, float w11) {
    const uint8_t* p0 = pixelAt(frame, stride, c, r);
    const uint8_t* p1 = p0 + stride;
    const float v = w00 * static_cast<float>(p0[0]) + w01 * static_cast<float>(p0[1]) +
                    w10 * static_cast<float>(p1[0]) + w11 * static_cast<float>(p1[1]);
    return saturateToByte(v);
}

// The footprint of a sample: its 25 neighbourhood points in 28 lanes of four.
// Groups 0 to 4 hold columns 0 to 3 of rows 0 to 4, group 5 column 4 of rows
// 0 to 3, and group 6 the last point, repeated to fill the group. Each point
// is warped with the same expression as a single point, so the coordinates are
// exactly those of 25 separate warps. The products of a matrix entry with
// x + dx (or y + dy) are the same for every point of a column (or row), so
// each is formed once; the points are then warped two at a time, those of
// column 4 down the column.
constexpr int kFootprint = 25;
constexpr int kLanes = 28;

constexpr int footprintLane(int row, int column) {
    return column < 4 ? 4 * row + column : (row < 4 ? 20 + row : 24);
}

// The filter weights in the footprint's lane order; the repeated lanes weigh 0.
struct FootprintFilter {
    alignas(16) int16_t value[kBlock] = {};
    alignas(16) int16_t dx[kBlock] = {};
    alignas(16) int16_t dy[kBlock] = {};
    constexpr FootprintFilter() {
        for (int r = 0; r < 5; ++r) {
            for (int c = 0; c < 5; ++c) {
                value[footprintLane(r, c)] = kFilter.value[5 * r + c];
                dx[footprintLane(r, c)] = kFilter.dx[5 * r + c];
                dy[footprintLane(r, c)] = kFilter.dy[5 * r + c];
            }
        }
    }
};
constexpr FootprintFilter kFootprintFilter;

struct Footprint {
    alignas(16) float X[kLanes];
    alignas(16) float Y[kLanes];
};

using Doubles2 = double __attribute__((vector_size(16)));
using Floats2 = float __attribute__((vector_size(8)));

// m * (c + offset) for the offsets -2 .. 1 as two pairs, and for +2.
struct ColumnProducts {
    Doubles2 pair[2];
    double last;
    ColumnProducts(double m, int32_t c) {
        // c + offset is a small integer, exact in double, as the int32 sum converted is.
        const double cd = c;
        pair[0] = Doubles2{m * (cd - 2), m * (cd - 1)};
        pair[1] = Doubles2{m * cd, m * (cd + 1)};
        last = m * (cd + 2);
    }
};

// m * (r + offset) for the rows -2 .. 2, the last repeated: column 4 takes
// them as the pairs of rows (0, 1), (2, 3) and (4, 4).
struct RowProducts {
    double row[6];
    RowProducts(double m, int32_t r) {
        for (int j = 0; j < 5; ++j) row[j] = m * (static_cast<double>(r) + (j - 2));
        row[5] = row[4];
    }
    Doubles2 pair(int k) const { return Doubles2{row[2 * k], row[2 * k + 1]}; }
};

inline void storePair(float* out, Doubles2 v) {
    const Floats2 f = __builtin_convertvector(v, Floats2);
    std::memcpy(out, &f, sizeof f);
}

inline void padLastGroup(Footprint* f) {
    for (int i = kFootprint; i < kLanes; ++i) {
        f->X[i] = f->X[kFootprint - 1];
        f->Y[i] = f->Y[kFootprint - 1];
    }
}

// X = a0 (x + dx) + a1 (y + dy) + a2, Y likewise, summed left to right.
void warpFootprintAffine(const double* a, int32_t x, int32_t y, Footprint* f) {
    const ColumnProducts a0(a[0], x);
    const ColumnProducts a3(a[3], x);
    const RowProducts a1(a[1], y);
    const RowProducts a4(a[4], y);
    for (int j = 0; j < 5; ++j) {
        for (int k = 0; k < 2; ++k) {
            storePair(f->X + 4 * j + 2 * k, (a0.pair[k] + a1.row[j]) + a[2]);
            storePair(f->Y + 4 * j + 2 * k, (a3.pair[k] + a4.row[j]) + a[5]);
        }
    }
    for (int k = 0; k < 3; ++k) {
        storePair(f->X + 20 + 2 * k, (a0.last + a1.pair(k)) + a[2]);
        storePair(f->Y + 20 + 2 * k, (a3.last + a4.pair(k)) + a[5]);
    }
    padLastGroup(f);
}

// d = (float)(b6 (x + dx) + b7 (y + dy) + b8), X = (b0 (x + dx) + b1 (y + dy) + b2) / d, Y likewise.
inline void storeProjectivePair(const double* b, Doubles2 c0, Doubles2 c3, Doubles2 c6, Doubles2 r1, Doubles2 r4,
                                Doubles2 r7, float* X, float* Y) {
    const Floats2 df = __builtin_convertvector((c6 + r7) + b[8], Floats2);
    const Doubles2 d = __builtin_convertvector(df, Doubles2);
    storePair(X, ((c0 + r1) + b[2]) / d);
    storePair(Y, ((c3 + r4) + b[5]) / d);
}

void warpFootprintProjective(const double* b, int32_t x, int32_t y, Footprint* f) {
    const ColumnProducts b0(b[0], x);
    const ColumnProducts b3(b[3], x);
    const ColumnProducts b6(b[6], x);
    const RowProducts b1(b[1], y);
    const RowProducts b4(b[4], y);
    const RowProducts b7(b[7], y);
    for (int j = 0; j < 5; ++j) {
        const Doubles2 r1 = Doubles2{} + b1.row[j];
        const Doubles2 r4 = Doubles2{} + b4.row[j];
        const Doubles2 r7 = Doubles2{} + b7.row[j];
        for (int k = 0; k < 2; ++k) {
            storeProjectivePair(b, b0.pair[k], b3.pair[k], b6.pair[k], r1, r4, r7, f->X + 4 * j + 2 * k,
                                f->Y + 4 * j + 2 * k);
        }
    }
    const Doubles2 c0 = Doubles2{} + b0.last;
    const Doubles2 c3 = Doubles2{} + b3.last;
    const Doubles2 c6 = Doubles2{} + b6.last;
    for (int k = 0; k < 3; ++k) {
        storeProjectivePair(b, c0, c3, c6, b1.pair(k), b4.pair(k), b7.pair(k), f->X + 20 + 2 * k, f->Y + 20 + 2 * k);
    }
    padLastGroup(f);
}

// Every point in [0, w-2] x [0, h-2]; NaN is outside.
bool footprintInside(const Footprint& f, SpxSize size) {
    const float xMax = static_cast<float>(size.width - 2);
    const float yMax = static_cast<float>(size.height - 2);
    int32_t inside = 1;
    for (int i = 0; i < kLanes; ++i) {
        inside &= static_cast<int32_t>(f.X[i] >= 0.0f) & static_cast<int32_t>(f.X[i] <= xMax) &
                  static_cast<int32_t>(f.Y[i] >= 0.0f) & static_cast<int32_t>(f.Y[i] <= yMax);
    }
    return inside != 0;
}

using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = int32_t __attribute__((vector_size(16)));

// Bytes p[0] and p[1] as p[0] + 256 * p[1].
inline int32_t pair(const uint8_t* p) {
    static_assert(std::endian::native == std::endian::little);
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The whole parts of a group's coordinates (non-negative after the inside
// test, so truncation is the floor).
struct GroupCells {
    Floats4 X;
    Floats4 Y;
    Ints4 c;
    Ints4 r;
};

inline GroupCells groupCells(const Footprint& f, int g) {
    GroupCells cells;
    std::memcpy(&cells.X, f.X + g, sizeof cells.X);
    std::memcpy(&cells.Y, f.Y + g, sizeof cells.Y);
    cells.c = __builtin_convertvector(cells.X, Ints4);
    cells.r = __builtin_convertvector(cells.Y, Ints4);
    return cells;
}

// A group's bilinear samples, each formed as bilinear() forms it, as bytes
// into block[g .. g + 3].
inline void interpolateGroup(const GroupCells& cells, Ints4 i00, Ints4 i01, Ints4 i10, Ints4 i11, int16_t* out) {
    const Floats4 fx = cells.X - __builtin_convertvector(cells.c, Floats4);
    const Floats4 fy = cells.Y - __builtin_convertvector(cells.r, Floats4);
    const Floats4 p00 = __builtin_convertvector(i00, Floats4);
    const Floats4 p01 = __builtin_convertvector(i01, Floats4);
    const Floats4 p10 = __builtin_convertvector(i10, Floats4);
    const Floats4 p11 = __builtin_convertvector(i11, Floats4);
    const Floats4 v =
        p01 * fx * (1.0f - fy) + p00 * (1.0f - fx) * (1.0f - fy) + p10 * (1.0f - fx) * fy + p11 * fx * fy;
    // saturateToByte, lane by lane.
    const Floats4 zero = {};
    const Floats4 full = zero + 255.0f;
    Floats4 t = v > 0.0f ? v + 0.5f : zero;
    t = v >= 254.5f ? full : t;
    __m128i bytes;
    const Ints4 whole = __builtin_convertvector(t, Ints4);
    std::memcpy(&bytes, &whole, sizeof bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(bytes, bytes));
}

inline Ints4 asInts4(__m128i v) {
    Ints4 r;
    std::memcpy(&r, &v, sizeof r);
    return r;
}

// Pixels of four points read one by one: each pixel pair is one 16-bit load
// (low byte first), split in the vector.
void sampleGroupByPoint(const uint8_t* frame, int32_t stride, const GroupCells& cells, int16_t* out) {
    const uint8_t* p[4];
    for (int j = 0; j < 4; ++j) p[j] = pixelAt(frame, stride, cells.c[j], cells.r[j]);
    const Ints4 upper = {pair(p[0]), pair(p[1]), pair(p[2]), pair(p[3])};
    const Ints4 lower = {pair(p[0] + stride), pair(p[1] + stride), pair(p[2] + stride), pair(p[3] + stride)};
    interpolateGroup(cells, upper & 0xFF, upper >> 8, lower & 0xFF, lower >> 8, out);
}

// Under a transform close to a shift the whole parts of the 25 points step
// by one pixel along the rows and columns from the centre's: the pixels all lie
// in the 6 x 6 window from (c0 - 2, r0 - 2), read as six 8-byte rows.
bool cellsOnTheGrid(const GroupCells* cells, int32_t c0, int32_t r0) {
    const Ints4 columns = Ints4{-2, -1, 0, 1} + c0;
    Ints4 same = Ints4{} - 1;  // every lane true
    for (int j = 0; j < 5; ++j) same &= (cells[j].c == columns) & (cells[j].r == r0 + (j - 2));
    same &= (cells[5].c == c0 + 2) & (cells[5].r == Ints4{-2, -1, 0, 1} + r0);
    same &= (cells[6].c == c0 + 2) & (cells[6].r == r0 + 2);
    return (same[0] & same[1] & same[2] & same[3]) != 0;
}

void sampleFootprint(const uint8_t* frame, int32_t stride, SpxSize size, const Footprint& f, int16_t* block) {
    GroupCells cells[7];
    for (int g = 0; g < 7; ++g) cells[g] = groupCells(f, 4 * g);
    const int32_t c0 = cells[6].c[0] - 2;  // the centre's whole parts, from the last point's
    const int32_t r0 = cells[6].r[0] - 2;
    // The window's 8-byte rows must end inside the frame's rows.
    if (c0 + 6 <= size.width && cellsOnTheGrid(cells, c0, r0)) {
        const __m128i zero = _mm_setzero_si128();
        __m128i row[6];  // 16-bit pixels of the window's rows
        for (int j = 0; j < 6; ++j) {
            const uint8_t* line = pixelAt(frame, stride, c0 - 2, r0 - 2 + j);
            row[j] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(line)), zero);
        }
        // Columns 0 to 3 of window row j, and 1 to 4.
        const auto left = [&](int j) { return asInts4(_mm_unpacklo_epi16(row[j], zero)); };
        const auto right = [&](int j) { return asInts4(_mm_unpacklo_epi16(_mm_srli_si128(row[j], 2), zero)); };
        for (int j = 0; j < 5; ++j) interpolateGroup(cells[j], left(j), right(j), left(j + 1), right(j + 1), block + 4 * j);
        // Columns 4 and 5 of every window row.
        int32_t c4[6];
        int32_t c5[6];
        for (int j = 0; j < 6; ++j) {
            c4[j] = _mm_extract_epi16(row[j], 4);
            c5[j] = _mm_extract_epi16(row[j], 5);
        }
        interpolateGroup(cells[5], Ints4{c4[0], c4[1], c4[2], c4[3]}, Ints4{c5[0], c5[1], c5[2], c5[3]},
                         Ints4{c4[1], c4[2], c4[3], c4[4]}, Ints4{c5[1], c5[2], c5[3], c5[4]}, block + 20);
        interpolateGroup(cells[6], Ints4{} + c4[4], Ints4{} + c5[4], Ints4{} + c4[5], Ints4{} + c5[5], block + 24);
    } else {
        for (int g = 0; g < 7; ++g) sampleGroupByPoint(frame, stride, cells[g], block + 4 * g);
    }
    // Past the footprint's lanes the block is cleared.
    for (int i = kLanes; i < kBlock; ++i) block[i] = 0;
}

// Filter over a footprint's samples in its lane order.
inline void filterFootprintBlock(const int16_t* block, int16_t* value, int16_t* dx, int16_t* dy) {
    __m128i sv = _mm_setzero_si128();
    __m128i sx = _mm_setzero_si128();
    __m128i sy = _mm_setzero_si128();
    for (int i = 0; i < kBlock; i += 8) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
        sv = _mm_add_epi32(
            sv, _mm_madd_epi16(b, _mm_load_si128(reinterpret_cast<const __m128i*>(kFootprintFilter.value + i))));
        sx = _mm_add_epi32(
            sx, _mm_madd_epi16(b, _mm_load_si128(reinterpret_cast<const __m128i*>(kFootprintFilter.dx + i))));
        sy = _mm_add_epi32(
            sy, _mm_madd_epi16(b, _mm_load_si128(reinterpret_cast<const __m128i*>(kFootprintFilter.dy + i))));
    }
    *value = static_cast<int16_t>(laneSum(sv) >> 4);
    *dx = static_cast<int16_t>(laneSum(sx) >> 4);
    *dy = static_cast<int16_t>(laneSum(sy) >> 4);
}

// Warp, test and sample a footprint, then filter; nothing is written when a
// point lies outside.
int32_t filterFootprint(const uint8_t* frame, SpxSize size, int32_t stride, const Footprint& f, int16_t* value,
                        int16_t* dx, int16_t* dy) {
    if (!footprintInside(f, size)) return 0;
    alignas(16) int16_t block[kBlock];
    sampleFootprint(frame, stride, size, f, block);
    filterFootprintBlock(block, value, dx, dy);
    return 1;
}

// Patch order: the four corners first, then the other 21 row by row. Every
// point is tested: under a projective warp whose denominator changes sign
// inside the neighbourhood the corners do not bound the rest.
template <typename Warp>
int32_t warpPatch(const uint8_t* frame, SpxSize size, int32_t stride, int32_t x, int32_t y, uint8_t* patch, Warp warp) {
    constexpr int32_t kCorners[4][2] = {{-2, -2}, {2, -2}, {-2, 2}, {2, 2}};
    auto samplePoint = [&](int32_t ox, int32_t oy) {
        float X = 0.0f;
        float Y = 0.0f;
        warp(x + ox, y + oy, &X, &Y);
        if (!insideSampleArea(X, Y, size)) return false;
        patch[5 * (oy + 2) + (ox + 2)] = bilinear(frame, stride, X, Y);
        return true;
    };
    for (const auto& corner : kCorners) {
        if (!samplePoint(corner[0], corner[1])) return 0;
    }
    for (int32_t oy = -2; oy <= 2; ++oy) {
        for (int32_t ox = -2; ox <= 2; ++ox) {
            if ((ox == -2 || ox == 2) && (oy == -2 || oy == 2)) continue;
            if (!samplePoint(ox, oy)) return 0;
        }
    }
    return 1;
}

// Truncation toward zero of a double known to be in the int32 range after the
// caller's range test; NaN and out-of-range values are reported as outside.
inline bool truncatedInside(double v, int32_t limit, int32_t* out) {
    if (!(v > -1.0 && v < static_cast<double>(limit) + 1.0)) return false;
    *out = static_cast<int32_t>(v);
    return *out >= 0 && *out <= limit;
}

struct FrameSample {
    int16_t value = 0;
    int16_t dx = 0;
    int16_t dy = 0;
};

// Frame side of one sample under the affine (models 0 and 1) or projective warp.
bool sampleFrameAffine(int32_t usePatch, const uint8_t* frame, int32_t stride, SpxSize size, int32_t x, int32_t y,
                       const double* affine, FrameSample* s) {
    if (usePatch == 0) return warpFilterAffine(frame, size, stride, x, y, &s->value, &s->dx, &s->dy, affine) != 0;
    uint8_t patch[25];
    if (warpPatchAffine(frame, size, stride, x, y, affine, patch) == 0) return false;
    filterPatch5x5(patch, &s->value, &s->dx, &s->dy);
    return true;
}

bool sampleFrameProjective(int32_t usePatch, const uint8_t* frame, int32_t stride, SpxSize size, int32_t x, int32_t y,
                           const double* projective, FrameSample* s) {
    if (usePatch == 0) {
        return warpFilterProjective(frame, size, stride, x, y, &s->value, &s->dx, &s->dy, projective) != 0;
    }
    uint8_t patch[25];
    if (warpPatchProjective(frame, size, stride, x, y, projective, patch) == 0) return false;
    filterPatch5x5(patch, &s->value, &s->dx, &s->dy);
    return true;
}

// The terms every row builder shares.
struct SampleTerms {
    float gx;
    float gy;
    float e;
};

// The filter weights of each row padded to eight columns with zeros.
struct RowFilter {
    alignas(16) int16_t value[5][8] = {};
    alignas(16) int16_t dx[5][8] = {};
    alignas(16) int16_t dy[5][8] = {};
    constexpr RowFilter() {
        for (int r = 0; r < 5; ++r) {
            for (int c = 0; c < 5; ++c) {
                value[r][c] = kFilter.value[5 * r + c];
                dx[r][c] = kFilter.dx[5 * r + c];
                dy[r][c] = kFilter.dy[5 * r + c];
            }
        }
    }
};
constexpr RowFilter kRowFilter;

// The filters at (x, y) of an image width pixels wide. Where the rows can be
// read as eight bytes from x - 2 without passing their ends, each row is one
// load against the padded weights.
void filterAt(const uint8_t* image, int32_t stride, int32_t width, int32_t x, int32_t y, int16_t* value, int16_t* dx,
              int16_t* dy) {
    if (x + 6 > width) {
        filterValueGradient5x5(image, stride, x, y, value, dx, dy);
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    __m128i sv = zero;
    __m128i sx = zero;
    __m128i sy = zero;
    for (int r = 0; r < 5; ++r) {
        const uint8_t* line = pixelAt(image, stride, x - 2, y - 2 + r);
        const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(line)), zero);
        sv = _mm_add_epi32(sv, _mm_madd_epi16(b, _mm_load_si128(reinterpret_cast<const __m128i*>(kRowFilter.value[r]))));
        sx = _mm_add_epi32(sx, _mm_madd_epi16(b, _mm_load_si128(reinterpret_cast<const __m128i*>(kRowFilter.dx[r]))));
        sy = _mm_add_epi32(sy, _mm_madd_epi16(b, _mm_load_si128(reinterpret_cast<const __m128i*>(kRowFilter.dy[r]))));
    }
    *value = static_cast<int16_t>(laneSum(sv) >> 4);
    *dx = static_cast<int16_t>(laneSum(sx) >> 4);
    *dy = static_cast<int16_t>(laneSum(sy) >> 4);
}

SampleTerms combine(const AlignSampleContext* ctx, const uint8_t* key, int32_t keyStride, int32_t keyWidth, int32_t x,
                    int32_t y, const FrameSample& f) {
    int16_t vK = 0;
    int16_t dxK = 0;
    int16_t dyK = 0;
    filterAt(key, keyStride, keyWidth, x, y, &vK, &dxK, &dyK);
    const int32_t g1 = ctx->keyGain;
    const int32_t g2 = ctx->frameGain;
    SampleTerms t;
    t.gx = 0.5f * static_cast<float>(g1 * dxK + g2 * f.dx);
    t.gy = 0.5f * static_cast<float>(g1 * dyK + g2 * f.dy);
    t.e = static_cast<float>(g2 * f.value - g1 * vK + ctx->offset);
    return t;
}

}  // namespace

void filterValueGradient5x5(const uint8_t* image, int32_t stride, int32_t x, int32_t y, int16_t* value, int16_t* dx,
                            int16_t* dy) {
    filterBlock(pixelAt(image, stride, x - 2, y - 2), stride, value, dx, dy);
}

void filterPatch5x5(const uint8_t* patch, int16_t* value, int16_t* dx, int16_t* dy) {
    filterBlock(patch, 5, value, dx, dy);
}

int32_t warpFilterAffine(const uint8_t* frame, SpxSize size, int32_t stride, int32_t x, int32_t y, int16_t* value,
                         int16_t* dx, int16_t* dy, const double* matrix) {
    Footprint f;
    warpFootprintAffine(matrix, x, y, &f);
    return filterFootprint(frame, size, stride, f, value, dx, dy);
}

int32_t warpFilterProjective(const uint8_t* frame, SpxSize size, int32_t stride, int32_t x, int32_t y, int16_t* value,
                             int16_t* dx, int16_t* dy, const double* matrix) {
    Footprint f;
    warpFootprintProjective(matrix, x, y, &f);
    return filterFootprint(frame, size, stride, f, value, dx, dy);
}

void warpFilterTranslation(const uint8_t* frame, int32_t stride, int32_t x, int32_t y, int16_t* value, int16_t* dx,
                           int16_t* dy, int32_t ix, int32_t iy, float w00, float w01, float w10, float w11) {
    uint8_t patch[25];
    for (int32_t oy = -2; oy <= 2; ++oy) {
        for (int32_t ox = -2; ox <= 2; ++ox) {
            patch[5 * (oy + 2) + (ox + 2)] =
                translationSample(frame, stride, x + ix + ox, y + iy + oy, w00, w01, w10, w11);
        }
    }
    filterPatch5x5(patch, value, dx, dy);
}

int32_t warpPatchAffine(const uint8_t* frame, SpxSize size, int32_t stride, int32_t x, int32_t y, const double* matrix,
                        uint8_t* patch) {
    return warpPatch(frame, size, stride, x, y, patch,
                     [matrix](int32_t px, int32_t py, float* X, float* Y) { warpAffinePoint(matrix, px, py, X, Y); });
}

int32_t warpPatchProjective(const uint8_t* frame, SpxSize size, int32_t stride, int32_t x, int32_t y,
                            const double* matrix, uint8_t* patch) {
    return warpPatch(frame, size, stride, x, y, patch, [matrix](int32_t px, int32_t py, float* X, float* Y) {
        warpProjectivePoint(matrix, px, py, X, Y);
    });
}

void warpPatchTranslation(const uint8_t* frame, SpxSize, int32_t stride, int32_t x, int32_t y, int32_t ix, int32_t iy,
                          float w00, float w01, float w10, float w11, uint8_t* patch) {
    for (int32_t oy = -2; oy <= 2; ++oy) {
        for (int32_t ox = -2; ox <= 2; ++ox) {
            patch[5 * (oy + 2) + (ox + 2)] =
                translationSample(frame, stride, x + ix + ox, y + iy + oy, w00, w01, w10, w11);
        }
    }
}

int32_t warpPixelAffine(const uint8_t* frame, int32_t stride, SpxSize size, int32_t x, int32_t y, uint8_t* out,
                        const double* a) {
    const double xd = x;
    const double yd = y;
    int32_t X = 0;
    int32_t Y = 0;
    if (!truncatedInside(a[0] * xd + a[1] * yd + a[2], size.width - 1, &X)) return 0;
    if (!truncatedInside(a[3] * xd + a[4] * yd + a[5], size.height - 1, &Y)) return 0;
    *out = *pixelAt(frame, stride, X, Y);
    return 1;
}

int32_t warpPixelProjective(const uint8_t* frame, int32_t stride, SpxSize size, int32_t x, int32_t y, uint8_t* out,
                            const double* b) {
    const double xd = x;
    const double yd = y;
    const double d = static_cast<float>(b[6] * xd + b[7] * yd + b[8]);
    int32_t X = 0;
    int32_t Y = 0;
    if (!truncatedInside((b[0] * xd + b[1] * yd + b[2]) / d, size.width - 1, &X)) return 0;
    if (!truncatedInside((b[3] * xd + b[4] * yd + b[5]) / d, size.height - 1, &Y)) return 0;
    *out = *pixelAt(frame, stride, X, Y);
    return 1;
}

void buildAffineRow(const AlignSampleContext* context, int32_t x, int32_t y, int32_t usePatch, const uint8_t* key,
                    int32_t keyStride, const uint8_t* frame, int32_t frameStride, SpxSize size, const double* affine,
                    float* row, float* residual, uint8_t* valid) {
    FrameSample f;
    if (!sampleFrameAffine(usePatch, frame, frameStride, size, x, y, affine, &f)) {
        *valid = 0;
        return;
    }
    const SampleTerms t = combine(context, key, keyStride, size.width, x, y, f);
    const float xf = static_cast<float>(x);
    const float yf = static_cast<float>(y);
    row[0] = xf * t.gx;
    row[1] = yf * t.gx;
    row[2] = t.gx;
    row[3] = xf * t.gy;
    row[4] = yf * t.gy;
    row[5] = t.gy;
    *residual = -t.e;
}

void buildEuclideanRow(const AlignSampleContext* context, int32_t x, int32_t y, int32_t usePatch, const uint8_t* key,
                       int32_t keyStride, const uint8_t* frame, int32_t frameStride, SpxSize size, const double* affine,
                       float* row, float* residual, uint8_t* valid) {
    FrameSample f;
    if (!sampleFrameAffine(usePatch, frame, frameStride, size, x, y, affine, &f)) {
        *valid = 0;
        return;
    }
    const SampleTerms t = combine(context, key, keyStride, size.width, x, y, f);
    row[0] = t.gx;
    row[1] = t.gy;
    row[2] = static_cast<float>(x) * t.gy - static_cast<float>(y) * t.gx;
    *residual = -t.e;
}

void buildTranslationRow(const AlignSampleContext* context, int32_t x, int32_t y, int32_t usePatch, const uint8_t* key,
                         int32_t keyStride, const uint8_t* frame, int32_t frameStride, SpxSize size,
                         const double* affine, float* row, float* residual, uint8_t* valid) {
    const double a02 = affine[2];
    const double a12 = affine[5];
    // The footprint is tested like the other models' (its extreme points under
    // the shift, in float against w - 2 and h - 2): negative or large shifts
    // would otherwise read outside the frame.
    const float xLow = static_cast<float>(static_cast<double>(x - 2) + a02);
    const float xHigh = static_cast<float>(static_cast<double>(x + 2) + a02);
    const float yLow = static_cast<float>(static_cast<double>(y - 2) + a12);
    const float yHigh = static_cast<float>(static_cast<double>(y + 2) + a12);
    if (!insideSampleArea(xLow, yLow, size) || !insideSampleArea(xHigh, yHigh, size)) {
        *valid = 0;
        return;
    }
    // Whole part by floor, so that the weights stay in [0, 1] for negative shifts.
    const double wholeX = std::floor(a02);
    const double wholeY = std::floor(a12);
    const auto ix = static_cast<int32_t>(wholeX);
    const auto iy = static_cast<int32_t>(wholeY);
    const float fx = static_cast<float>(a02 - wholeX);
    const float fy = static_cast<float>(a12 - wholeY);
    const float w00 = (1.0f - fx) * (1.0f - fy);
    const float w01 = fx * (1.0f - fy);
    const float w10 = (1.0f - fx) * fy;
    const float w11 = fx * fy;
    FrameSample f;
    if (usePatch == 0) {
        warpFilterTranslation(frame, frameStride, x, y, &f.value, &f.dx, &f.dy, ix, iy, w00, w01, w10, w11);
    } else {
        uint8_t patch[25];
        warpPatchTranslation(frame, size, frameStride, x, y, ix, iy, w00, w01, w10, w11, patch);
        filterPatch5x5(patch, &f.value, &f.dx, &f.dy);
    }
    const SampleTerms t = combine(context, key, keyStride, size.width, x, y, f);
    row[0] = t.gx;
    row[1] = t.gy;
    *residual = -t.e;
}

void buildHomographyRow(const AlignSampleContext* context, int32_t x, int32_t y, int32_t usePatch, const uint8_t* key,
                        int32_t keyStride, const uint8_t* frame, int32_t frameStride, SpxSize size,
                        const double* projective, float* row, float* residual, uint8_t* valid) {
    FrameSample f;
    if (!sampleFrameProjective(usePatch, frame, frameStride, size, x, y, projective, &f)) {
        *valid = 0;
        return;
    }
    const SampleTerms t = combine(context, key, keyStride, size.width, x, y, f);
    const float xf = static_cast<float>(x);
    const float yf = static_cast<float>(y);
    const float xx = static_cast<float>(x * x);
    const float yy = static_cast<float>(y * y);
    const float xy = static_cast<float>(x * y);
    row[0] = xf * t.gx;
    row[1] = yf * t.gx;
    row[2] = t.gx;
    row[3] = xf * t.gy;
    row[4] = yf * t.gy;
    row[5] = t.gy;
    row[6] = xf * t.e - (xx * t.gx + xy * t.gy);
    row[7] = yf * t.e - (yy * t.gy + xy * t.gx);
    *residual = (xf * t.gx - t.e) + yf * t.gy;
}

void buildRotationRow(const AlignSampleContext* context, int32_t x, int32_t y, int32_t usePatch, const uint8_t* key,
                      int32_t keyStride, const uint8_t* frame, int32_t frameStride, SpxSize size,
                      const double* projective, float* row, float* residual, uint8_t* valid) {
    FrameSample f;
    if (!sampleFrameProjective(usePatch, frame, frameStride, size, x, y, projective, &f)) {
        *valid = 0;
        return;
    }
    const SampleTerms t = combine(context, key, keyStride, size.width, x, y, f);
    const float f4 = context->focalKey;
    const float f5 = context->invFocalFrame;
    const float f6 = context->focalRatio;
    const float xc = static_cast<float>(x) - static_cast<float>(size.width - 1) * 0.5f;
    const float yc = static_cast<float>(y) - static_cast<float>(size.height - 1) * 0.5f;
    row[0] = yc * t.e * f5 - ((yc * yc * f5 + f4) * t.gy + xc * t.gx * yc * f5);
    row[1] = ((xc * xc * f5 + f4) * t.gx + xc * t.gy * yc * f5) - xc * t.e * f5;
    row[2] = (xc * t.gy - yc * t.gx) * f6;
    *residual = -((xc * t.gx + yc * t.gy) * (f6 - 1.0f)) - t.e;
}

void sampleJacobianRow(const AlignSampleContext* context, int32_t x, int32_t y, int32_t usePatch, int32_t model,
                       const uint8_t* key, int32_t keyStride, const uint8_t* frame, int32_t frameStride, SpxSize size,
                       const double* affine, const double* projective, float* row, float* residual, uint8_t* valid) {
    switch (model) {
        case kAlignAffine:
            buildAffineRow(context, x, y, usePatch, key, keyStride, frame, frameStride, size, affine, row, residual,
                           valid);
            break;
        case kAlignEuclidean:
            buildEuclideanRow(context, x, y, usePatch, key, keyStride, frame, frameStride, size, affine, row, residual,
                              valid);
            break;
        case kAlignTranslation:
            buildTranslationRow(context, x, y, usePatch, key, keyStride, frame, frameStride, size, affine, row,
                                residual, valid);
            break;
        case kAlignHomography:
            buildHomographyRow(context, x, y, usePatch, key, keyStride, frame, frameStride, size, projective, row,
                               residual, valid);
            break;
        case kAlignRotation:
            buildRotationRow(context, x, y, usePatch, key, keyStride, frame, frameStride, size, projective, row,
                             residual, valid);
            break;
        default:
            break;
    }
}

namespace {

struct MomentSums {
    float sum = 0.0f;
    float squares = 0.0f;
    int32_t count = 0;

    void add(float v) {
        sum += v;
        squares += v * v;
        ++count;
    }

    void finish(float* mean, float* scale) const {
        float s = 1.0f;
        if (count == 0) {
            *mean = 0.0f;
        } else {
            const float n = static_cast<float>(count);
            *mean = sum / n;
            const float variance = squares / n - *mean * *mean;
            if (variance != 0.0f) s = static_cast<float>(1.0 / std::sqrt(static_cast<double>(variance)));
        }
        *scale = s == 0.0f ? 1.0f : 1.0f / s;
    }
};

void addPoint(MomentSums& keySums, MomentSums& frameSums, const uint8_t* key, int32_t keyStride, const uint8_t* frame,
              int32_t frameStride, SpxSize size, int32_t x, int32_t y, int32_t model, const double* affine,
              const double* projective) {
    keySums.add(static_cast<float>(*pixelAt(key, keyStride, x, y)));
    uint8_t v = 0;
    const int32_t inside = model <= kAlignTranslation
                               ? warpPixelAffine(frame, frameStride, size, x, y, &v, affine)
                               : warpPixelProjective(frame, frameStride, size, x, y, &v, projective);
    if (inside != 0) frameSums.add(static_cast<float>(v));
}

}  // namespace

void measurePhotometricStats(const uint8_t* key, int32_t keyStride, float* keyMean, float* keyScale,
                             const uint8_t* frame, int32_t frameStride, float* frameMean, float* frameScale,
                             SpxSize size, int32_t step, int32_t yBegin, int32_t yEnd, int32_t xBegin, int32_t xEnd,
                             int32_t model, const double* affine, const double* projective) {
    MomentSums keySums;
    MomentSums frameSums;
    if (step >= 1) {
        for (int32_t y = yBegin; y < yEnd; y += step) {
            for (int32_t x = xBegin; x < xEnd; x += step) {
                addPoint(keySums, frameSums, key, keyStride, frame, frameStride, size, x, y, model, affine, projective);
            }
        }
    }
    keySums.finish(keyMean, keyScale);
    frameSums.finish(frameMean, frameScale);
}

void measurePhotometricStatsAtPoints(const uint8_t* key, int32_t keyStride, float* keyMean, float* keyScale,
                                     const uint8_t* frame, int32_t frameStride, float* frameMean, float* frameScale,
                                     SpxSize size, int32_t count, const int32_t* xs, const int32_t* ys, int32_t model,
                                     const double* affine, const double* projective) {
    MomentSums keySums;
    MomentSums frameSums;
    for (int32_t i = 0; i < count; ++i) {
        addPoint(keySums, frameSums, key, keyStride, frame, frameStride, size, xs[i], ys[i], model, affine, projective);
    }
    keySums.finish(keyMean, keyScale);
    frameSums.finish(frameMean, frameScale);
}
