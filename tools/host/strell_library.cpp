/*
 * Opens the shared library at a given path through the platform's own loader and turns each export
 * into a typed function pointer. The constructor stores the handle first and then resolves the
 * names one after another, so a missing export raises an exception instead of leaving a null
 * pointer to be called later. The destructor unloads the library, so no pointer copied from the
 * object may be called after that.
 */
#include "strell_library.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <stdexcept>

namespace {

#ifdef _WIN32
void* openLibrary(const std::string& path) { return reinterpret_cast<void*>(LoadLibraryA(path.c_str())); }
void* symbolOf(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void closeLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
std::string lastError() { return "error " + std::to_string(GetLastError()); }
#else
// RTLD_NOW resolves every function reference during loading, so a missing dependency fails here
// and not at the first call. RTLD_LOCAL keeps the library's symbols from resolving references in
// libraries loaded later.
void* openLibrary(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void* symbolOf(void* library, const char* name) { return dlsym(library, name); }
void closeLibrary(void* library) { dlclose(library); }
std::string lastError() { return dlerror(); }
#endif

// Fn is not checked against the export: the cast accepts any function type, so name and Fn must be
// paired correctly by the caller.
template <typename Fn>
Fn lookUp(void* library, const char* name) {
    void* symbol = symbolOf(library, name);
    if (symbol == nullptr) throw std::runtime_error(std::string("export ") + name + " not found");
    return reinterpret_cast<Fn>(symbol);
}

}  // namespace

StrellLibrary::StrellLibrary(const std::string& path) {
    library_ = openLibrary(path);
    if (library_ == nullptr) throw std::runtime_error("cannot load " + path + ": " + lastError());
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
    if (library_ != nullptr) closeLibrary(library_);
}

std::string StrellLibrary::defaultPath() {
#ifdef _WIN32
    // The DLL lies beside the program.
    wchar_t self[MAX_PATH];
    DWORD chars = GetModuleFileNameW(nullptr, self, MAX_PATH);
    // A return value equal to MAX_PATH means the path was cut off. The bare name then leaves the
    // finding to the system's DLL search order.
    if (chars == 0 || chars >= MAX_PATH) return "strell_quenx.dll";
    return (std::filesystem::path(self).parent_path() / "strell_quenx.dll").string();
#else
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "libstrell_quenx.so";
    // The first parent_path drops the program name and the second its directory: /opt/x/bin/host
    // gives /opt/x/lib/libstrell_quenx.so.
    return (self.parent_path().parent_path() / "lib" / "libstrell_quenx.so").string();
#endif
}
