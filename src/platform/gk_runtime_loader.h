// Finding and loading the Gk device runtime.
//
// The runtime is never linked: it is found in the graphics driver's store
// (through the configuration manager's display adapters and the registry) or
// else by its bare name, loaded, and asked for a device through CreateGkDevice.
// A folder from the registry is used only when it is an absolute path. Every
// failure of discovery falls back to the bare name, silently but for a trace
// message on a folder that is not absolute.
#pragma once

#include <cstdint>
#include <vector>

#include "gk/gk_host_workers.h"
#include "gk/gk_runtime.h"
#include "platform/platform_services.h"

// The runtime's module name and its device-creation export.
inline constexpr char16_t kGkRuntimeLibraryName[] = u"vdrv11gkrt64.dll";
inline constexpr char kGkCreateDeviceExport[] = "CreateGkDevice";
// The optional export that lends the host the device's workers (ours, outside the Gk interface).
inline constexpr char kGkHostWorkersExport[] = "GkRunOnHostWorkers";

// The PCI vendor token of the supported GPUs, as a device-instance id holds it.
inline constexpr char16_t kGkVendorToken[] = u"VEN_5A17";
// The media framework's class id, under which the driver records the runtime's folder.
inline constexpr char16_t kGkFrameworkClassId[] = u"{9BFD0CD1-E979-45B1-A9CE-FF800EBD7E2A}";
// The device setup class of display adapters.
inline constexpr platform::Guid kDisplayAdapterClass = {
    0x4D36E968, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Characters of the runtime path buffer (terminator included).
inline constexpr size_t kGkRuntimePathChars = 260;
// A driver-store value of this many bytes or more counts as not found.
inline constexpr uint32_t kGkDriverStoreValueLimit = 240;

// Pre-loads the runtime from the media framework's driver-store folder on
// Windows 10 build 14310 or later, so that a later bare-name load finds it.
// Runs once at library load; callable again (tests).
void preloadGkRuntime();

// Loads the runtime and creates its device. Returns 0 with device set, -1
// otherwise. version: in/out, 0 on entry, passed on to the runtime.
// hostWorkers, when given, receives the runtime's GkRunOnHostWorkers, or null
// when the runtime does not export it.
int32_t loadGkRuntime(GkDevice*& device, uint32_t& version, GkRunOnHostWorkersFn* hostWorkers = nullptr);

// Fills the runtime path buffer with the driver-store path of libraryName.
// False when not found, or when the driver's folder is not absolute.
bool findRuntimeInDriverStore(const platform::WideString& libraryName);

// The runtime path buffer: the last path found (NUL-terminated).
const char16_t* gkRuntimePath();

// The strings of a NUL-separated list in [first, last): each NUL ends one
// string (empty ones included); characters after the last NUL are dropped.
std::vector<platform::WideString> splitMultiString(const char16_t* first, const char16_t* last);

// The last id in list order holding the vendor token (upper or lower case); empty when none does.
platform::WideString selectVendorDevice(const std::vector<platform::WideString>& ids);
