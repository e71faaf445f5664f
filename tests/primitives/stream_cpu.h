// A maker's processor (this processor's features) with a 1 MiB cache, reported
// both by CPUID leaf 4 and by a leaf-2 descriptor, for the streaming rules.
#pragma once

#include "fake_cpu.h"

inline FakeCpu makeStreamCpu(bool maker = true) {
    FakeCpu cpu;
    cpu.copyProcessor();
    cpu.setVendor(maker ? kSpxMakerVendor : "SomeoneElse!");
    cpu.setMaxLeaf(7);
    cpu.setLeaf4Caches({{1, 32 * 1024}, {2, 32 * 1024}, {3, 1 << 20}});
    cpu.set(2, 0, 0x00002301, 0, 0, 0); // descriptor 0x23: 1 MiB
    return cpu;
}
