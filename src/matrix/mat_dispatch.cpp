// Level choice and dispatch of the small-matrix library. The dispatch tables
// are built here, from the one list of levels in mat_levels.h; slot 0 of each
// (level -1) is the entry's first-call stub.
#include <atomic>
#include <cstring>

#include "mat_levels.h"
#include "spx/spx_mat.h"
#include "spx/spx_mat_testing.h"

namespace spx_mat {

thread_local constinit int32_t last_variant_level = -1;

namespace {

// The process-wide level: -1 until the first call of an entry. Concurrent first
// calls each run the init and store the same value, so relaxed stores suffice.
std::atomic<SpxMatCpuLevel> cpu_level{-1};

// Feature bits that the level choice tests.
constexpr uint64_t kSse3 = 1u << 3, kSsse3 = 1u << 4, kMovbe = 1u << 5, kSse41 = 1u << 6,
                   kAvx = 1u << 8, kAvxOs = 1u << 9, kAvx2Group = 1u << 15;

// Enabled-feature mask recorded for each level (detected mask AND this).
constexpr uint64_t kLevelMask[SPX_MAT_LEVEL_COUNT] = {0x7, 0xF, 0x1F, 0x3F, 0x80CDF, 0x86FDF,
                                                       0xFEFFF};
constexpr uint64_t kQueryFailedMask = 0x7;

// "getinfoa" read as a little-endian 64-bit word.
constexpr uint64_t kGetInfoTag = 0x616f666e69746567ull;

// Runs the init for a first call; the entry's arguments stay with its caller.
void init_thunk() { (void)spx_mat_init(); }

#define SPX_MAT_SLOT(N, name) spx_mat_l##N::name##_l##N,

SpxStatus mul_vec_stub(SPX_MAT_MUL_VEC_ARGS);
SpxStatus qr_decomp_stub(SPX_MAT_QR_DECOMP_ARGS);
SpxStatus qr_solve_stub(SPX_MAT_QR_SOLVE_ARGS);
SpxStatus invert_stub(SPX_MAT_INVERT_ARGS);

#define SPX_MAT_MUL_VEC_SLOT(N) SPX_MAT_SLOT(N, spx_mat_mul_vec_f32)
#define SPX_MAT_QR_DECOMP_SLOT(N) SPX_MAT_SLOT(N, spx_mat_qr_decomp_f32)
#define SPX_MAT_QR_SOLVE_SLOT(N) SPX_MAT_SLOT(N, spx_mat_qr_solve_f32)
#define SPX_MAT_INVERT_SLOT(N) SPX_MAT_SLOT(N, spx_mat_invert_f32)

// One table per entry, indexed by level + 1.
SpxStatus (*const mul_vec_table[SPX_MAT_LEVEL_COUNT + 1])(SPX_MAT_MUL_VEC_ARGS) = {
    mul_vec_stub, SPX_MAT_LEVELS(SPX_MAT_MUL_VEC_SLOT)};
SpxStatus (*const qr_decomp_table[SPX_MAT_LEVEL_COUNT + 1])(SPX_MAT_QR_DECOMP_ARGS) = {
    qr_decomp_stub, SPX_MAT_LEVELS(SPX_MAT_QR_DECOMP_SLOT)};
SpxStatus (*const qr_solve_table[SPX_MAT_LEVEL_COUNT + 1])(SPX_MAT_QR_SOLVE_ARGS) = {
    qr_solve_stub, SPX_MAT_LEVELS(SPX_MAT_QR_SOLVE_SLOT)};
SpxStatus (*const invert_table[SPX_MAT_LEVEL_COUNT + 1])(SPX_MAT_INVERT_ARGS) = {
    invert_stub, SPX_MAT_LEVELS(SPX_MAT_INVERT_SLOT)};

inline int slot() { return cpu_level.load(std::memory_order_relaxed) + 1; }

// First-call stubs: run the init, then continue into the entry's dispatch.
SpxStatus mul_vec_stub(SPX_MAT_MUL_VEC_ARGS) {
    init_thunk();
    return mul_vec_table[slot()](matrix, rowStride, elemStride, width, height, vec, vecStride,
                                 vecLen, out, outStride);
}
SpxStatus qr_decomp_stub(SPX_MAT_QR_DECOMP_ARGS) {
    init_thunk();
    return qr_decomp_table[slot()](src, srcRowStride, srcElemStride, buffer, dst, dstRowStride,
                                   dstElemStride, width, height);
}
SpxStatus qr_solve_stub(SPX_MAT_QR_SOLVE_ARGS) {
    init_thunk();
    return qr_solve_table[slot()](qr, qrRowStride, qrElemStride, buffer, b, bStride, x, xStride,
                                  width, height);
}
SpxStatus invert_stub(SPX_MAT_INVERT_ARGS) {
    init_thunk();
    return invert_table[slot()](src, srcRowStride, srcElemStride, buffer, dst, dstRowStride,
                                dstElemStride, n);
}

}  // namespace
}  // namespace spx_mat

