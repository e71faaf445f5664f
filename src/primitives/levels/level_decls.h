// Declarations of one level's variants, in namespace SPX_DECL_NS.
// Included once per level where the variants are named; no include guard.
namespace SPX_DECL_NS {

#define SPX_ENTRY(ret, name, params, args, slot7) ret name params;
#define SPX_ENTRY_ONE(ret, name, params, args)
#include "spx_entries.def"
#undef SPX_ENTRY
#undef SPX_ENTRY_ONE

// Internal kernels that other entries of the same level call.
void spx_zero_f32(float* dst, int32_t n);
// Large-block copy of levels 5 to 7 (the image copy's engine calls it too).
void* spx_copy_large(const void* src, void* dst, int32_t bytes);

} // namespace SPX_DECL_NS
