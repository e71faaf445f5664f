// The platform over the real device runtime, loaded the way the library loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_os.h"
#include "kernel_program.h"
#include "platform/gk_instance.h"
#include "platform/gk_runtime_loader.h"
#include "platform/halide_buffer.h"
#include "platform/logger.h"

namespace {

using ::testing::ExitedWithCode;

// The library's kernels in container order, and what every stage creates.
const std::vector<std::string> kKernelNames = {
    "hello_world", "compute_sharpness", "upscale", "upscale_w_sampler", "noise_map", "bilateral_filter",
    "get_bayerQ_surfaces", "get_vert_horz_sum_surfaces", "get_motion_vector_by_projection_matching",
    "offset_clamp", "diff_sqr_clamp", "local_sad_sum", "init_ghost_map", "max_filter", "min_filter",
    "vectorized_unpack", "vectorized_repack", "box_filter", "weighted_output", "blend_output",
    "bayer_to_luminance", "local_variance", "calc_content", "soft_selection", "local_sad_sum_3",
    "init_ghost_map_3", "local_variance_3", "calc_content_3", "restore_output", "compute", "compute_stat_y",
    "b2i_32x32", "pyramid_16x16", "llf_inGPyramid0", "llf_inGPyramid1_N", "llf_remapGPyramid0",
    "llf_remapGPyramid1_N", "llf_remapLPyramidN_0", "llf_outLPyramid0", "llf_outLPyramid1_N",
    "llf_outLPyramid1_N_fromRemapG", "llf_outGPyramidN_0", "llf_gtmGainmap", "histogram_atomic_32x192",
};

// Builds the value byte by byte, because names of varying length leave the table's fields at
// unaligned addresses. The bytes 2C 00 00 00 give 44 on any host.
uint32_t le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// Walks the container as a reader would: an 8-byte head with the entry count at offset 6, then one
// entry per kernel, two zero 16-bit fields, and the kernel bodies. An entry is a length byte, the
// name and 17 bytes: three 32-bit fields, two 16-bit fields and one last byte.
TEST(KernelContainer, ParsesBackToTheLibrarysKernelsWithContiguousBodies) {
    const unsigned char* c = gkKernelProgram;
    const uint32_t size = gkKernelProgramSize;
    ASSERT_GT(size, 8u);
    EXPECT_EQ(std::memcmp(c, "PEXO", 4), 0);
    EXPECT_EQ(c[4], 3);
    EXPECT_EQ(c[5], 6);
    ASSERT_EQ(le16(c + 6), 44);
    uint32_t at = 8;
    std::vector<std::string> names;
    std::vector<std::pair<uint32_t, uint32_t>> bodies;
    for (int i = 0; i < 44; ++i) {
        // Bounds are checked before each read, so a damaged table ends the test and does not read
        // past the array. The first entry starts at 8 with an 11-letter name, so the second starts
        // at 8 + 1 + 11 + 17 = 37.
        ASSERT_LT(at, size);
        const uint32_t n = c[at];
        ASSERT_LE(at + 1 + n + 17, size);
        names.emplace_back(reinterpret_cast<const char*>(c + at + 1), n);
        const unsigned char* e = c + at + 1 + n;
        const uint32_t offset = le32(e), bodySize = le32(e + 4), argDecl = le32(e + 8);
        bodies.emplace_back(offset, bodySize);
        // The third field is an offset from the start of the container, and it must fall inside
        // the kernel's own body.
        EXPECT_GE(argDecl, offset) << names.back();
        EXPECT_LT(argDecl, offset + bodySize) << names.back();
        EXPECT_EQ(le16(e + 12), 0) << names.back();
        EXPECT_EQ(le16(e + 14), 0) << names.back();
        EXPECT_EQ(e[16], 0) << names.back();
        at += 1 + n + 17;
    }
    EXPECT_EQ(names, kKernelNames);
    // The 8-byte head, 44 entries of 18 bytes besides their names, and 690 letters of names: 8 +
    // 792 + 690 = 1490.
    EXPECT_EQ(at, 1490u);  // the table's end with these names
    EXPECT_EQ(le16(c + at), 0);
    EXPECT_EQ(le16(c + at + 2), 0);
    // Bodies begin after the two zero fields, at 1494. Each must start where the one before it
    // ended and the last must end at the container's size, so gaps and overlaps both fail.
    uint32_t next = at + 4;
    for (size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_EQ(bodies[i].first, next) << kKernelNames[i];
        next = bodies[i].first + bodies[i].second;
    }
    EXPECT_EQ(next, size);
}

TEST(RuntimeAcceptance, LoadsTheRuntimeByItsBareNameWhenDiscoveryFindsNothing) {
    // Confirms the precondition first: with no driver folder found, the load below can only
    // succeed through the bare name.
    EXPECT_FALSE(findRuntimeInDriverStore(kGkRuntimeLibraryName));
    GkDevice* device = nullptr;
    uint32_t version = 0;
    ASSERT_EQ(loadGkRuntime(device, version), 0);
    EXPECT_NE(device, nullptr);
}

TEST(RuntimeAcceptance, LoadsTheRuntimeFromADriverStoreFolder) {
    fake::FakeOs os;
    // The fake supplies the device list while the library itself is really loaded, so
    // passThroughModules has to be on.
    os.passThroughModules = true;
    fake::Adapter gpu;
    gpu.id = u"PCI\\VEN_5A17&DEV_0001\\4&1";
    // The folder of the runtime under test is entered in the adapter's software key, where
    // discovery picks it up.
    gpu.softwareKey[u"DriverStorePathForKTF"] = fake::stringValue(platform::fromUtf8(GKRT_LIBRARY_DIR));
    os.devices.push_back(gpu);
    GkDevice* device = nullptr;
    uint32_t version = 0;
    ASSERT_EQ(loadGkRuntime(device, version), 0);
    ASSERT_EQ(os.loadRequests.size(), 1u);  // found in the folder: no bare-name load
    // The request carries the Windows-style name; nativeModuleName turns it into the lib*.so path
    // that is compared here.
    EXPECT_EQ(platform::nativeModuleName(os.loadRequests[0]),
              std::string(GKRT_LIBRARY_DIR) + "/libvdrv11gkrt64.so");
}

TEST(RuntimeAcceptance, HelloWorldRunsOverA128By96ThreadSpace) {
    GkInstance* gk = GkInstance::get(0);
    // Repeated calls return the same instance, so kernels and thread spaces made through one
    // pointer can be released through another.
    ASSERT_EQ(gk, GkInstance::get(0));
    GkKernel* hello = gk->createKernel("hello_world");
    GkThreadSpace* space = nullptr;
    gk->createThreadSpace(128, 96, space);

    // The logger is shared by the whole process, so the level is put back once the run is over.
    const int32_t saved = Logger::instance().level;
    Logger::instance().level = LOG_GPU_TIMING;  // waits, logs and flushes the print buffer
    ::testing::internal::CaptureStdout();
    // hello_world takes no arguments, so the thread space alone sets how many threads run.
    gk->runKernel(hello, {}, space, false);
    const std::string out = ::testing::internal::GetCapturedStdout();
    Logger::instance().level = saved;

    EXPECT_NE(out.find("----Kernel execution time = "), std::string::npos) << out;
    // The kernel's name follows the time on a line of its own, which ties the measurement to the
    // kernel that ran.
    EXPECT_NE(out.find(" ms\nhello_world\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Hello from thread (0, 0) of 128 x 96 threads\n"), std::string::npos) << out;
    gk->destroyThreadSpace(space);
    gk->destroyKernel(hello);
}

TEST(RuntimeAcceptance, EveryKernelOfTheContainerCanBeCreated) {
    GkInstance* gk = GkInstance::get(0);
    for (const std::string& name : kKernelNames) {
        GkKernel* kernel = gk->createKernel(name);
        // The instance records each kernel's name under its handle, so the entry must match the
        // name it was created with.
        EXPECT_EQ(gk->kernelNames[kernel], name);
        gk->destroyKernel(kernel);
    }
}

TEST(RuntimeAcceptance, ACreationTheRuntimeRefusesEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the runtime has worker threads
    EXPECT_EXIT(GkInstance::get(0)->createKernel("no_such_kernel"), ExitedWithCode(256 - 10),
                "GK-ERROR: code -10,  GK_INVALID_KERNEL_NAME gk_instance.cpp [0-9]+\n");
}

TEST(RuntimeAcceptance, BuffersOfEveryElementTypeOnTheRuntime) {
    Halide::Buffer<unsigned short> frame("frame");
    frame.width = frame.allocWidth = 130;
    frame.height = frame.allocHeight = 96;
    frame.step = 1;
    frame.allocate(nullptr, true);
    // The real runtime chooses the pitch, so only lower bounds are checked: 130 elements of 2
    // bytes need at least 260 bytes a row.
    EXPECT_GE(frame.pitch, 130 * 2);
    EXPECT_EQ(frame.byteSize % 4096, 0u);
    EXPECT_GE(frame.byteSize, uint64_t(frame.pitch) * 96);
    // The last element of the last row reaches furthest into the storage, so a pitch or size that
    // is too small would show here.
    frame.at(129, 95) = 0xBEEF;
    EXPECT_EQ(frame.at(129, 95), 0xBEEF);
    Halide::Buffer<float> map(64, 64);
    EXPECT_NE(map.surfaceIndex(), nullptr);
    Halide::Buffer<int> gpuOnly("gpu");
    gpuOnly.width = gpuOnly.allocWidth = 256;
    // Height 1 makes this a linear GPU buffer rather than a 2D surface.
    gpuOnly.height = gpuOnly.allocHeight = 1;
    gpuOnly.allocate(nullptr, false);
    EXPECT_NE(gpuOnly.memory->buffer, nullptr);
}

TEST(SharedLibrary, BuildsItsLoggerWhenLoaded) {
    ::testing::internal::CaptureStdout();
    // The library builds its logger while it is being loaded, so the capture has to be open before
    // dlopen and can be read straight after it.
    void* library = dlopen("libstrell_quenx.so", RTLD_NOW | RTLD_LOCAL);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(library, nullptr) << dlerror();
    // An empty WKE_LOG counts as unset here. With any other value only the start of the text is
    // compared, since the level depends on the environment the test runs in.
    if (std::getenv("WKE_LOG") == nullptr || *std::getenv("WKE_LOG") == '\0')
        EXPECT_EQ(out, "no log setting");
    else
        EXPECT_EQ(out.rfind("log level ", 0), 0u) << out;
    // Only the exported functions are visible.
    EXPECT_EQ(dlsym(library, "_ZN6Logger8instanceEv"), nullptr);
}

// The message names the runtime's file, and the report the source file alone.
TEST(RuntimeAcceptance, NoRuntimeAnywhereEndsTheProcessWithGkFailure) {
    // A fresh process: the instance of this one may exist already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            fake::FakeOs nothing;
            GkInstance::get(0);
        },
        ExitedWithCode(255),
        "^Error: Gk runtime not found: libvdrv11gkrt64.so\nGK-ERROR: code -1,  GK_FAILURE gk_instance.cpp [0-9]+\n$");
}

}  // namespace
