// Main of the tests that run over a fake device: the process-wide GkInstance
// loads a fake runtime by its bare name, so Halide::Buffer and the dump writers
// run without the real runtime.
#include <gtest/gtest.h>

#include "fake_gk_device.h"
#include "fake_os.h"
#include "gk_test_support.h"

namespace {

fake::Device* gProcessDevice = nullptr;

GkStatus createProcessDevice(GkDevice** device, uint32_t*, uint32_t option) {
    if (option != 0) return -1;
    *device = gProcessDevice;
    return 0;
}

}  // namespace

fake::Device& processDevice() { return *gProcessDevice; }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    fake::Device device;
    gProcessDevice = &device;
    fake::FakeOs os;
    os.modules[u"vdrv11gkrt64.dll"]["CreateGkDevice"] = reinterpret_cast<void*>(&createProcessDevice);
    return RUN_ALL_TESTS();
}