using namespace spx_mat;

SpxStatus spx_mat_mul_vec_f32(SPX_MAT_MUL_VEC_ARGS) {
    return mul_vec_table[slot()](matrix, rowStride, elemStride, width, height, vec, vecStride,
                                 vecLen, out, outStride);
}

SpxStatus spx_mat_qr_decomp_f32(SPX_MAT_QR_DECOMP_ARGS) {
    return qr_decomp_table[slot()](src, srcRowStride, srcElemStride, buffer, dst, dstRowStride,
                                   dstElemStride, width, height);
}

SpxStatus spx_mat_qr_solve_f32(SPX_MAT_QR_SOLVE_ARGS) {
    return qr_solve_table[slot()](qr, qrRowStride, qrElemStride, buffer, b, bStride, x, xStride,
                                  width, height);
}

SpxStatus spx_mat_invert_f32(SPX_MAT_INVERT_ARGS) {
    return invert_table[slot()](src, srcRowStride, srcElemStride, buffer, dst, dstRowStride,
                                dstElemStride, n);
}

SpxStatus spx_mat_get_cpu_features(uint64_t* mask, uint32_t* regs) {
    uint64_t detected = 0;
    if (spx_detect_cpu_features(&detected) == 0) return SPX_WARN_CPU_UNSUPPORTED;
    if (!mask) return SPX_ERR_NULL_PTR;
    const uint64_t tag = *mask;
    *mask = detected;
    if (!regs) return SPX_OK;
    if (tag == kGetInfoTag) spx_cpuid(regs, int32_t(regs[0]), int32_t(regs[2]));
    else spx_cpuid(regs, 1, 0);
    return SPX_OK;
}

SpxStatus spx_mat_store_feature_mask(uint64_t mask) {
    (void)spx_store_feature_mask(mask);
    return SPX_OK;
}

int32_t spx_mat_os_support(int32_t) { return 1; }

SpxStatus spx_mat_init() {
    uint64_t features = 0;
    uint32_t scratch[4] = {0, 0, 0, 0};
    const SpxStatus status = spx_mat_get_cpu_features(&features, scratch);
    SpxMatCpuLevel level = 0;
    uint64_t recorded = kQueryFailedMask;
    if (status == SPX_OK) {
        if ((features & kAvx) && (features & kAvxOs) && spx_mat_os_support(70) != 0)
            level = (features & kAvx2Group) ? 6 : 5;
        else if (features & kSse41)
            level = 4;
        else if (features & kSsse3)
            level = (features & kMovbe) ? 3 : 2;
        else if (features & kSse3)
            level = 1;
        else
            level = 0;
        recorded = features & kLevelMask[level];
    }
    cpu_level.store(level, std::memory_order_relaxed);
    (void)spx_mat_store_feature_mask(recorded);
    if (spx_cpuid_available() == 0 || spx_is_maker_cpu() == 0) return SPX_WARN_CPU_VENDOR;
    return status;
}

SpxMatCpuLevel spx_mat_get_cpu_level() { return cpu_level.load(std::memory_order_relaxed); }

void spx_mat_testing_set_level(SpxMatCpuLevel level) {
    cpu_level.store(level, std::memory_order_relaxed);
    last_variant_level = -1;
}

SpxMatCpuLevel spx_mat_testing_last_variant() { return last_variant_level; }
