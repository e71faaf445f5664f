// The exported C functions of the library: the only symbols it makes visible.
//
// A host may link against the library or load it at run time and look these
// names up; the function-pointer types below serve the second way.
//
// Threads: every export holds one library-wide lock for its whole call, the
// one-call entries included (they share the one device task with the handle
// interface). Calls from several threads therefore run one after the other and
// each gives what it would give alone; a callback runs under the lock and may
// call the exports again on its own thread.
//
// Input: a block the pipeline cannot process is refused before anything runs,
// with a message at the always-written log level, the output untouched and the
// live wrapper as it was. White-balance gains must lie in 1/8 to 16 (values
// 1024 to 131072); a gain grid of one row (or 1 x 1) is a gain uniform down the
// frame. Handles are opaque 64-bit tokens, never reused, that no stray value
// matches.
#pragma once

#include <cstdint>

#include "pipeline/strell_input_params.h"

#ifdef _WIN32
#define STRELL_EXPORT extern "C" __declspec(dllexport)
#else
#define STRELL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Callback of the handle interface: called with the host's context once all
// frames are in, before the pipeline runs.
typedef void (*StrellRunCallback)(void* context);
// Callback of the one-call entries: called once the frames are taken in.
typedef void (*StrellFramesCallback)();

// Handle interface.
STRELL_EXPORT void* strell_wrapper_init(const StrellInputParams* params);
STRELL_EXPORT void strell_enqueue_input_frame(void* handle, const void* frame);
STRELL_EXPORT void strell_quen4_run(void* handle, StrellRunCallback callback, void* context, void* output);
STRELL_EXPORT void strell_wrapper_release(void* handle);
STRELL_EXPORT void* strell_opencl_handler_init();
STRELL_EXPORT void strell_opencl_handler_release();

// One-call entries.
STRELL_EXPORT void strell_quen4(const void* const* frames, const StrellInputParams* params,
                                StrellFramesCallback callback, void* output);
STRELL_EXPORT void strell_quen4_e2e(const void* const* frames, const StrellInputParams* params,
                                    StrellFramesCallback callback, void* output, uint8_t blendMode);
STRELL_EXPORT void strell_quen3(const void* const* frames, const StrellInputParams* params,
                                StrellFramesCallback callback, void* output);

typedef void* (*strell_wrapper_init_fn)(const StrellInputParams*);
typedef void (*strell_enqueue_input_frame_fn)(void*, const void*);
typedef void (*strell_quen4_run_fn)(void*, StrellRunCallback, void*, void*);
typedef void (*strell_wrapper_release_fn)(void*);
typedef void* (*strell_opencl_handler_init_fn)();
typedef void (*strell_opencl_handler_release_fn)();
typedef void (*strell_quen4_fn)(const void* const*, const StrellInputParams*, StrellFramesCallback, void*);
typedef void (*strell_quen4_e2e_fn)(const void* const*, const StrellInputParams*, StrellFramesCallback, void*,
                                    uint8_t);
typedef void (*strell_quen3_fn)(const void* const*, const StrellInputParams*, StrellFramesCallback, void*);
