// Kernel programs: the parse and validation of a kernel container, the
// loading of each kernel's code object, and kernels with their arguments.
#pragma once

#include "gk/gk_kernel_abi.h"
#include "gk/gk_runtime.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gkrt {

class Device;
class ThreadSpace;

// One kernel of a loaded program; shared by the kernels created from it and by
// the tasks that captured them.
struct KernelDef {
    std::string name;
    uint32_t kind = GK_KERNEL_KIND_NONE;  // GkKernelKind; NONE when the body has no code
    std::vector<GkArgDecl> args;
    GkKernelEntry entry = nullptr;
    uint32_t isa = 0;  // level of the code object in use
};

class Program final : public GkProgram {
public:
    ~Program() override = default;
    const std::shared_ptr<const KernelDef>* find(const char* name) const;
    std::vector<std::shared_ptr<const KernelDef>> kernels;
};

// Parses and validates a container and loads the code object of every kernel
// that has one: GK_INVALID_PROGRAM for a malformed container, GK_LOAD_FAILED
// when a code object cannot be loaded or does not match its declarations.
GkStatus loadProgram(const uint8_t* data, uint32_t size, Program& program);

// The instruction-set level this process runs code objects at (GKRT_ISA=1
// forces the baseline).
uint32_t preferredIsa();

class Kernel final : public GkKernel {
public:
    Kernel(Device& device, std::shared_ptr<const KernelDef> def);
    ~Kernel() override = default;

    // Declared kernels: index and size must match a declaration. A kernel
    // without code declares nothing: it accepts any index below GK_MAX_ARGS
    // and any non-zero size and keeps nothing (running it fails anyway).
    GkStatus setArg(uint32_t index, uint64_t size, const void* value) override;
    GkStatus bindThreadSpace(GkThreadSpace* threadSpace) override;

    const std::shared_ptr<const KernelDef>& def() const { return def_; }
    // Index of the first declared argument never set, or -1.
    int firstUnsetArg() const;
    const std::vector<uint8_t>& argBytes() const { return argBytes_; }
    const std::vector<uint32_t>& argOffsets() const { return argOffsets_; }
    GkThreadSpace* threadSpace() const { return threadSpace_; }

private:
    Device& device_;
    std::shared_ptr<const KernelDef> def_;
    std::vector<uint8_t> argBytes_;     // the declared arguments back to back
    std::vector<uint32_t> argOffsets_;  // where each begins in argBytes_
    std::vector<bool> argSet_;
    GkThreadSpace* threadSpace_ = nullptr;
};

}  // namespace gkrt
