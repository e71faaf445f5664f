#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "fake_os.h"
#include "gk_test_support.h"
#include "platform/gk_instance.h"
#include "platform/halide_buffer.h"

namespace {

using Halide::Buffer;

// Buffers over the process-wide instance's fake device, which reports the
// layout a test sets (pitch 0: the buffer computes its own).
class HalideBufferTest : public ::testing::Test {
protected:
    // Getting the instance comes first so that any calls made while it is created are gone from
    // the log when the test starts. Without the layout reset, a pitch of 512 set by one test would
    // carry over into the sizes the next one expects.
    void SetUp() override {
        GkInstance::get(0);
        device().layoutPitch = 0;
        device().layoutSize = 0;
        device().calls.clear();
    }
    static fake::Device& device() { return processDevice(); }

    // Sets the visible and the allocated dimensions alike, with one element per pixel. The height
    // picks the storage: 1 gives a linear buffer, more gives a 2D surface.
    template <typename T>
    static Buffer<T> sized(int width, int height, bool hostVisible = true) {
        Buffer<T> b("b");
        b.width = b.allocWidth = width;
        b.height = b.allocHeight = height;
        b.step = 1;
        b.allocate(nullptr, hostVisible);
        return b;
    }
};

TEST_F(HalideBufferTest, ConstructorsSetTheDocumentedFields) {
    Buffer<unsigned char> empty;
    EXPECT_EQ(empty.name, "");
    EXPECT_EQ(empty.format, 65);
    EXPECT_EQ(empty.width, 0);
    EXPECT_EQ(empty.pitch, 0);
    EXPECT_EQ(empty.byteSize, 0u);
    EXPECT_FALSE(empty.memory);
    EXPECT_EQ(empty.hostBytes(), nullptr);

    // A buffer that only has a name keeps step 0 and owns no storage; the constructor taking a
    // width and a height sets step 1 and allocates at once.
    Buffer<short> named("blendMap");
    EXPECT_EQ(named.name, "blendMap");
    EXPECT_EQ(named.step, 0);
    EXPECT_FALSE(named.memory);

    Buffer<float> image(3, 2);
    EXPECT_EQ(image.width, 3);
    EXPECT_EQ(image.allocHeight, 2);
    EXPECT_EQ(image.step, 1);
    EXPECT_FALSE(image.dense);
    EXPECT_EQ(image.format, 41);
    // A row of 3 floats is 12 bytes, rounded up to 64.
    EXPECT_EQ(image.pitch, 64);
    ASSERT_TRUE(image.memory);
    EXPECT_NE(image.hostBytes(), nullptr);
    EXPECT_TRUE(image.memory->ownsHost);
    EXPECT_NE(image.memory->hostSurface, nullptr);
}

TEST_F(HalideBufferTest, SizesOfTwoDimensionalAndLinearStorage) {
    {
        Buffer<unsigned short> b = sized<unsigned short>(4000, 3000);
        EXPECT_EQ(b.format, 57);
        // 4000 elements of 2 bytes make 8000, already a multiple of 64. Times 3000 rows that is
        // 24,000,000 bytes, which round up to 5860 pages of 4096, or 24,002,560.
        EXPECT_EQ(b.pitch, 8000);
        EXPECT_EQ(b.byteSize, 24'002'560u);
        EXPECT_TRUE(device().called("query2DSurfaceLayout 4000x3000 f57"));
        EXPECT_TRUE(device().called("createHost2DSurface 4000x3000 f57 aligned"));
    }
    {
        Buffer<float> b("linear");
        // Height 1 selects linear storage: 129 floats take 516 bytes, rounded up to one 4096-byte
        // page.
        b.width = b.allocWidth = 129;
        b.height = b.allocHeight = 1;
        b.allocate(nullptr, true);
        EXPECT_EQ(b.byteSize, 4096u);
        EXPECT_EQ(b.pitch, 0);   // linear storage keeps its pitch
        EXPECT_EQ(b.format, 0);  // ... and its format
        EXPECT_NE(b.memory->hostBuffer, nullptr);
        EXPECT_TRUE(device().called("createHostBuffer 4096 aligned"));
    }
    {
        Buffer<unsigned char> b = sized<unsigned char>(100, 2);
        EXPECT_EQ(b.pitch, 128);
        EXPECT_EQ(b.byteSize, 4096u);
    }
    {
        // The runtime's own pitch and size are taken, the size rounded up to 4096.
        device().layoutPitch = 512;
        device().layoutSize = 5000;
        // A row of 400 bytes would get a pitch of 448 from the buffer's own rounding, so 512 can
        // only come from the device.
        Buffer<int> b = sized<int>(100, 9);
        EXPECT_EQ(b.format, 41);
        EXPECT_EQ(b.pitch, 512);
        EXPECT_EQ(b.byteSize, 8192u);
    }
}

// Deriving from the fixture gives every element type the same device reset before its run.
template <typename T>
class BufferFormat : public HalideBufferTest {};
using ElementTypes = ::testing::Types<unsigned char, short, unsigned short, int, unsigned int, float>;
TYPED_TEST_SUITE(BufferFormat, ElementTypes);

TYPED_TEST(BufferFormat, FormatAndPitchFollowTheElementSize) {
    // The fixture is a dependent base inside a typed test, so sized has to be named through its
    // class.
    Buffer<TypeParam> b = HalideBufferTest::sized<TypeParam>(33, 4);
    const int32_t expected = sizeof(TypeParam) == 1 ? 65 : sizeof(TypeParam) == 2 ? 57 : 41;
    EXPECT_EQ(b.format, expected);
    // 33 elements take 33, 66 or 132 bytes, which round up to pitches of 64, 128 or 192.
    EXPECT_EQ(b.pitch, int32_t((33 * sizeof(TypeParam) + 63) / 64 * 64));
    // Writes the last element of the last row through at, then reads it back from an address
    // worked out by hand, so both must agree on pitch and element size.
    b.at(32, 3) = TypeParam(7);
    EXPECT_EQ(*reinterpret_cast<TypeParam*>(b.hostBytes() + 3 * b.pitch + 32 * sizeof(TypeParam)), TypeParam(7));
}

TEST_F(HalideBufferTest, GpuOnlyStorageHasNoHostMemory) {
    Buffer<float> surface = sized<float>(16, 16, false);
    EXPECT_NE(surface.memory->surface, nullptr);
    EXPECT_EQ(surface.hostBytes(), nullptr);
    EXPECT_FALSE(surface.memory->ownsHost);
    Buffer<float> linear = sized<float>(16, 1, false);
    EXPECT_NE(linear.memory->buffer, nullptr);
    EXPECT_FALSE(linear.memory->ownsHost);
    EXPECT_NE(linear.surfaceIndex(), nullptr);
}

TEST_F(HalideBufferTest, CopiesShareStorageAndTheLastOwnerDestroysIt) {
    Buffer<float> a = sized<float>(8, 8);
    Buffer<float> b = sized<float>(8, 8);
    // Kept only to compare addresses; the storage behind it is gone after the assignment below.
    auto* oldStorage = b.memory.get();
    device().calls.clear();
    b = a;  // b's old storage had no other owner
    EXPECT_EQ(device().calls, std::vector<std::string>{"destroyHost2DSurface"});
    EXPECT_EQ(a.memory.use_count(), 2);
    EXPECT_NE(b.memory.get(), oldStorage);
    b.at(1, 1) = 5.0f;
    EXPECT_EQ(a.at(1, 1), 5.0f);

    // A reallocation gives new storage; a copy made before keeps the old.
    Buffer<float> before = a;
    // Only a moves to new storage. The earlier copy holds its own reference, so the value written
    // at (1, 1) stays readable through it.
    a.allocate(nullptr, true);
    EXPECT_NE(a.memory, before.memory);
    EXPECT_EQ(before.at(1, 1), 5.0f);

    device().calls.clear();
    {
        Buffer<float> gpu = sized<float>(8, 1, false);
        // Drops the creation calls, so the log compared after the scope holds only what the
        // destructor did.
        device().calls.clear();
    }
    EXPECT_EQ(device().calls, std::vector<std::string>{"destroyBuffer"});
}

TEST_F(HalideBufferTest, ElementAddressesOfDenseAndInterleavedBuffers) {
    Buffer<short> b("x");
    b.height = 4;
    b.pitch = 128;
    b.step = 3;
    // Interleaved channels sit side by side: row 2 starts at 256 and element 5 of step 3 adds 30,
    // giving 286; channel 1 lies one short further, at 288.
    EXPECT_EQ(b.byteOffset(5, 2), 2 * 128 + 5 * 3 * 2);
    EXPECT_EQ(b.byteOffset(5, 2, 1), 2 * 128 + (5 * 3 + 1) * 2);
    b.dense = true;
    EXPECT_EQ(b.byteOffset(5, 2), 2 * 128 + 5 * 2);
    // Dense channels are whole planes of height rows. Channel 1 starts 4 rows down, so row 2 is
    // the sixth row on: 768 + 10 = 778.
    EXPECT_EQ(b.byteOffset(5, 2, 1), (4 + 2) * 128 + 5 * 2);
    // Offsets beyond 2 GiB do not wrap.
    Buffer<float> big("big");
    big.height = 40000;
    big.pitch = 65536;
    big.step = 1;
    // The product is 2,621,374,464, above the largest signed 32-bit value, 2,147,483,647.
    EXPECT_EQ(big.byteOffset(0, 39999), ptrdiff_t(39999) * 65536);
}

TEST_F(HalideBufferTest, StorageThatCannotBeDescribedIsAClearFailure) {
    Buffer<float> huge("huge");
    huge.width = huge.allocWidth = 70000;
    huge.height = huge.allocHeight = 70000;  // 19.6 GB: beyond the runtime's 32-bit sizes
    EXPECT_THROW(huge.allocate(nullptr, true), std::invalid_argument);
    EXPECT_FALSE(huge.memory);
    Buffer<float> wide("wide");
    // 2^30 floats are exactly 2^32 bytes, one more than 32 bits can hold; a wrapped size would be
    // 0.
    wide.width = wide.allocWidth = 1 << 30;
    wide.height = wide.allocHeight = 1;
    EXPECT_THROW(wide.allocate(nullptr, true), std::invalid_argument);
    Buffer<unsigned char> negative("negative");
    negative.width = negative.allocWidth = -4;
    negative.height = negative.allocHeight = 2;
    EXPECT_THROW(negative.allocate(nullptr, true), std::invalid_argument);
    // As an unsigned number -4 is 4294967292. The width must be refused before it reaches the
    // device in that form.
    EXPECT_FALSE(device().called("createHost2DSurface 4294967292x2 f65 aligned"));
}

TEST_F(HalideBufferTest, HostMemoryThatCannotBeHadThrowsBadAlloc) {
    // Being constructed installs this fake in place of the current OS services until the test
    // ends, so each aligned allocation in between fails.
    struct NoMemory : fake::FakeOs {
        void* alignedAlloc(size_t, size_t) override { return nullptr; }
    } os;
    device().calls.clear();
    Buffer<float> b("b");
    b.width = b.allocWidth = 16;
    b.height = b.allocHeight = 16;
    EXPECT_THROW(b.allocate(nullptr, true), std::bad_alloc);
    EXPECT_FALSE(b.memory);
    // The failed attempt leaves no half-set sizes behind, and the same buffer can be allocated
    // again below.
    EXPECT_EQ(b.pitch, 0);
    EXPECT_EQ(b.byteSize, 0u);
    EXPECT_FALSE(device().called("createHost2DSurface 16x16 f41 aligned"));
    b.allocate(nullptr, false);  // GPU-only storage needs no host memory
    EXPECT_NE(b.memory->surface, nullptr);
}

TEST_F(HalideBufferTest, ARuntimeFailureDuringAllocationIsFatal) {
    device().failures["createHost2DSurface"] = -3;
    EXPECT_EXIT(sized<float>(4, 4), ::testing::ExitedWithCode(256 - 3),
                "GK-ERROR: code -3,  GK_OUT_OF_MEMORY gk_instance.cpp");
    device().failures.clear();
    fake::gIndexStatus = -15;
    EXPECT_EXIT(sized<float>(4, 4), ::testing::ExitedWithCode(256 - 15),
                "GK-ERROR: code -15,  GK_INVALID_SURFACE_INDEX halide_buffer.cpp [0-9]+\n");
    fake::gIndexStatus = 0;
}

}  // namespace
