/* Kernel ABI of the CPU device runtime: the one contract between the runtime
 * (runtime/) and every kernel (src/kernels/, tests/runtime/kernels/).
 *
 * Plain C, so that any C or C++ compiler can build a kernel. A kernel source
 * declares its name and arguments with GK_KERNEL (or GK_GROUP_KERNEL) and
 * defines its entry function right after:
 *
 *     #include "gk/gk_kernel_abi.h"
 *
 *     GK_KERNEL(copy_u16, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(uint32_t))
 *     static void copy_u16(const GkLaunch* launch, const GkThreadRun* run)
 *     {
 *         const GkSurface* src = gk_arg_surface(launch, 0);
 *         ...
 *         for (uint32_t x = run->x0; x < run->x1; ++x) { thread (x, run->y) }
 *     }
 *
 * The source file is named after the kernel (<name>.c or <name>.cpp); the build
 * compiles it into a small position-independent code object and the kernel
 * container carries it. The declarations are what GkKernel::setArg checks.
 *
 * Execution model.
 * - Thread kernels (GK_KERNEL) run over a thread space of width x height
 *   threads. The runtime calls the entry with a run of threads x0 <= x < x1 of
 *   one row y (runs never cross rows; a run may be a whole row or a part of it).
 *   Runs are executed in parallel on the device's worker threads, in no
 *   particular order; every thread of the space is in exactly one run.
 * - Group kernels (GK_GROUP_KERNEL) run over a thread-group space. The entry is
 *   called once per group (x1 == x0 + 1, group (x0, y)); groups run in
 *   parallel. The entry does the group's threadsAcross x threadsDown threads
 *   itself, so group-local memory and barriers are the kernel's own business.
 * - A kernel must not keep pointers across calls; it may use the worker's
 *   scratch memory (GkThreadRun::scratch) as temporary storage within a call.
 * - Kernels are compiled -O3 once per instruction-set level (GK_ISA_*); the
 *   runtime picks the best level the processor supports. Write plain loops over
 *   rows that the compiler vectorises; results are identical at every level
 *   (no FMA contraction, no fast-math).
 */
#ifndef GK_KERNEL_ABI_H
#define GK_KERNEL_ABI_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bumped on every incompatible change of the structures below. The runtime
 * refuses a code object built for another version (GK_LOAD_FAILED). */
#define GK_KERNEL_ABI_VERSION 1u

/* Bytes of scratch memory each worker owns (64-byte aligned). */
#define GK_WORKER_SCRATCH_BYTES (1u << 20)

/* ---- Argument declarations ------------------------------------------------ */

enum GkArgKind {
    GK_ARG_KIND_SCALAR = 1,        /* a value of the declared size, passed by value */
    GK_ARG_KIND_SURFACE = 2,       /* one SurfaceIndex (16 bytes) */
    GK_ARG_KIND_SURFACE_ARRAY = 3  /* an array of 32 SurfaceIndex objects (512 bytes) */
};

/* Host-side byte sizes of surface arguments. */
#define GK_SURFACE_ARG_BYTES 16u
#define GK_SURFACE_ARRAY_LENGTH 32u
#define GK_SURFACE_ARRAY_ARG_BYTES (GK_SURFACE_ARG_BYTES * GK_SURFACE_ARRAY_LENGTH)
/* Largest scalar argument. */
#define GK_MAX_SCALAR_BYTES 256u
/* Largest number of arguments of one kernel. */
#define GK_MAX_ARGS 64u

typedef struct GkArgDecl {
    uint32_t kind; /* GkArgKind */
    uint32_t size; /* bytes the host passes to setArg */
} GkArgDecl;

/* ---- Resolved arguments as a kernel sees them ------------------------------ */

enum GkSurfaceKind {
    GK_SURFACE_KIND_NONE = 0,            /* the null index 0xFFFF: no surface, base is NULL */
    GK_SURFACE_KIND_2D = 1,              /* 2D surface (runtime-owned or over host memory) */
    GK_SURFACE_KIND_BUFFER = 2,          /* linear buffer (runtime-owned or over host memory) */
    GK_SURFACE_KIND_SAMPLER_SURFACE = 3, /* a 2D surface read through a sampler (gk_sample) */
    GK_SURFACE_KIND_SAMPLER = 4          /* a sampler: no memory, see GkSamplerDesc */
};

/* The SurfaceIndex value that names no surface (array fillers). */
#define GK_NULL_SURFACE_INDEX 0xFFFFu

