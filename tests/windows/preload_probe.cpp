// Run by windows_platform_tests in a process of its own: loads strell_quenx.dll
// (its pre-load runs at load, with the registry as the test left it), reports
// which runtime module the pre-load made resident, then loads the runtime as
// the library does and reports the module and whether a device was created.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/gk_runtime_loader.h"

namespace {

std::string residentRuntime() {
    HMODULE module = GetModuleHandleW(L"vdrv11gkrt64.dll");
    if (module == nullptr) return "none";
    char path[MAX_PATH];
    DWORD chars = GetModuleFileNameA(module, path, MAX_PATH);
    return chars == 0 || chars >= MAX_PATH ? "unknown" : std::string(path, chars);
}

}  // namespace

int main() {
    if (LoadLibraryW(L"strell_quenx.dll") == nullptr) {
        std::printf("library: not loaded\n");
        return 1;
    }
    std::printf("preload: %s\n", residentRuntime().c_str());
    GkDevice* device = nullptr;
    uint32_t version = 0;
    int32_t loaded = loadGkRuntime(device, version);
    std::printf("device: %d\nruntime: %s\n", int(loaded), residentRuntime().c_str());
    return 0;
}
