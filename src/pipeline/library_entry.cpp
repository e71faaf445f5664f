// The shared library's own translation unit: the exported C functions, the
// only symbols the library makes visible (declared, with their visibility, in
// strell_quenx.h). Everything else comes from strell_core, whose symbols stay
// hidden.
#include "pipeline/strell_api.h"
#include "strell_quenx.h"

void* strell_wrapper_init(const StrellInputParams* params) { return strell::api::wrapperInit(params); }

void strell_enqueue_input_frame(void* handle, const void* frame) { strell::api::enqueueInputFrame(handle, frame); }

void strell_quen4_run(void* handle, StrellRunCallback callback, void* context, void* output) {
    strell::api::quen4Run(handle, callback, context, output);
}

void strell_wrapper_release(void* handle) { strell::api::wrapperRelease(handle); }

void* strell_opencl_handler_init() { return strell::api::openclHandlerInit(); }

void strell_opencl_handler_release() { strell::api::openclHandlerRelease(); }

void strell_quen4(const void* const* frames, const StrellInputParams* params, StrellFramesCallback callback,
                  void* output) {
    strell::api::quen4(frames, params, callback, output);
}

void strell_quen4_e2e(const void* const* frames, const StrellInputParams* params, StrellFramesCallback callback,
                      void* output, uint8_t blendMode) {
    strell::api::quen4E2e(frames, params, callback, output, blendMode);
}

void strell_quen3(const void* const* frames, const StrellInputParams* params, StrellFramesCallback callback,
                  void* output) {
    strell::api::quen3(frames, params, callback, output);
}