/* Sampler state as decoded from GkSamplerState {minFilter, magFilter,
 * addressU, addressV, addressW}. The library passes {1, 1, 3, 3, 3}: bilinear
 * filtering, coordinates clamped to the edge in every direction.
 * Filters: 0 point (nearest texel), 1 linear (bilinear). This device does not
 * tell minification from magnification, so both filter words must be equal.
 * Address modes: 1 wrap (repeat), 2 mirror, 3 clamp (to the edge texel).
 * Any other value is refused by createSampler (GK_INVALID_SAMPLER_STATE). */
enum GkSamplerFilter { GK_FILTER_POINT = 0, GK_FILTER_LINEAR = 1 };
enum GkSamplerAddress { GK_ADDRESS_WRAP = 1, GK_ADDRESS_MIRROR = 2, GK_ADDRESS_CLAMP = 3 };

typedef struct GkSamplerDesc {
    uint32_t filter;   /* GkSamplerFilter */
    uint32_t addressU; /* GkSamplerAddress */
    uint32_t addressV;
    uint32_t addressW; /* checked, unused (2D lookups only) */
} GkSamplerDesc;

/* One resolved surface argument. Element (x, y) of a 2D surface lies at
 * base + y * pitch + x * elementSize; rows 0 .. height-1 are readable and
 * writable, each pitch bytes apart (pitch >= width * elementSize). A buffer has
 * height 1, width = size in bytes, elementSize 1 and pitch = size. */
typedef struct GkSurface {
    uint8_t* base;               /* element (0, 0); NULL for kind NONE and SAMPLER */
    uint64_t size;               /* bytes reachable from base */
    uint32_t pitch;              /* bytes from one row to the next */
    uint32_t width;              /* elements per row */
    uint32_t height;             /* rows */
    uint32_t format;             /* GkSurfaceFormat code (41, 57, 65); 0 for a buffer */
    uint32_t elementSize;        /* bytes per element: 4, 2, 1; 1 for a buffer */
    uint32_t kind;               /* GkSurfaceKind */
    uint32_t index;              /* the SurfaceIndex value the host passed */
    uint32_t reserved;
    const GkSamplerDesc* sampler; /* kind SAMPLER only */
} GkSurface;

/* One argument of a launch, in declaration order. */
typedef struct GkArg {
    uint32_t kind;     /* GkArgKind */
    uint32_t size;     /* declared bytes */
    const void* value; /* SCALAR: the bytes the host set; SURFACE: const GkSurface*;
                          SURFACE_ARRAY: const GkSurface[32] */
} GkArg;

/* ---- Launch, run and device services ---------------------------------------- */

struct GkLaunch;

