// Sampler lookups: point or bilinear filtering with wrap, mirror or clamp addressing.
#include "sampler.h"

#include <cmath>
#include <cstring>

namespace gkrt {
namespace {

// Texel coordinate i of n under an address mode.
inline int64_t address(int64_t i, int64_t n, uint32_t mode)
{
    switch (mode) {
    case GK_ADDRESS_WRAP: {
        int64_t r = i % n;
        return r < 0 ? r + n : r;
    }
    case GK_ADDRESS_MIRROR: {
        int64_t period = 2 * n;
        int64_t r = i % period;
        if (r < 0) {
            r += period;
        }
        return r < n ? r : period - 1 - r;
    }
    default:
        return i < 0 ? 0 : (i >= n ? n - 1 : i);
    }
}

inline float texel(const GkSurface* s, int64_t x, int64_t y)
{
    const uint8_t* row = s->base + size_t(y) * s->pitch;
    switch (s->format) {
    case GK_SURFACE_FORMAT_R32_FLOAT: {
        float f;
        std::memcpy(&f, row + size_t(x) * 4, 4);
        return f;
    }
    case GK_SURFACE_FORMAT_R16_UINT: {
        uint16_t v;
        std::memcpy(&v, row + size_t(x) * 2, 2);
        return float(v);
    }
    default:
        return float(row[x]) / 255.0f;
    }
}

// Clamps a texel coordinate into a range where int64 arithmetic is safe.
inline double saneCoordinate(float t)
{
    if (!(t == t)) {
        return 0.0;  // NaN
    }
    return t < -1e9f ? -1e9 : (t > 1e9f ? 1e9 : double(t));
}

inline bool usable(const GkSurface* surface, const GkSurface* sampler)
{
    return surface && sampler && surface->kind == GK_SURFACE_KIND_SAMPLER_SURFACE && surface->base &&
           surface->width && surface->height && sampler->kind == GK_SURFACE_KIND_SAMPLER && sampler->sampler;
}

inline float lookup(const GkSurface* s, const GkSamplerDesc* d, float u, float v)
{
    const int64_t w = s->width;
    const int64_t h = s->height;
    if (d->filter == GK_FILTER_POINT) {
        int64_t x = int64_t(std::floor(saneCoordinate(u * float(w))));
        int64_t y = int64_t(std::floor(saneCoordinate(v * float(h))));
        return texel(s, address(x, w, d->addressU), address(y, h, d->addressV));
    }
    double tx = saneCoordinate(u * float(w) - 0.5f);
    double ty = saneCoordinate(v * float(h) - 0.5f);
    double fx0 = std::floor(tx);
    double fy0 = std::floor(ty);
    float fx = float(tx - fx0);
    float fy = float(ty - fy0);
    int64_t x0 = int64_t(fx0);
    int64_t y0 = int64_t(fy0);
    int64_t xa = address(x0, w, d->addressU);
    int64_t xb = address(x0 + 1, w, d->addressU);
    int64_t ya = address(y0, h, d->addressV);
    int64_t yb = address(y0 + 1, h, d->addressV);
    float t00 = texel(s, xa, ya);
    float t10 = texel(s, xb, ya);
    float t01 = texel(s, xa, yb);
    float t11 = texel(s, xb, yb);
    float r0 = t00 * (1.0f - fx) + t10 * fx;
    float r1 = t01 * (1.0f - fx) + t11 * fx;
    return r0 * (1.0f - fy) + r1 * fy;
}

}  // namespace

float sample2d(const GkSurface* surface, const GkSurface* sampler, float u, float v)
{
    if (!usable(surface, sampler)) {
        return 0.0f;
    }
    return lookup(surface, sampler->sampler, u, v);
}

void sample2dRow(const GkSurface* surface, const GkSurface* sampler, float u0, float du, float v,
                 uint32_t count, float* out)
{
    if (!usable(surface, sampler)) {
        for (uint32_t i = 0; i < count; ++i) {
            out[i] = 0.0f;
        }
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        out[i] = lookup(surface, sampler->sampler, u0 + float(i) * du, v);
    }
}

}  // namespace gkrt
