/* strell_quenx: the host interface of the burst library. A camera host hands
 * it 2 to 8 raw Bayer frames and a parameter block and gets one frame back.
 *
 * Plain C11 (and C++): the nine exported functions, the host's parameter
 * block and the callback types. A host may link against the library or load
 * it at run time and look the names up; the function-pointer types at the end
 * serve the second way.
 *
 * Threads: every export but strell_opencl_handler_init and
 * strell_opencl_handler_release holds one library-wide lock for its call, so
 * calls from several threads run one after the other and each gives what it
 * would give alone. A host callback runs with that lock released: it may call
 * the exports again, on its own thread or by waiting for another thread. A
 * run keeps the burst it was started on until it returns: a
 * strell_wrapper_init meanwhile, from any thread, leaves that burst to it (the
 * same shape then gets a new wrapper under the same handle). The two handler
 * calls take no lock and return at once.
 *
 * Input: a block the pipeline cannot process is refused before anything runs,
 * with a message at the always-written log level, the output untouched and
 * the live wrapper as it was. Frames are at most 4096 x 3072 samples (the
 * one-call bypass copy: a stride of at most 8192 bytes and at most 3072
 * rows). White-balance gains must lie in 1/8 to 16 (values 1024 to 131072); a
 * gain grid of one row (or 1 x 1) is a gain uniform down the frame. Handles
 * are opaque 64-bit tokens, never reused, that no stray value matches. */
#ifndef STRELL_QUENX_H
#define STRELL_QUENX_H

#include <stddef.h>
#include <stdint.h>

/* The library defines STRELL_QUENX_BUILD when it builds itself. */
#if defined(STRELL_QUENX_BUILD) && defined(_WIN32)
#define STRELL_API __declspec(dllexport)
#elif defined(STRELL_QUENX_BUILD)
#define STRELL_API __attribute__((visibility("default")))
#elif defined(_WIN32)
#define STRELL_API __declspec(dllimport)
#else
#define STRELL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Descriptor of the host's gain grid (24 bytes). */
typedef struct GainTableDesc {
    uint32_t width;        /* values per row, 1 to 4096 */
    uint32_t height;       /* rows per plane, 1 to 4096 (one row: uniform down the frame) */
    int32_t channels;      /* planes stored one after the other; only the first is used */
    uint32_t reserved0;    /* not read */
    const uint32_t* data;  /* height x max(channels, 1) rows of width values */
} GainTableDesc;

/* Host parameter block (152 bytes, little-endian). Each call copies it at its
 * entry and reads only the copy, so a callback may rewrite or free the block;
 * the library never writes into the host's block. */
typedef struct StrellInputParams {
    uint8_t quen3Mode;               /* 0 from the host; set by the older unit's entry in its own copy */
    uint8_t bypass;                  /* one-call entries: copy the key frame to the output unprocessed */
    uint8_t bypassMotionEstimation;  /* no global alignment */
    uint8_t bypassToneMapping;       /* no tone mapping */
    uint8_t bypassGtmCtrl;           /* neutral global tone-map statistics */
    uint8_t bypassSnrNormalization;  /* no noise normalisation */
    uint8_t bypassFusion;            /* no Bayer blending */
    uint8_t reserved0;
    int32_t debugLevel;              /* > 0: stage timers on; > 1: every dump group */
    uint8_t reserved1[8];
    int32_t numFrames;               /* 2 to 8 */
    int32_t keyFrame;                /* -1 automatic, else 0 to numFrames - 1 */
    uint8_t reserved2[4];
    const void* tuningData;          /* tuning container in host memory, or null for the tuning file */
    int32_t width;                   /* samples per row */
    int32_t height;                  /* rows */
    uint8_t reserved3[4];
    uint32_t reuseKey;               /* compared by the wrapper's reuse test only */
    uint8_t reserved4[4];
    int32_t stride;                  /* bytes per row of the host's frames (one-call bypass copy) */
    int32_t exposureTime;            /* printed only */
    float analogGain;                /* selects and interpolates the tuning entry */
    uint32_t wbGains[4];             /* Gr, R, B, Gb in units of 1/8192; 1024 to 131072 (1/8 to 16) */
    uint32_t blackLevels[4];         /* Gr, R, B, Gb */
    uint8_t reserved5[24];
    GainTableDesc gainTable;         /* gain grid of the noise model */
} StrellInputParams;

/* Callback of the handle interface: called with the host's context once all
 * frames are in, before the pipeline runs. */
typedef void (*StrellRunCallback)(void* context);
/* Callback of the one-call entries: called once the frames are taken in (or
 * after the bypass copy). */
