// A processor made up by a test: CPUID leaves and XCR0 as the test sets them.
#pragma once

#include <cstring>
#include <map>
#include <utility>

#include "spx/spx_testing.h"

class FakeCpu : public SpxCpuProvider {
public:
    // Leaves not set answer zeros.
    void set(uint32_t leaf, uint32_t subleaf, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        leaves_[{leaf, subleaf}] = {a, b, c, d};
    }
    void setVendor(const char* vendor12) {
        Regs& r = leaves_[{0, 0}];
        std::memcpy(&r.v[1], vendor12, 4);
        std::memcpy(&r.v[3], vendor12 + 4, 4);
        std::memcpy(&r.v[2], vendor12 + 8, 4);
    }
    void setMaxLeaf(uint32_t max) { leaves_[{0, 0}].v[0] = max; }
    void setXcr0(uint64_t xcr0) { xcr0_ = xcr0; }

    // Copies the basic leaves 0 to 7 and the extended leaves of this processor.
    void copyProcessor() {
        SpxCpuProvider real;
        uint32_t r[4];
        real.cpuid(r, 0, 0);
        const uint32_t max = r[0];
        for (uint32_t leaf = 0; leaf <= max && leaf <= 7; ++leaf) {
            real.cpuid(r, leaf, 0);
            set(leaf, 0, r[0], r[1], r[2], r[3]);
        }
        for (uint32_t leaf = 0x80000000u; leaf <= 0x80000001u; ++leaf) {
            real.cpuid(r, leaf, 0);
            set(leaf, 0, r[0], r[1], r[2], r[3]);
        }
        xcr0_ = real.xgetbv(0);
    }

    // A cache hierarchy through leaf 4: each entry {type, level, bytes}; 64-byte lines, 8 ways.
    void setLeaf4Caches(std::initializer_list<std::pair<uint32_t, uint32_t>> typeAndBytes) {
        uint32_t sub = 0;
        for (auto [type, bytes] : typeAndBytes) {
            const uint32_t sets = bytes / (64 * 8);
            set(4, sub++, type | (1u << 5), (7u << 22) | 63u, sets - 1, 0);
        }
        set(4, sub, 0, 0, 0, 0);
    }

    void cpuid(uint32_t out[4], uint32_t leaf, uint32_t subleaf) const override {
        auto it = leaves_.find({leaf, subleaf});
        if (it == leaves_.end() && leaf != 4) it = leaves_.find({leaf, 0});
        for (int i = 0; i < 4; ++i) out[i] = it == leaves_.end() ? 0 : it->second.v[i];
    }
    uint64_t xgetbv(uint32_t) const override { return xcr0_; }

private:
    struct Regs {
        uint32_t v[4] = {0, 0, 0, 0};
    };
    std::map<std::pair<uint32_t, uint32_t>, Regs> leaves_;
    uint64_t xcr0_ = 0;
};

// Installs a provider for the life of a scope and restores the processor after it.
class ScopedCpu {
public:
    explicit ScopedCpu(const SpxCpuProvider& p) { spx_testing_set_cpu_provider(&p); }
    ~ScopedCpu() { spx_testing_set_cpu_provider(nullptr); }
    ScopedCpu(const ScopedCpu&) = delete;
    ScopedCpu& operator=(const ScopedCpu&) = delete;
};
