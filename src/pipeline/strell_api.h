// Bodies of the exported functions (library_entry.cpp exports them under their
// C names). None of them lets an exception out: each writes the message at the
// always-written level and returns without output.
#pragma once

#include <cstdint>

#include "strell_quenx.h"

namespace strell::api {

void* wrapperInit(const StrellInputParams* params);
void enqueueInputFrame(void* handle, const void* frame);
void quen4Run(void* handle, StrellRunCallback callback, void* context, void* output);
void wrapperRelease(void* handle);
void* openclHandlerInit();
void openclHandlerRelease();
void quen4(const void* const* frames, const StrellInputParams* params, StrellFramesCallback callback, void* output);
void quen4E2e(const void* const* frames, const StrellInputParams* params, StrellFramesCallback callback,
              void* output, uint8_t blendMode);
void quen3(const void* const* frames, const StrellInputParams* params, StrellFramesCallback callback, void* output);

}  // namespace strell::api
