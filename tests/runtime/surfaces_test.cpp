// Surfaces and buffers: the pitch and size rules, host memory, index objects, destruction.
#include "runtime_fixture.h"
#include "../common/resident_memory.h"

namespace gkrt_test {
namespace {

// Adds nothing to the fixture but a suite name; each test still gets its own device, program, task
// and queue from SetUp.
class SurfaceTest : public DeviceTest {};

TEST_F(SurfaceTest, LayoutRoundsThePitchTo64AndTheSizeTo4096)
{
    // The pitch is the row's bytes rounded up to 64, and the size is pitch times height rounded up
    // to 4096. For 129 x 1 floats, 516 bytes give a pitch of 576. For 65 x 65 single bytes, the
    // pitch is 128 and 128 * 65 = 8320 gives 12288.
    struct Case {
        uint32_t w, h;
        GkSurfaceFormat f;
        uint32_t pitch, size;
    };
    for (Case c : {Case{4000, 3000, GK_SURFACE_FORMAT_R16_UINT, 8000, 24002560},
                   Case{4096, 3072, GK_SURFACE_FORMAT_R16_UINT, 8192, 25165824},
                   Case{100, 2, GK_SURFACE_FORMAT_A8_UNORM, 128, 4096},
                   Case{129, 1, GK_SURFACE_FORMAT_R32_FLOAT, 576, 4096},
                   Case{1, 1, GK_SURFACE_FORMAT_A8_UNORM, 64, 4096},
                   Case{2016, 1512, GK_SURFACE_FORMAT_R32_FLOAT, 8064, 12193792},
                   Case{65, 65, GK_SURFACE_FORMAT_A8_UNORM, 128, 12288}}) {
        // Starting from 1, which no case expects, shows up a call that succeeds without writing
        // its outputs.
        uint32_t pitch = 1, size = 1;
        ASSERT_EQ(device->query2DSurfaceLayout(c.w, c.h, c.f, pitch, size), GK_SUCCESS);
        EXPECT_EQ(pitch, c.pitch) << c.w << "x" << c.h;
        EXPECT_EQ(size, c.size) << c.w << "x" << c.h;
    }
}

TEST_F(SurfaceTest, LayoutAndCreationRefuseBadShapes)
{
    // The format is a plain number here so that values outside the enum's names can be passed.
    // Each case has one thing wrong, which makes the expected status unambiguous; in the last,
    // both sides are accepted and only the total size is refused.
    struct Case {
        uint32_t w, h, f;
        GkStatus status;
    };
    for (Case c : {Case{0, 10, 57, GK_INVALID_WIDTH}, Case{10, 0, 57, GK_INVALID_HEIGHT},
                   Case{40000, 10, 57, GK_INVALID_WIDTH}, Case{10, 40000, 57, GK_INVALID_HEIGHT},
                   Case{10, 10, 42, GK_INVALID_SURFACE_FORMAT}, Case{10, 10, 0, GK_INVALID_SURFACE_FORMAT},
                   Case{32768, 32768, 41, GK_INVALID_SIZE}}) {
        auto f = GkSurfaceFormat(c.f);
        uint32_t pitch = 0, size = 0;
        EXPECT_EQ(device->query2DSurfaceLayout(c.w, c.h, f, pitch, size), c.status) << c.w << "x" << c.h;
        GkSurface2D* s = nullptr;
        // Creation has to refuse with the same status as the layout query and leave the pointer
        // null.
        EXPECT_EQ(device->create2DSurface(c.w, c.h, f, s), c.status);
        EXPECT_EQ(s, nullptr);
        // Valid, aligned memory, so that the refusal can only come from the shape.
        auto memory = hostMemory(4096);
        GkHostSurface2D* hs = nullptr;
        EXPECT_EQ(device->createHost2DSurface(c.w, c.h, f, memory.get(), hs), c.status);
    }
}

TEST_F(SurfaceTest, HostMemoryMustBeAligned)
{
    auto memory = hostMemory(8192);
    GkHostSurface2D* hs = nullptr;
    EXPECT_EQ(device->createHost2DSurface(16, 16, GK_SURFACE_FORMAT_A8_UNORM, nullptr, hs), GK_INVALID_HOST_MEMORY);
    // An offset of 64 satisfies the pitch rule but not the 4096 alignment that host memory needs.
    EXPECT_EQ(device->createHost2DSurface(16, 16, GK_SURFACE_FORMAT_A8_UNORM, memory.get() + 64, hs),
              GK_INVALID_HOST_MEMORY);
    GkHostBuffer* hb = nullptr;
    EXPECT_EQ(device->createHostBuffer(4096, nullptr, hb), GK_INVALID_HOST_MEMORY);
    EXPECT_EQ(device->createHostBuffer(4096, memory.get() + 8, hb), GK_INVALID_HOST_MEMORY);
    // The memory is good from here on, so only the size can be refused.
    EXPECT_EQ(device->createHostBuffer(0, memory.get(), hb), GK_INVALID_SIZE);
    EXPECT_EQ(device->createHostBuffer(100, memory.get(), hb), GK_INVALID_SIZE);
    EXPECT_EQ(device->createHostBuffer(8192, memory.get(), hb), GK_SUCCESS);
    GkBuffer* b = nullptr;
    EXPECT_EQ(device->createBuffer(0, b), GK_INVALID_SIZE);
    // A runtime-owned buffer takes 516 bytes, although a host buffer of 100 was refused: the
    // whole-page rule is for host memory only.
    EXPECT_EQ(device->createBuffer(516, b), GK_SUCCESS);
}

// Index objects keep their address and value for the life of their object;
// values are unique across kinds and never reused.
TEST_F(SurfaceTest, IndexObjectsAreStableAndUnique)
{
    GkSurface2D* s = nullptr;
    ASSERT_EQ(device->create2DSurface(64, 64, GK_SURFACE_FORMAT_R32_FLOAT, s), GK_SUCCESS);
    SurfaceIndex* first = nullptr;
    ASSERT_EQ(s->getIndex(first), GK_SUCCESS);
    uint32_t value = first->value();
    std::set<uint32_t> values{value};
    for (int i = 0; i < 50; ++i) {
        GkBuffer* b = nullptr;
        ASSERT_EQ(device->createBuffer(4096, b), GK_SUCCESS);
        SurfaceIndex* bi = nullptr;
        ASSERT_EQ(b->getIndex(bi), GK_SUCCESS);
        // insert() reports false for a value already seen. Each buffer is destroyed before the
        // next is made, so a runtime that recycled freed values would fail on the second pass.
        EXPECT_TRUE(values.insert(bi->value()).second);
        EXPECT_NE(bi->value(), 0xFFFFu);
        ASSERT_EQ(device->destroyBuffer(b), GK_SUCCESS);
        EXPECT_EQ(b, nullptr);
    }
    GkSampler* sampler = nullptr;
    GkSamplerState state{{1, 1, 3, 3, 3}};
    ASSERT_EQ(device->createSampler(&state, sampler), GK_SUCCESS);
    SurfaceIndex* si = nullptr;
    ASSERT_EQ(sampler->getIndex(si), GK_SUCCESS);
    // Samplers draw from the same set of values as surfaces and buffers.
    EXPECT_TRUE(values.insert(si->value()).second);
    SurfaceIndex* again = nullptr;
    ASSERT_EQ(s->getIndex(again), GK_SUCCESS);
    // After fifty buffers have come and gone, the surface must still return the same index object,
    // not an equal one at another address.
    EXPECT_EQ(again, first);
    EXPECT_EQ(first->value(), value);
}

TEST_F(SurfaceTest, DestroyClearsThePointerAndRefusesWhatItDidNotCreate)
{
    GkSurface2D* s = nullptr;
    ASSERT_EQ(device->create2DSurface(8, 8, GK_SURFACE_FORMAT_A8_UNORM, s), GK_SUCCESS);
    // Destroying clears the caller's pointer, so a second copy is kept to try the stale address.
    // That is refused as an unknown object, while the cleared pointer gets the null status.
    GkSurface2D* copy = s;
    EXPECT_EQ(device->destroy2DSurface(s), GK_SUCCESS);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(device->destroy2DSurface(copy), GK_INVALID_OBJECT);
    EXPECT_EQ(device->destroy2DSurface(s), GK_NULL_POINTER);

    GkDevice* other = newDevice();
    ASSERT_NE(other, nullptr);
    GkBuffer* b = nullptr;
    ASSERT_EQ(other->createBuffer(4096, b), GK_SUCCESS);
    // Ownership is per device. The refusal must also leave the buffer intact, since its own device
    // destroys it next.
    EXPECT_EQ(device->destroyBuffer(b), GK_INVALID_OBJECT);
    EXPECT_EQ(other->destroyBuffer(b), GK_SUCCESS);

    HostSurface hs = hostSurface(8, 8, GK_SURFACE_FORMAT_A8_UNORM);
    HostBuffer hb = hostBuffer(4096);
    // Separate pointers are passed because each successful destroy clears the one it is given; the
    // refused calls before must leave them usable.
    GkHostSurface2D* hsp = hs.surface;
    GkHostBuffer* hbp = hb.buffer;
    EXPECT_EQ(other->destroyHost2DSurface(hsp), GK_INVALID_OBJECT);
    EXPECT_EQ(other->destroyHostBuffer(hbp), GK_INVALID_OBJECT);
    EXPECT_EQ(device->destroyHost2DSurface(hsp), GK_SUCCESS);
    EXPECT_EQ(device->destroyHostBuffer(hbp), GK_SUCCESS);
    EXPECT_EQ(hsp, nullptr);
    EXPECT_EQ(hbp, nullptr);
}

// Runtime-owned surfaces start zeroed and keep what kernels write; host
// surfaces are read and written in place.
TEST_F(SurfaceTest, DeviceSurfacesRoundTripThroughKernels)
{
    HostSurface src = hostSurface(300, 20, GK_SURFACE_FORMAT_R16_UINT);
    HostSurface dst = hostSurface(300, 20, GK_SURFACE_FORMAT_R16_UINT);
    for (uint32_t y = 0; y < 20; ++y) {
        for (uint32_t x = 0; x < 300; ++x) {
            // The largest code is 19 * 1000 + 299 = 19299, which fits 16 bits, and no two samples
            // share a code, so a misplaced block cannot go unnoticed. The target starts at 0xFFFF
            // so that the zeros checked below must have been written by the copy.
            reinterpret_cast<uint16_t*>(src.row(y))[x] = uint16_t(y * 1000 + x);
            reinterpret_cast<uint16_t*>(dst.row(y))[x] = 0xFFFF;
        }
    }
    GkSurface2D* middle = nullptr;
    ASSERT_EQ(device->create2DSurface(300, 20, GK_SURFACE_FORMAT_R16_UINT, middle), GK_SUCCESS);
    SurfaceIndex* mi = nullptr;
    ASSERT_EQ(middle->getIndex(mi), GK_SUCCESS);
    GkKernel* copy = kernel("test_copy");
    uint32_t bw = 32, bh = 8;
    ASSERT_EQ(copy->setArg(2, 4, &bw), GK_SUCCESS);
    ASSERT_EQ(copy->setArg(3, 4, &bh), GK_SUCCESS);
    // Ten by three blocks of 32 x 8 span 320 x 24, enough for the 300 x 20 samples; the last
    // column and row of blocks reach past the edge.
    GkThreadSpace* ts = threadSpace(10, 3);
    // A fresh device surface copies out as zeros.
    ASSERT_EQ(copy->setArg(0, 16, mi), GK_SUCCESS);
    ASSERT_EQ(copy->setArg(1, 16, dst.index), GK_SUCCESS);
    ASSERT_EQ(run(copy, ts), GK_SUCCESS);
    // The far corner is written by the last block, so it also shows that the thread space reached
    // the end.
    EXPECT_EQ(reinterpret_cast<uint16_t*>(dst.row(19))[299], 0);
    // Only the two surfaces change between runs; the block size in arguments 2 and 3 stays set on
    // the kernel.
    ASSERT_EQ(copy->setArg(0, 16, src.index), GK_SUCCESS);
    ASSERT_EQ(copy->setArg(1, 16, mi), GK_SUCCESS);
    ASSERT_EQ(run(copy, ts), GK_SUCCESS);
    // Reading the middle surface back in a separate launch shows that its contents outlast the
    // task that wrote them.
    ASSERT_EQ(copy->setArg(0, 16, mi), GK_SUCCESS);
    ASSERT_EQ(copy->setArg(1, 16, dst.index), GK_SUCCESS);
    ASSERT_EQ(run(copy, ts), GK_SUCCESS);
    for (uint32_t y = 0; y < 20; ++y) {
        for (uint32_t x = 0; x < 300; ++x) {
            ASSERT_EQ(reinterpret_cast<uint16_t*>(dst.row(y))[x], uint16_t(y * 1000 + x));
        }
    }
}


// A new surface's memory is resident once it is created (faulted in by the
// workers then), so that its first kernels take no page faults.
TEST_F(SurfaceTest, NewSurfacesAreResidentAtCreation)
{
    const size_t before = residentBytes();
    GkSurface2D* s = nullptr;
    ASSERT_EQ(device->create2DSurface(4096, 3072, GK_SURFACE_FORMAT_R16_UINT, s), GK_SUCCESS);  // 24 MiB
    // Taken before any kernel has touched the surface, so the growth can only come from its
    // creation.
    const size_t after = residentBytes();
    ASSERT_EQ(device->destroy2DSurface(s), GK_SUCCESS);
    // The surface holds 4096 * 2 * 3072 bytes, 24 MiB; asking for 20 leaves room for other pages
    // released meanwhile.
    EXPECT_GE(after, before + (20u << 20));
}

// A destroyed surface's memory goes back to the system at once (a heap would
// keep a freed 16 MiB block once a larger one came and went), and a surface
// made in its place starts zeroed again.
TEST_F(SurfaceTest, DestroyedSurfacesGiveTheirMemoryBackAndNewOnesStartZeroed)
{
    // This 24 MiB surface is the larger block that comes and goes before the 16 MiB ones below.
    GkSurface2D* larger = nullptr;
    ASSERT_EQ(device->create2DSurface(4096, 3072, GK_SURFACE_FORMAT_R16_UINT, larger), GK_SUCCESS);
    ASSERT_EQ(device->destroy2DSurface(larger), GK_SUCCESS);

    GkKernel* fill = kernel("test_fill");
    GkKernel* copy = kernel("test_copy");
    HostSurface out = hostSurface(300, 20, GK_SURFACE_FORMAT_R16_UINT);
    uint32_t zero = 0;
    ASSERT_EQ(fill->setArg(0, 16, out.index), GK_SUCCESS);
    ASSERT_EQ(fill->setArg(1, sizeof zero, &zero), GK_SUCCESS);
    ASSERT_EQ(run(fill, threadSpace(4096, 2048)), GK_SUCCESS);  // the worker pool is up
    // Read after a first launch, so that memory the runtime takes once for running kernels is not
    // counted against the surfaces.
    const size_t before = residentBytes();
    // The second round matters most: its surface may land where the first one, filled with 0xBEEF,
    // used to be.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        GkSurface2D* s = nullptr;
        ASSERT_EQ(device->create2DSurface(4096, 2048, GK_SURFACE_FORMAT_R16_UINT, s), GK_SUCCESS);
        SurfaceIndex* si = nullptr;
        ASSERT_EQ(s->getIndex(si), GK_SUCCESS);
        uint32_t bw = 32, bh = 8;
        ASSERT_EQ(copy->setArg(0, 16, si), GK_SUCCESS);
        ASSERT_EQ(copy->setArg(1, 16, out.index), GK_SUCCESS);
        ASSERT_EQ(copy->setArg(2, 4, &bw), GK_SUCCESS);
        ASSERT_EQ(copy->setArg(3, 4, &bh), GK_SUCCESS);
        ASSERT_EQ(run(copy, threadSpace(10, 3)), GK_SUCCESS);
        // In the second round the output still holds 0xBEEF from the first, so a zero here must
        // have come from the new surface.
        EXPECT_EQ(reinterpret_cast<uint16_t*>(out.row(19))[299], 0);

        uint32_t value = 0xBEEF;
        ASSERT_EQ(fill->setArg(0, 16, si), GK_SUCCESS);
        ASSERT_EQ(fill->setArg(1, sizeof value, &value), GK_SUCCESS);
        ASSERT_EQ(run(fill, threadSpace(4096, 2048)), GK_SUCCESS);
        // The copy's arguments still name this surface and the output, so it runs again without
        // being set up.
        ASSERT_EQ(run(copy, threadSpace(10, 3)), GK_SUCCESS);
        EXPECT_EQ(reinterpret_cast<uint16_t*>(out.row(19))[299], 0xBEEF);
        ASSERT_EQ(device->destroy2DSurface(s), GK_SUCCESS);
        if (STRELL_RESIDENT_SET_IS_OURS) {
            // The baseline is from before both rounds. One 16 MiB surface kept back would already
            // exceed the 4 MiB allowance.
            EXPECT_LT(residentBytes(), before + (4u << 20));
        }
    }
}

}  // namespace
}  // namespace gkrt_test
