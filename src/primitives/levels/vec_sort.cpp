// Ascending sort in place: quicksort with a median of three, trimming of the
// runs equal to the pivot and an explicit stack of pending ranges, selection
// sort for ranges of up to 9 elements. Every comparison is an ordered float
// comparison (false with a NaN), so every level leaves the same arrangement.
#include "levels/level.h"

#if SPX_LEVEL != 7 // the level-7 slot runs the level-4 variant

namespace SPX_LEVEL_NS {

namespace {

inline void swap_at(float* d, int32_t a, int32_t b) {
    const float t = d[a];
    d[a] = d[b];
    d[b] = t;
}

// Largest of d[first..last], the first of equal maxima.
inline int32_t max_index(const float* d, int32_t first, int32_t last) {
    int32_t best = first;
    for (int32_t k = first + 1; k <= last; ++k)
        if (d[k] > d[best]) best = k;
    return best;
}

} // namespace

SpxStatus spx_vec_sort_ascend_f32(float* data, int32_t n) {
    if (!data) return SPX_ERR_NULL_PTR;
    if (n < 1) return SPX_ERR_SIZE;
    if (n == 1) return SPX_OK;

    int32_t stackFirst[64], stackLast[64]; // entry 0 is never used
    int32_t depth = 1;
    int32_t first = 0, last = n - 1;
    float* d = data;
    while (depth != 0) {
        const int32_t m = last - first + 1;
        if (m > 9) {
            const int32_t mid = first + (m >> 1);
            if (d[first] > d[last]) swap_at(d, first, last);
            if (d[mid] > d[last]) swap_at(d, mid, last);
            if (d[first] > d[mid]) swap_at(d, first, mid);
            const float p = d[mid];

            int32_t i = first + 1, j = last;
            for (;;) {
                if (i < j) {
                    for (int32_t steps = j - i; steps > 0 && p >= d[i]; --steps) ++i;
                    if (j <= i) break;
                    for (int32_t steps = j - i; steps > 0 && d[j] > p; --steps) --j;
                }
                if (i >= j) break;
                swap_at(d, i, j);
                ++i;
                --j;
            }

            // The elements strictly between leftEnd and rightStart equal the pivot.
            int32_t leftEnd = i;
            for (int32_t steps = i - first; steps > 0 && d[leftEnd] >= p; --steps) --leftEnd;
            int32_t rightStart = j;
            for (int32_t steps = last - j; steps > 0 && p >= d[rightStart]; --steps) ++rightStart;

            // Without NaN, leftEnd < rightStart always holds. A NaN can make the
            // two parts overlap (nine zeros and a NaN give leftEnd = rightStart =
            // last), and continuing with the whole range would never end; such
            // a split is cut into two disjoint, non-empty parts instead.
            if (leftEnd >= rightStart) {
                if (rightStart > first)
                    leftEnd = rightStart - 1;
                else if (leftEnd < last)
                    rightStart = leftEnd + 1;
                else {
                    leftEnd = mid - 1;
                    rightStart = mid;
                }
            }

            // Push the larger part, continue with the smaller one.
            const int32_t a = leftEnd - first, b = last - rightStart;
            if (a >= b) {
                if (rightStart != last) {
                    stackFirst[depth] = first;
                    stackLast[depth] = leftEnd;
                    ++depth;
                    first = rightStart;
                } else {
                    last = leftEnd;
                }
            } else {
                if (leftEnd != first) {
                    stackFirst[depth] = rightStart;
                    stackLast[depth] = last;
                    ++depth;
                    last = leftEnd;
                } else {
                    first = rightStart;
                }
            }
            continue;
        }

        while (last > first) {
            swap_at(d, max_index(d, first, last), last);
            --last;
        }
        --depth;
        if (depth > 0) {
            first = stackFirst[depth];
            last = stackLast[depth];
        }
    }
    return SPX_OK;
}

} // namespace SPX_LEVEL_NS

#endif
