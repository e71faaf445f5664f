// Sampler lookups: point or bilinear filtering with wrap, mirror or clamp
// addressing. Called per sample from kernels, so the format and the address
// modes are resolved once per call and the arithmetic stays in float and
// 32-bit integers (the runtime is built for baseline x86-64, where a library
// floor() would be a call).
#include "sampler.h"

#include <cstring>

namespace gkrt {
namespace {

// Texel coordinates are kept within this range before they become integers;
// anything beyond is far outside the surface for every address mode.
constexpr float kCoordinateLimit = 1.0e9f;

// Bounds a scaled coordinate so that floorToInt can convert it: turning a float outside the
// int32_t range into an integer is undefined in C++. The limit also leaves room for the x0 + 1 and
// y0 + 1 of the bilinear paths.
inline float sane(float t)
{
    // This test has to come first, since a NaN fails both range comparisons below and would be
    // returned unchanged.
    if (!(t == t)) {
        return 0.0f;  // NaN
    }
    return t < -kCoordinateLimit ? -kCoordinateLimit : (t > kCoordinateLimit ? kCoordinateLimit : t);
}

// Expects a value that has passed through sane().
inline int32_t floorToInt(float t)
{
    // The cast truncates toward zero, which is one too high for negative fractions: -0.25 gives 0,
    // and as 0 > -0.25 the result is stepped down to -1.
    int32_t i = int32_t(t);
    return float(i) > t ? i - 1 : i;
}

// Texel coordinate i of n under an address mode.
inline int32_t address(int32_t i, int32_t n, uint32_t mode)
{
    // Coordinates inside the surface are the same in every mode and skip the divisions below.
    if (i >= 0 && i < n) {
        return i;
    }
    switch (mode) {
    case GK_ADDRESS_WRAP: {
        // The remainder takes the sign of i, so negatives are shifted up: with n = 4, i = -1 gives
        // -1 and then 3.
        int32_t r = i % n;
        return r < 0 ? r + n : r;
    }
    case GK_ADDRESS_MIRROR: {
        // The pattern repeats every 2n texels, with the second half reversed and the edge texel
        // doubled. With n = 4, i = 4 gives 7 - 4 = 3, and i = -1 becomes 7 and then 0. The period
        // is 64-bit because 2n may not fit in 32 bits.
        int64_t period = 2 * int64_t(n);
        int64_t r = i % period;
        if (r < 0) {
            r += period;
        }
        return int32_t(r < n ? r : period - 1 - r);
    }
    // Any mode other than wrap and mirror clamps to the nearest edge.
    default:
        return i < 0 ? 0 : n - 1;
    }
}

// A raw view of the texels. at() checks no bounds, so x and y must already have gone through
// address().
struct Texels {
    const uint8_t* base;
    size_t pitch;
    uint32_t format;
    float at(int32_t x, int32_t y) const
    {
        const uint8_t* row = base + size_t(y) * pitch;
        switch (format) {
        case GK_SURFACE_FORMAT_R32_FLOAT: {
            float f;
            // memcpy reads the texel whatever the alignment of the row.
            std::memcpy(&f, row + size_t(x) * 4, 4);
            return f;
        }
        case GK_SURFACE_FORMAT_R16_UINT: {
            uint16_t v;
            std::memcpy(&v, row + size_t(x) * 2, 2);
            // 16-bit texels keep their integer value, 0 to 65535, while the single-byte case below
            // is scaled to 0 to 1.
            return float(v);
        }
        default:
            return float(row[x]) / 255.0f;
        }
    }
};

// The size test matters to the arithmetic too: address() divides by the width or height and clamps
// to n - 1, so neither may be zero.
inline bool usable(const GkSurface* surface, const GkSurface* sampler)
{
    return surface && sampler && surface->kind == GK_SURFACE_KIND_SAMPLER_SURFACE && surface->base &&
           surface->width && surface->height && sampler->kind == GK_SURFACE_KIND_SAMPLER && sampler->sampler;
}

inline float lookup(const Texels& t, int32_t w, int32_t h, const GkSamplerDesc& d, float u, float v)
{
    // Texel i covers i up to i + 1 in scaled coordinates: with w = 4, u = 0.5 scales to 2.0 and
    // picks texel 2.
    if (d.filter == GK_FILTER_POINT) {
        int32_t x = floorToInt(sane(u * float(w)));
        int32_t y = floorToInt(sane(v * float(h)));
        return t.at(address(x, w, d.addressU), address(y, h, d.addressV));
    }
    // Texel centres lie at i + 0.5, so the half is taken off to measure from centres. With w = 4,
    // u = 0.5 gives 1.5: x0 = 1 and fx = 0.5, an even mix of texels 1 and 2.
    float tx = sane(u * float(w) - 0.5f);
    float ty = sane(v * float(h) - 0.5f);
    int32_t x0 = floorToInt(tx);
    int32_t y0 = floorToInt(ty);
    float fx = tx - float(x0);
    float fy = ty - float(y0);
    // Each neighbour is addressed on its own, so that under wrap the last texel blends with the
    // first: with w = 4 and x0 = 3, xb is 0.
    int32_t xa = address(x0, w, d.addressU);
    int32_t xb = address(x0 + 1, w, d.addressU);
    int32_t ya = address(y0, h, d.addressV);
    int32_t yb = address(y0 + 1, h, d.addressV);
    float t00 = t.at(xa, ya);
    float t10 = t.at(xb, ya);
    float t01 = t.at(xa, yb);
    float t11 = t.at(xb, yb);
    float r0 = t00 * (1.0f - fx) + t10 * fx;
    float r1 = t01 * (1.0f - fx) + t11 * fx;
    return r0 * (1.0f - fy) + r1 * fy;
}

// The library's case: bilinear, clamped, float texels.
inline float bilinearClampedFloat(const GkSurface* s, float u, float v)
{
    const int32_t w = int32_t(s->width);
    const int32_t h = int32_t(s->height);
    float tx = sane(u * float(w) - 0.5f);
    float ty = sane(v * float(h) - 0.5f);
    int32_t x0 = floorToInt(tx);
    int32_t y0 = floorToInt(ty);
    float fx = tx - float(x0);
    float fy = ty - float(y0);
    // Past an edge both neighbours clamp to the same texel, so the weights no longer matter: x0 =
    // -1 gives xa = xb = 0 and the border value.
    int32_t xa = x0 < 0 ? 0 : (x0 >= w ? w - 1 : x0);
    int32_t xb = x0 + 1 < 0 ? 0 : (x0 + 1 >= w ? w - 1 : x0 + 1);
    int32_t ya = y0 < 0 ? 0 : (y0 >= h ? h - 1 : y0);
    int32_t yb = y0 + 1 < 0 ? 0 : (y0 + 1 >= h ? h - 1 : y0 + 1);
    // Rows are read directly as floats, so base and pitch must keep them float-aligned, which
    // Texels::at does not need.
    const float* ra = reinterpret_cast<const float*>(s->base + size_t(ya) * s->pitch);
    const float* rb = reinterpret_cast<const float*>(s->base + size_t(yb) * s->pitch);
    float r0 = ra[xa] * (1.0f - fx) + ra[xb] * fx;
    float r1 = rb[xa] * (1.0f - fx) + rb[xb] * fx;
    return r0 * (1.0f - fy) + r1 * fy;
}

// Guards the shortcut, which tests neither format nor modes itself. It mirrors the arithmetic of
// lookup(), so a change to one belongs in both.
inline bool isBilinearClampedFloat(const GkSurface* surface, const GkSamplerDesc& d)
{
    return d.filter == GK_FILTER_LINEAR && d.addressU == GK_ADDRESS_CLAMP && d.addressV == GK_ADDRESS_CLAMP &&
           surface->format == GK_SURFACE_FORMAT_R32_FLOAT;
}

}  // namespace

float sample2d(const GkSurface* surface, const GkSurface* sampler, float u, float v)
{
    // An unusable pair samples as zero; the caller gets no error.
    if (!usable(surface, sampler)) {
        return 0.0f;
    }
    if (isBilinearClampedFloat(surface, *sampler->sampler)) {
        return bilinearClampedFloat(surface, u, v);
    }
    Texels t{surface->base, surface->pitch, surface->format};
    return lookup(t, int32_t(surface->width), int32_t(surface->height), *sampler->sampler, u, v);
}

// Samples count points along one row at a fixed v. Each u is computed from u0 and the index
// instead of by repeated addition, so rounding errors do not build up along the row.
void sample2dRow(const GkSurface* surface, const GkSurface* sampler, float u0, float du, float v,
                 uint32_t count, float* out)
{
    if (!usable(surface, sampler)) {
        for (uint32_t i = 0; i < count; ++i) {
            out[i] = 0.0f;
        }
        return;
    }
    const GkSamplerDesc d = *sampler->sampler;
    if (isBilinearClampedFloat(surface, d)) {
        for (uint32_t i = 0; i < count; ++i) {
            out[i] = bilinearClampedFloat(surface, u0 + float(i) * du, v);
        }
        return;
    }
    Texels t{surface->base, surface->pitch, surface->format};
    const int32_t w = int32_t(surface->width);
    const int32_t h = int32_t(surface->height);
    for (uint32_t i = 0; i < count; ++i) {
        out[i] = lookup(t, w, h, d, u0 + float(i) * du, v);
    }
}

}  // namespace gkrt