typedef struct GkServices {
    /* Formats like printf and appends the text to the device's print buffer as
     * one record (a record is never split or interleaved with another).
     * Returns the bytes appended, or -1 when the buffer is full or not set up
     * (the text is dropped and counted; the next flush reports the loss).
     * One record holds at most GK_PRINT_RECORD_BYTES - 1 characters; longer
     * text is cut there. */
    int (*print)(const struct GkLaunch* launch, const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    /* Sampler lookup: the texel value of a sampler surface at normalised
     * coordinates (u, v), texel i of n having its centre at (i + 0.5) / n, as
     * filtered and addressed by the sampler (see GkSamplerDesc). Linear
     * filtering samples at (u * width - 0.5, v * height - 0.5) in texel units
     * and weights the four neighbours bilinearly in float:
     *   r0 = t00 * (1 - fx) + t10 * fx;  r1 = t01 * (1 - fx) + t11 * fx;
     *   result = r0 * (1 - fy) + r1 * fy.
     * Point filtering returns texel (floor(u * width), floor(v * height)).
     * Texel values: R32_FLOAT as stored, A8_UNORM as value / 255, R16_UINT as
     * the integer value. A surface or sampler of the wrong kind gives 0. */
    float (*sample2d)(const GkSurface* samplerSurface, const GkSurface* sampler, float u, float v);
    /* Samples count points (u0 + i * du, v), i = 0 .. count-1, into out. */
    void (*sample2dRow)(const GkSurface* samplerSurface, const GkSurface* sampler, float u0, float du,
                        float v, uint32_t count, float* out);
    /* Marks the launch as failed with a code of the kernel's own; the runtime
     * finishes the launch and the enqueue returns GK_KERNEL_FAILED. */
    void (*fail)(const struct GkLaunch* launch, int32_t code);
} GkServices;

/* Longest text of one print record, terminating NUL included. */
#define GK_PRINT_RECORD_BYTES 1024u

typedef struct GkLaunch {
    uint32_t abiVersion;   /* GK_KERNEL_ABI_VERSION */
    uint32_t argCount;     /* as declared */
    const GkArg* args;     /* argCount resolved arguments */
    uint32_t width;        /* thread kernels: threads across; group kernels: groups across */
    uint32_t height;       /* thread kernels: threads down; group kernels: groups down */
    uint32_t groupWidth;   /* group kernels: threads per group across; thread kernels: 1 */
    uint32_t groupHeight;  /* group kernels: threads per group down; thread kernels: 1 */
    const GkServices* services;
    void* device;          /* the runtime's own; passed back through the services */
} GkLaunch;

typedef struct GkThreadRun {
    uint32_t x0;          /* first thread (group) across */
    uint32_t x1;          /* one past the last */
    uint32_t y;           /* row of threads (groups) */
    uint32_t worker;      /* index of the executing worker, 0 .. workerCount-1 */
    uint32_t workerCount;
    uint32_t reserved;
    void* scratch;        /* this worker's GK_WORKER_SCRATCH_BYTES bytes, 64-byte aligned */
} GkThreadRun;

typedef void (*GkKernelEntry)(const GkLaunch* launch, const GkThreadRun* run);

enum GkKernelKind {
    GK_KERNEL_KIND_NONE = 0,   /* no code: the kernel exists but cannot run */
    GK_KERNEL_KIND_THREADS = 1,
    GK_KERNEL_KIND_GROUPS = 2
};

/* What a code object exports under the symbol GK_KERNEL_INFO_SYMBOL. */
typedef struct GkKernelInfo {
    uint32_t abiVersion;       /* GK_KERNEL_ABI_VERSION */
    uint32_t kind;             /* GkKernelKind */
    const char* name;          /* the kernel's name, as in the container */
    uint32_t argCount;
    const GkArgDecl* args;
    GkKernelEntry entry;
} GkKernelInfo;

#define GK_KERNEL_INFO_SYMBOL "gk_kernel_info"

/* ---- Declaration macros ---------------------------------------------------- */

#define GK_ARG_SCALAR(type) {GK_ARG_KIND_SCALAR, (uint32_t)sizeof(type)}
#define GK_ARG_SCALAR_BYTES(bytes) {GK_ARG_KIND_SCALAR, (uint32_t)(bytes)}
#define GK_ARG_SURFACE {GK_ARG_KIND_SURFACE, GK_SURFACE_ARG_BYTES}
#define GK_ARG_SURFACE_ARRAY {GK_ARG_KIND_SURFACE_ARRAY, GK_SURFACE_ARRAY_ARG_BYTES}

#if defined(_WIN32)
#define GK_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define GK_EXPORT __attribute__((visibility("default")))
#else
#define GK_EXPORT
#endif

#ifdef __cplusplus
#define GK_EXTERN_C_ extern "C"
#else
#define GK_EXTERN_C_ extern
#endif

#define GK_DECLARE_KERNEL_(name_, kind_, count_, args_)                                     \
    static void name_(const GkLaunch* launch, const GkThreadRun* run);                     \
    GK_EXTERN_C_ GK_EXPORT const GkKernelInfo gk_kernel_info;                              \
    const GkKernelInfo gk_kernel_info = {GK_KERNEL_ABI_VERSION, kind_, #name_, count_, args_, \
                                         name_};

/* A thread kernel with at least one argument: GK_KERNEL(name, decl, ...). */
#define GK_KERNEL(name_, ...)                                                             \
    static const GkArgDecl gk_kernel_args_[] = {__VA_ARGS__};                             \
    GK_DECLARE_KERNEL_(name_, GK_KERNEL_KIND_THREADS,                                     \
                       (uint32_t)(sizeof(gk_kernel_args_) / sizeof(gk_kernel_args_[0])),  \
                       gk_kernel_args_)

/* A thread kernel without arguments. */
#define GK_KERNEL_NO_ARGS(name_) GK_DECLARE_KERNEL_(name_, GK_KERNEL_KIND_THREADS, 0u, NULL)

/* A group kernel (run over a thread-group space, called once per group). */
#define GK_GROUP_KERNEL(name_, ...)                                                       \
    static const GkArgDecl gk_kernel_args_[] = {__VA_ARGS__};                             \
    GK_DECLARE_KERNEL_(name_, GK_KERNEL_KIND_GROUPS,                                      \
                       (uint32_t)(sizeof(gk_kernel_args_) / sizeof(gk_kernel_args_[0])),  \
                       gk_kernel_args_)

#define GK_GROUP_KERNEL_NO_ARGS(name_) GK_DECLARE_KERNEL_(name_, GK_KERNEL_KIND_GROUPS, 0u, NULL)

/* ---- Helpers for kernel code ------------------------------------------------- */

static inline const GkSurface* gk_arg_surface(const GkLaunch* launch, uint32_t i)
{
    return (const GkSurface*)launch->args[i].value;
}

/* The 32 surfaces of a surface-array argument (fillers have kind NONE). */
static inline const GkSurface* gk_arg_surface_array(const GkLaunch* launch, uint32_t i)
{
    return (const GkSurface*)launch->args[i].value;
}

static inline void gk_arg_bytes(const GkLaunch* launch, uint32_t i, void* out, size_t size)
{
    memcpy(out, launch->args[i].value, size);
}

#define GK_ARG_GETTER_(suffix, type)                                        \
    static inline type gk_arg_##suffix(const GkLaunch* launch, uint32_t i)  \
    {                                                                       \
        type v;                                                             \
        memcpy(&v, launch->args[i].value, sizeof v);                        \
        return v;                                                           \
    }
GK_ARG_GETTER_(u8, uint8_t)
GK_ARG_GETTER_(i8, int8_t)
GK_ARG_GETTER_(u16, uint16_t)
GK_ARG_GETTER_(i16, int16_t)
GK_ARG_GETTER_(u32, uint32_t)
GK_ARG_GETTER_(i32, int32_t)
GK_ARG_GETTER_(u64, uint64_t)
GK_ARG_GETTER_(i64, int64_t)
GK_ARG_GETTER_(f32, float)
GK_ARG_GETTER_(f64, double)
#undef GK_ARG_GETTER_

/* Row y of a 2D surface. */
static inline uint8_t* gk_row(const GkSurface* s, uint32_t y) { return s->base + (size_t)y * s->pitch; }
static inline uint8_t* gk_row_u8(const GkSurface* s, uint32_t y) { return gk_row(s, y); }
static inline uint16_t* gk_row_u16(const GkSurface* s, uint32_t y) { return (uint16_t*)(void*)gk_row(s, y); }
static inline int16_t* gk_row_i16(const GkSurface* s, uint32_t y) { return (int16_t*)(void*)gk_row(s, y); }
static inline uint32_t* gk_row_u32(const GkSurface* s, uint32_t y) { return (uint32_t*)(void*)gk_row(s, y); }
static inline int32_t* gk_row_i32(const GkSurface* s, uint32_t y) { return (int32_t*)(void*)gk_row(s, y); }
static inline float* gk_row_f32(const GkSurface* s, uint32_t y) { return (float*)(void*)gk_row(s, y); }

#define gk_printf(launch, ...) ((launch)->services->print((launch), __VA_ARGS__))

static inline float gk_sample(const GkLaunch* launch, const GkSurface* samplerSurface,
                              const GkSurface* sampler, float u, float v)
{
    return launch->services->sample2d(samplerSurface, sampler, u, v);
}

static inline void gk_fail(const GkLaunch* launch, int32_t code) { launch->services->fail(launch, code); }

/* Atomics on surface memory (any worker may touch the same address). */
static inline uint32_t gk_atomic_add_u32(uint32_t* p, uint32_t v)
{
    return __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
}
static inline int32_t gk_atomic_add_i32(int32_t* p, int32_t v)
{
    return __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
}
static inline uint32_t gk_atomic_min_u32(uint32_t* p, uint32_t v)
{
    uint32_t old = __atomic_load_n(p, __ATOMIC_RELAXED);
    while (v < old && !__atomic_compare_exchange_n(p, &old, v, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return old;
}
static inline uint32_t gk_atomic_max_u32(uint32_t* p, uint32_t v)
{
    uint32_t old = __atomic_load_n(p, __ATOMIC_RELAXED);
    while (v > old && !__atomic_compare_exchange_n(p, &old, v, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return old;
}
/* Adds v to a float in memory; returns the previous value. */
static inline float gk_atomic_add_f32(float* p, float v)
{
    uint32_t* bits = (uint32_t*)(void*)p;
    uint32_t old = __atomic_load_n(bits, __ATOMIC_RELAXED);
    for (;;) {
        float f;
        memcpy(&f, &old, sizeof f);
        float sum = f + v;
        uint32_t next;
        memcpy(&next, &sum, sizeof next);
        if (__atomic_compare_exchange_n(bits, &old, next, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            return f;
        }
    }
}

#ifdef __cplusplus
}
#endif

#endif /* GK_KERNEL_ABI_H */
