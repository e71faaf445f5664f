/* noise_map: the inverse noise sigma of every sample of the key frame.
 *
 * Arguments: 0 key frame (16-bit, W x H), 1 invNoiseSigmaMap (out, float,
 * W x H), 2 sigma table (linear buffer of 129 floats), 3 halfGainMap (float,
 * (W / 2) x (H / 2), written by upscale_w_sampler).
 *
 * Model. A sample v is a sensor level r amplified by the spatial gain g of its
 * position (v = g r), so its noise is g times the sensor's noise at r:
 *
 *     sigma(v, g) = g * S(v / g),    invNoiseSigma = 1 / max(sigma, 1 / sqrt(12))
 *
 * S is the sigma table over the 15-bit sample range: entry i is the noise
 * sigma at level i * 256 (i = 0 .. 128, so entry 128 stands at 32768), linearly
 * interpolated between entries; levels are clamped to 0 .. 32768, so negative
 * samples count as 0. Entries are fractions of that full scale, as the tuning
 * holds them (0.001 .. 0.018 by default), so S is the entry times 32768. The floor is the noise of rounding to whole codes, so a
 * table of zeros still gives a finite map. g is halfGainMap at (x / 2, y / 2):
 * the two rows and two columns of a Bayer quad share one gain.
 *
 * Each thread writes 16 columns of 4 rows: the thread space is
 * ((W + 15) / 16) x ((H + 3) / 4); the samples written are those inside both
 * the key frame and the map. */
#include "gk/gk_kernel_abi.h"
#include "gk/gk_portable_math.h"
#include "sample_range.h"

#define COLUMNS_PER_THREAD 16u
#define ROWS_PER_THREAD 4u
#define TABLE_ENTRIES 129u
#define LEVELS_PER_ENTRY 256.0f
#define FULL_SCALE ((float)STRELL_SAMPLE_LEVELS)
#define MIN_SIGMA 0.28867513f /* 1 / sqrt(12) */
#define CHUNK 2048u /* columns of one pass */

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

GK_KERNEL(noise_map, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE)
static void noise_map(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* key = gk_arg_surface(launch, 0);
    const GkSurface* out = gk_arg_surface(launch, 1);
    const GkSurface* table = gk_arg_surface(launch, 2);
    const GkSurface* half = gk_arg_surface(launch, 3);
    if (!key->base || !out->base || !table->base || !half->base) return;

    const uint32_t cols = min_u32(key->width, out->width);
    const uint32_t rows = min_u32(key->height, out->height);
    const uint32_t y0 = run->y * ROWS_PER_THREAD;
    const uint32_t x0 = run->x0 * COLUMNS_PER_THREAD;
    if (y0 >= rows || x0 >= cols) return;
    const uint32_t x1 = min_u32(run->x1 * COLUMNS_PER_THREAD, cols);
    const uint32_t y1 = min_u32(y0 + ROWS_PER_THREAD, rows);

    /* The table as held: the interpolation needs two entries. */
    const float* sigmas = (const float*)(const void*)table->base;
    const uint32_t entries = min_u32((uint32_t)(table->size / sizeof(float)), TABLE_ENTRIES);
    if (entries < 2) return;
    const float lastLevel = (float)(entries - 1);
    const uint32_t halfCols = half->kind == GK_SURFACE_KIND_BUFFER ? (uint32_t)(half->size / sizeof(float))
                                                                   : half->width;
    if (halfCols == 0 || half->height == 0) return;

    /* Per chunk of a row: the gains, then the table positions (vectorised,
     * the divisions), the lookups (scalar) and the inverse (vectorised). */
    float* g = (float*)run->scratch;
    float* frac = g + CHUNK;
    float* sigma = frac + CHUNK;
    int32_t* entry = (int32_t*)(sigma + CHUNK);
    const int32_t lastEntry = (int32_t)entries - 2; /* the last with a successor */
    for (uint32_t y = y0; y < y1; ++y) {
        const int16_t* in = gk_row_i16(key, y);
        float* dst = gk_row_f32(out, y);
        const float* gains = gk_row_f32(half, min_u32(y >> 1, half->height - 1));
        for (uint32_t xa = x0; xa < x1; xa += CHUNK) {
            const int32_t n = (int32_t)min_u32(CHUNK, x1 - xa);
            const int16_t* src = in + xa;
            float* o = dst + xa;
            for (int32_t i = 0; i < n; ++i) g[i] = gains[min_u32((xa + (uint32_t)i) >> 1, halfCols - 1)];
            for (int32_t i = 0; i < n; ++i) {
                const int32_t raw = src[i];
                const float v = (float)(raw & ~(raw >> 31)); /* negative samples count as 0 */
                float pos = v / g[i] * (1.0f / LEVELS_PER_ENTRY);
                pos = gk_pick_f(pos < lastLevel, pos, lastLevel); /* also a gain of 0 */
                pos = gk_pick_f(pos > 0.0f, pos, 0.0f);
                int32_t k = (int32_t)pos;
                k = k > lastEntry ? lastEntry : k;
                entry[i] = k;
                frac[i] = pos - (float)k;
            }
            for (int32_t i = 0; i < n; ++i)
                sigma[i] = sigmas[entry[i]] * (1.0f - frac[i]) + sigmas[entry[i] + 1] * frac[i];
            for (int32_t i = 0; i < n; ++i) {
                const float s = g[i] * FULL_SCALE * sigma[i];
                o[i] = 1.0f / gk_pick_f(s > MIN_SIGMA, s, MIN_SIGMA);
            }
        }
    }
}
