// Code objects: the native code of one kernel, loaded from the bytes that a
// kernel container holds. Linux loads them from in-memory files; Windows loads
// DLLs from files only, so there each object is a checked file in a folder of
// the user's own (see code_object.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace gkrt {

// Loads a code object; the system loader's handle, null when it cannot be loaded.
void* openCodeObject(const uint8_t* bytes, uint32_t size);

// A symbol of a loaded code object; null when it has none of that name.
const void* codeObjectSymbol(void* handle, const char* name);

#ifdef _WIN32
// The name of a code object's file: a hash of its bytes and their count, so
// that every run finds the file of the last. Slot n > 0 is the n-th name to
// try when the first is taken by a file that cannot be replaced.
std::wstring codeObjectFileName(const uint8_t* bytes, uint32_t size, unsigned slot);

#ifdef GKRT_TEST_HOOKS
// Test builds: called with a checked file's path between its check and its load.
extern void (*beforeCodeObjectLoad)(const std::wstring& path);
// Test builds: called with a temporary file's path once it is created, before it is written.
extern void (*afterTemporaryFileCreated)(const std::wstring& path);
#endif
#endif

}  // namespace gkrt
