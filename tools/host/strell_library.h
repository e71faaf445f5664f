// Loads the strell_quenx shared library at run time, as a camera host does,
// and looks up its exports.
#pragma once

#include <string>

#include "strell_quenx.h"

class StrellLibrary {
public:
    // Loads the library from path; throws std::runtime_error when it or one of
    // its exports cannot be had.
    explicit StrellLibrary(const std::string& path);
    ~StrellLibrary();
    StrellLibrary(const StrellLibrary&) = delete;
    StrellLibrary& operator=(const StrellLibrary&) = delete;

    // The library built beside the running executable (../lib/libstrell_quenx.so).
    static std::string defaultPath();

    strell_wrapper_init_fn wrapperInit = nullptr;
    strell_enqueue_input_frame_fn enqueueInputFrame = nullptr;
    strell_quen4_run_fn quen4Run = nullptr;
    strell_wrapper_release_fn wrapperRelease = nullptr;
    strell_opencl_handler_init_fn openclHandlerInit = nullptr;
    strell_opencl_handler_release_fn openclHandlerRelease = nullptr;
    strell_quen4_fn quen4 = nullptr;
    strell_quen4_e2e_fn quen4E2e = nullptr;
    strell_quen3_fn quen3 = nullptr;

    void* handle() const { return library_; }

private:
    void* library_ = nullptr;
};
