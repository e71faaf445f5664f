/* Proves that runs execute in parallel: the first two runs to arrive wait for
 * each other. words[0] counts arrivals, words[1] is set to 1 when the first
 * two met (0 if the wait gave up), words[2] receives the worker count. */
#include "gk/gk_kernel_abi.h"

GK_KERNEL(test_rendezvous, GK_ARG_SURFACE)
static void test_rendezvous(const GkLaunch* launch, const GkThreadRun* run)
{
    uint32_t* words = (uint32_t*)(void*)gk_arg_surface(launch, 0)->base;
    uint32_t arrived = gk_atomic_add_u32(&words[0], 1);
    if (arrived == 0) {
        __atomic_store_n(&words[2], run->workerCount, __ATOMIC_RELAXED);
    }
    if (arrived >= 2 || run->workerCount < 2) {
        return;
    }
    /* Some seconds at most: only a pool that never runs a second worker waits that long. */
    for (uint64_t spin = 0; spin < 100000000ull; ++spin) {
        if (__atomic_load_n(&words[0], __ATOMIC_ACQUIRE) >= 2) {
            __atomic_store_n(&words[1], 1, __ATOMIC_RELAXED);
            return;
        }
        __builtin_ia32_pause();
    }
}
