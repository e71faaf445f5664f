#include "pipeline/bayer_converter.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "pipeline/buffers.h"
#include "platform/gk_instance.h"

namespace {

// Steps of the vectorised layout of a W x H frame: step s covers the quads
// from (s * words) >> 2 on, in blocks of 128 words.
struct StepLayout {
    int64_t words = 0;   // (W div 32) x 128 + W mod 32
    int64_t count = 0;   // steps in the frame
    int64_t blocks = 0;  // whole blocks of a step
    int64_t hw = 0;      // quads per quad row
};

StepLayout stepLayout(int32_t W, int32_t H) {
    StepLayout l;
    l.words = int64_t(W / 32) * 128 + W % 32;
    l.hw = W >> 1;
    if (l.words <= 0 || l.hw <= 0) return l;
    l.count = (int64_t(H) * W) / l.words;
    l.blocks = l.words / 128;
    return l;
}

// Calls visit(block word offset, quad row, quad column, quad count) for every
// run of consecutive quads of a block that lie in one quad row, for the steps
// first .. last-1 in the order the layout defines. Arithmetic in 64 bits so
// that no product wraps. Quads whose rows lie outside the frame are skipped.
// The quads of one step are consecutive, so row and column are divided out
// once per step and then advanced. Distinct steps cover distinct quads, and so
// distinct samples of the plain frame and distinct words of the vectorised one.
template <typename Visit>
void walkBlocks(const StepLayout& l, int32_t H, int64_t first, int64_t last, Visit visit) {
    for (int64_t s = first; s < last; ++s) {
        const int64_t base = (s * l.words) >> 2;
        int64_t row = base / l.hw, col = base % l.hw;
        for (int64_t b = 0; b < l.blocks; ++b) {
            const int64_t word = s * l.words + b * 128;
            int64_t j = 0;
            while (j < 32) {
                const int64_t run = std::min<int64_t>(32 - j, l.hw - col);
                if (2 * row + 1 < H) visit(word + j, row, col, run);
                j += run;
                col += run;
                if (col == l.hw) {
                    col = 0;
                    ++row;
                }
            }
        }
    }
}

// Every step of the frame, split by steps over the device's workers.
template <typename Visit>
void walkFrame(int32_t W, int32_t H, Visit visit) {
    const StepLayout l = stepLayout(W, H);
    if (l.count <= 0) return;
    if (l.count > int64_t(UINT32_MAX)) return walkBlocks(l, H, 0, l.count, visit);
    parallelFor(uint32_t(l.count), [&](uint32_t first, uint32_t last) { walkBlocks(l, H, first, last, visit); });
}

// One whole block of 32 quads: four runs of 32 samples (Gr, R, B, Gb)
// interleaved into 64 samples of the top row and 64 of the bottom row.
void unpackBlock(const int16_t* s, int16_t* top, int16_t* bottom) {
    for (int j = 0; j < 32; j += 8) {
        const __m128i gr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j + 32));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j + 64));
        const __m128i gb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j + 96));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(top + 2 * j), _mm_unpacklo_epi16(gr, r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(top + 2 * j + 8), _mm_unpackhi_epi16(gr, r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bottom + 2 * j), _mm_unpacklo_epi16(b, gb));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bottom + 2 * j + 8), _mm_unpackhi_epi16(b, gb));
    }
}

// The even and odd samples of 16, each widened to 32 bits with its sign.
__m128i evenOf(__m128i lo, __m128i hi) {
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16), _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16));
}
__m128i oddOf(__m128i lo, __m128i hi) { return _mm_packs_epi32(_mm_srai_epi32(lo, 16), _mm_srai_epi32(hi, 16)); }

// The inverse of unpackBlock.
void repackBlock(const int16_t* top, const int16_t* bottom, int16_t* d) {
    for (int j = 0; j < 32; j += 8) {
        const __m128i t0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 2 * j));
        const __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 2 * j + 8));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 2 * j));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 2 * j + 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + j), evenOf(t0, t1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + j + 32), oddOf(t0, t1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + j + 64), evenOf(b0, b1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + j + 96), oddOf(b0, b1));
    }
}

}  // namespace

BayerPlanes::~BayerPlanes() { freePlanes(); }

void BayerPlanes::freePlanes() {
    for (void** p : {&Gr, &R, &B, &Gb}) {
        std::free(*p);
        *p = nullptr;
    }
}

void BayerPlanes::allocatePlanes(uint32_t width, uint32_t height, const char* prefix) {
    freePlanes();
    // (W x H x 2) / 4 without the product wrapping.
    const int64_t size = int64_t(uint64_t(width) * height / 2);
    const char* names[4] = {"Gr", "R", "B", "Gb"};
    void** planes[4] = {&Gr, &R, &B, &Gb};
    for (int i = 0; i < 4; ++i) {
        *planes[i] = size > 0 ? std::malloc(size_t(size)) : nullptr;
        if (*planes[i] == nullptr)
            throw std::invalid_argument(std::string(prefix) + " malloc " + names[i] + " internal buffer (" +
                                        std::to_string(size) + ") error");
    }
}

void BayerPlanes::initUnpack(uint32_t width, uint32_t height) { allocatePlanes(width, height, "Unpack"); }

void BayerPlanes::initRepack(uint32_t width, uint32_t height) { allocatePlanes(width, height, "Repack"); }

void BayerPlanes::unpack(const void* raw, const Halide::Buffer<short>& plain) const {
    if (!hasPlanes()) throw std::invalid_argument("Unpack internal buffer error");
    const auto* src = static_cast<const int16_t*>(raw);
    walkFrame(plain.width, plain.height, [&](int64_t word, int64_t row, int64_t col, int64_t n) {
        int16_t* top = strell::hostRow(plain, int32_t(2 * row)) + 2 * col;
        int16_t* bottom = strell::hostRow(plain, int32_t(2 * row + 1)) + 2 * col;
        const int16_t* s = src + word;
        if (n == 32) return unpackBlock(s, top, bottom);
        for (int64_t j = 0; j < n; ++j) {
            top[2 * j] = s[j];
            top[2 * j + 1] = s[j + 32];
            bottom[2 * j] = s[j + 64];
            bottom[2 * j + 1] = s[j + 96];
        }
    });
}

void BayerPlanes::repack(const Halide::Buffer<short>& plain, void* raw) const {
    if (!hasPlanes()) throw std::invalid_argument("Repack internal buffer error");
    auto* dst = static_cast<int16_t*>(raw);
    walkFrame(plain.width, plain.height, [&](int64_t word, int64_t row, int64_t col, int64_t n) {
        const int16_t* top = strell::hostRow(plain, int32_t(2 * row)) + 2 * col;
        const int16_t* bottom = strell::hostRow(plain, int32_t(2 * row + 1)) + 2 * col;
        int16_t* d = dst + word;
        if (n == 32) return repackBlock(top, bottom, d);
        for (int64_t j = 0; j < n; ++j) {
            d[j] = top[2 * j];
            d[j + 32] = top[2 * j + 1];
            d[j + 64] = bottom[2 * j];
            d[j + 96] = bottom[2 * j + 1];
        }
    });
}
