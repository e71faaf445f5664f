#include "strell_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace {

template <typename Fn>
Fn lookUp(void* library, const char* name) {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) throw std::runtime_error(std::string("export ") + name + " not found");
    return reinterpret_cast<Fn>(symbol);
}

}  // namespace

StrellLibrary::StrellLibrary(const std::string& path) {
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) throw std::runtime_error("cannot load " + path + ": " + dlerror());
    wrapperInit = lookUp<strell_wrapper_init_fn>(library_, "strell_wrapper_init");
    enqueueInputFrame = lookUp<strell_enqueue_input_frame_fn>(library_, "strell_enqueue_input_frame");
    quen4Run = lookUp<strell_quen4_run_fn>(library_, "strell_quen4_run");
    wrapperRelease = lookUp<strell_wrapper_release_fn>(library_, "strell_wrapper_release");
    openclHandlerInit = lookUp<strell_opencl_handler_init_fn>(library_, "strell_opencl_handler_init");
    openclHandlerRelease = lookUp<strell_opencl_handler_release_fn>(library_, "strell_opencl_handler_release");
    quen4 = lookUp<strell_quen4_fn>(library_, "strell_quen4");
    quen4E2e = lookUp<strell_quen4_e2e_fn>(library_, "strell_quen4_e2e");
    quen3 = lookUp<strell_quen3_fn>(library_, "strell_quen3");
}

StrellLibrary::~StrellLibrary() {
    if (library_ != nullptr) dlclose(library_);
}

std::string StrellLibrary::defaultPath() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "libstrell_quenx.so";
    return (self.parent_path().parent_path() / "lib" / "libstrell_quenx.so").string();
}
