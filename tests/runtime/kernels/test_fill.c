/* Sets element (x, y) of a 2D surface to a value, one thread per element. */
#include "gk/gk_kernel_abi.h"

/* Clips a run of threads to the destination surface, then stores the scalar across the rest of row
   y in a loop picked by element size. */
GK_KERNEL(test_fill, GK_ARG_SURFACE, GK_ARG_SCALAR(uint32_t))
static void test_fill(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* dst = gk_arg_surface(launch, 0);
    uint32_t value = gk_arg_u32(launch, 1);
    if (run->y >= dst->height) {
        return;
    }
    /* At width 1000, a run from 992 to 1024 stops at 1000, and one starting at 1000 writes
       nothing. */
    uint32_t x1 = run->x1 < dst->width ? run->x1 : dst->width;
    if (dst->elementSize == 2) {
        uint16_t* row = gk_row_u16(dst, run->y);
        for (uint32_t x = run->x0; x < x1; ++x) {
            row[x] = (uint16_t)value;
        }
    } else if (dst->elementSize == 4) {
        uint32_t* row = gk_row_u32(dst, run->y);
        for (uint32_t x = run->x0; x < x1; ++x) {
            row[x] = value;
        }
    } else {
        uint8_t* row = gk_row_u8(dst, run->y);
        for (uint32_t x = run->x0; x < x1; ++x) {
            row[x] = (uint8_t)value;
        }
    }
}