typedef void (*StrellFramesCallback)(void);

/* Handle interface. */
STRELL_API void* strell_wrapper_init(const StrellInputParams* params);
STRELL_API void strell_enqueue_input_frame(void* handle, const void* frame);
STRELL_API void strell_quen4_run(void* handle, StrellRunCallback callback, void* context, void* output);
STRELL_API void strell_wrapper_release(void* handle);
STRELL_API void* strell_opencl_handler_init(void);
STRELL_API void strell_opencl_handler_release(void);

/* One-call entries. */
STRELL_API void strell_quen4(const void* const* frames, const StrellInputParams* params,
                             StrellFramesCallback callback, void* output);
STRELL_API void strell_quen4_e2e(const void* const* frames, const StrellInputParams* params,
                                 StrellFramesCallback callback, void* output, uint8_t blendMode);
STRELL_API void strell_quen3(const void* const* frames, const StrellInputParams* params,
                             StrellFramesCallback callback, void* output);

/* The exports' types, for a host that looks them up at run time. */
typedef void* (*strell_wrapper_init_fn)(const StrellInputParams*);
typedef void (*strell_enqueue_input_frame_fn)(void*, const void*);
typedef void (*strell_quen4_run_fn)(void*, StrellRunCallback, void*, void*);
typedef void (*strell_wrapper_release_fn)(void*);
typedef void* (*strell_opencl_handler_init_fn)(void);
typedef void (*strell_opencl_handler_release_fn)(void);
typedef void (*strell_quen4_fn)(const void* const*, const StrellInputParams*, StrellFramesCallback, void*);
typedef void (*strell_quen4_e2e_fn)(const void* const*, const StrellInputParams*, StrellFramesCallback, void*,
                                    uint8_t);
typedef void (*strell_quen3_fn)(const void* const*, const StrellInputParams*, StrellFramesCallback, void*);

#ifdef __cplusplus
}
#endif

/* The layout is the host interface: checked in C and in C++. */
#ifdef __cplusplus
#define STRELL_LAYOUT_CHECK(condition, message) static_assert(condition, message)
#else
#define STRELL_LAYOUT_CHECK(condition, message) _Static_assert(condition, message)
#endif
STRELL_LAYOUT_CHECK(sizeof(GainTableDesc) == 24, "GainTableDesc is 24 bytes");
STRELL_LAYOUT_CHECK(offsetof(GainTableDesc, channels) == 8, "GainTableDesc.channels at 8");
STRELL_LAYOUT_CHECK(offsetof(GainTableDesc, data) == 16, "GainTableDesc.data at 16");
STRELL_LAYOUT_CHECK(sizeof(StrellInputParams) == 152, "StrellInputParams is 152 bytes");
STRELL_LAYOUT_CHECK(offsetof(StrellInputParams, bypass) == 1, "bypass at 1");
STRELL_LAYOUT_CHECK(offsetof(StrellInputParams, bypassFusion) == 6, "bypassFusion at 6");
STRELL_LAYOUT_CHECK(offsetof(StrellInputParams, debugLevel) == 8, "debugLevel at 8");
STRELL_LAYOUT_CHECK(offsetof(StrellInputParams, numFrames) == 20, "numFrames at 20");
STRELL_LAYOUT_CHECK(offsetof(StrellInputParams, keyFrame) == 24, "keyFrame at 24");
STRELL_LAYOUT_CHECK(offsetof(StrellInputParams, tuningData) == 32, "tuningData at 32");
STRELL_LAYOUT_CHECK(offsetof(StrellInputParams, width) == 40, "width at 40");
STRELL_LAYOUT_CHECK(offsetof(StrellInputParams, height) == 44, "height at 44");
STRELL_LAYOUT_CHECK(offsetof(StrellInputParams, reuseKey) == 52, "reuseKey at 52");
STRELL_LAYOUT_CHECK(offsetof(StrellInputParams, stride) == 60, "stride at 60");
STRELL_LAYOUT_CHECK(offsetof(StrellInputParams, exposureTime) == 64, "exposureTime at 64");
STRELL_LAYOUT_CHECK(offsetof(StrellInputParams, analogGain) == 68, "analogGain at 68");
STRELL_LAYOUT_CHECK(offsetof(StrellInputParams, wbGains) == 72, "wbGains at 72");
STRELL_LAYOUT_CHECK(offsetof(StrellInputParams, blackLevels) == 88, "blackLevels at 88");
STRELL_LAYOUT_CHECK(offsetof(StrellInputParams, gainTable) == 128, "gainTable at 128");
#undef STRELL_LAYOUT_CHECK

#endif /* STRELL_QUENX_H */
