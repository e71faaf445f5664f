/* llf_remapGPyramid1_N: one intensity layer of remap level j + 1 from the same
 * layer of remap level j.
 *
 * Arguments: 0 surface list of remap level j (float layers), 1 to 4 i32 start
 * x, start y, alloc w, alloc h of its layout, 5 surface list of remap level
 * j + 1 (written), 6 to 9 the same of its layout, 10 i32 first layer k, 11 i32
 * end layer (k + 1): the layers k .. end - 1 are built.
 *
 * Layer k at (x, y) is the stride-2 3 x 3 binomial of the finer layer around
 * (2x, 2y), in float without truncation, summed as the host reference sums
 * it: (middle row * 0.5 + upper row * 0.25 + lower row * 0.25) * 0.25, each
 * row as 2 * centre + left + right.
 *
 * Thread space ((w + 11) / 12) x ((h + 2) / 3) over level j + 1's region:
 * each thread does 12 columns of 3 rows of buffer positions, cut to the
 * allocation; reads are limited to the finer buffer (only positions past the
 * region, never read later, can reach its edge). */
#include "gk/gk_kernel_abi.h"

#define COLS 12
#define ROWS 3

static inline int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
static inline int32_t min_i32(int32_t a, int32_t b) { return a < b ? a : b; }
static inline int32_t max_i32(int32_t a, int32_t b) { return a > b ? a : b; }

GK_KERNEL(llf_remapGPyramid1_N, GK_ARG_SURFACE_ARRAY, GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t),
          GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SURFACE_ARRAY, GK_ARG_SCALAR(int32_t),
          GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t),
          GK_ARG_SCALAR(int32_t))
static void llf_remapGPyramid1_N(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* fineList = gk_arg_surface_array(launch, 0);
    const int32_t fsx = gk_arg_i32(launch, 1), fsy = gk_arg_i32(launch, 2);
    const GkSurface* coarseList = gk_arg_surface_array(launch, 5);
    const int32_t csx = gk_arg_i32(launch, 6), csy = gk_arg_i32(launch, 7);
    const int32_t caw = gk_arg_i32(launch, 8), cah = gk_arg_i32(launch, 9);
    const int32_t k0 = max_i32(gk_arg_i32(launch, 10), 0);
    const int32_t k1 = min_i32(gk_arg_i32(launch, 11), (int32_t)GK_SURFACE_ARRAY_LENGTH);

    for (int32_t k = k0; k < k1; ++k) {
        const GkSurface* fine = &fineList[k];
        const GkSurface* coarse = &coarseList[k];
        if (!fine->base || !coarse->base || fine->elementSize != 4 || coarse->elementSize != 4 || fine->width < 3 ||
            fine->height < 3)
            continue;
        const int32_t fw = (int32_t)fine->width, fh = (int32_t)fine->height;
        const int32_t by0 = (int32_t)run->y * ROWS;
        const int32_t byEnd = min_i32(min_i32(by0 + ROWS, cah), (int32_t)coarse->height);
        const int32_t bx0 = (int32_t)run->x0 * COLS;
        const int32_t bxEnd = min_i32(min_i32((int32_t)run->x1 * COLS, caw), (int32_t)coarse->width);
        /* Finer buffer column of coarse buffer column bx: 2 * bx + off. */
        const int32_t off = 2 * csx - fsx, offY = 2 * csy - fsy;
        /* Coarse columns whose whole footprint is inside the finer buffer. */
        int32_t safeA = bx0, safeB = bxEnd;
        while (safeA < safeB && 2 * safeA + off - 1 < 0) ++safeA;
        while (safeB > safeA && 2 * (safeB - 1) + off + 1 > fw - 1) --safeB;
        for (int32_t by = by0; by < byEnd; ++by) {
            const float* u = gk_row_f32(fine, (uint32_t)clamp_i32(2 * by + offY - 1, 0, fh - 1));
            const float* m = gk_row_f32(fine, (uint32_t)clamp_i32(2 * by + offY, 0, fh - 1));
            const float* l = gk_row_f32(fine, (uint32_t)clamp_i32(2 * by + offY + 1, 0, fh - 1));
            float* dst = gk_row_f32(coarse, (uint32_t)by);
            for (int32_t bx = bx0; bx < bxEnd; ++bx) {
                float v;
                if (bx >= safeA && bx < safeB) {
                    const int32_t c = 2 * bx + off;
                    v = ((2.0f * m[c] + m[c - 1] + m[c + 1]) * 0.5f + (2.0f * u[c] + u[c - 1] + u[c + 1]) * 0.25f +
                         (2.0f * l[c] + l[c - 1] + l[c + 1]) * 0.25f) *
                        0.25f;
                } else {
                    const int32_t c = clamp_i32(2 * bx + off, 0, fw - 1);
                    const int32_t cl = clamp_i32(2 * bx + off - 1, 0, fw - 1);
                    const int32_t cr = clamp_i32(2 * bx + off + 1, 0, fw - 1);
                    v = ((2.0f * m[c] + m[cl] + m[cr]) * 0.5f + (2.0f * u[c] + u[cl] + u[cr]) * 0.25f +
                         (2.0f * l[c] + l[cl] + l[cr]) * 0.25f) *
                        0.25f;
                }
                dst[bx] = v;
            }
        }
    }
}
