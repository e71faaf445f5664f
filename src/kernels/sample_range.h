/* The library's sample range: every stage works on 15-bit samples, 0 to
 * STRELL_FULL_SCALE. Plain C, so that the kernels and the C++ stages share it.
 *
 * The noise-sigma table of the tuning spans the STRELL_SAMPLE_LEVELS levels in
 * 128 steps of 256 (entry 128 stands at level 32768), and its entries are
 * fractions of that span. */
#ifndef STRELL_SAMPLE_RANGE_H
#define STRELL_SAMPLE_RANGE_H

/* Largest sample value, and the float form the tone stages divide by. */
#define STRELL_FULL_SCALE 32767
#define STRELL_FULL_SCALE_F 32767.0f

/* Number of sample levels, 0 to STRELL_FULL_SCALE. */
#define STRELL_SAMPLE_LEVELS (STRELL_FULL_SCALE + 1)

#endif
