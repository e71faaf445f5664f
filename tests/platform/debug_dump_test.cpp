/*
 * Checks the image dump writers byte by byte: small buffers with known samples are written to
 * temporary files, read back raw or through libpng, and compared with hand-worked values. The
 * fixture resets the shared device layout fields, hands out file names and removes those files
 * afterwards. Float samples reach PNG, PGM and PPM as 16-bit integers, so the conversion is tested
 * by itself and then relied on by the format tests. Failures end the process, which is why they
 * run as death tests that match the exit code and the text on stderr.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "gk_test_support.h"
#include "platform/debug_dump.h"
#include "platform/gk_instance.h"

namespace {

using ::testing::ExitedWithCode;

// A file that cannot be opened gives an empty vector, so a missing dump shows up as a wrong size
// in the caller's check.
std::vector<unsigned char> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Rows hold the bytes as PNG stores them, so a 16-bit sample is two entries, high byte first. If
// the file could not be opened everything stays zero and rows is empty; callers assert the row
// count before indexing.
struct Png {
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colorType = 0;
    std::vector<std::vector<unsigned char>> rows;
};

// Reads a PNG back with libpng, without transformations.
Png readPng(const std::string& path) {
    Png out;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return out;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.bitDepth = png_get_bit_depth(png, info);
    out.colorType = png_get_color_type(png, info);
    png_bytepp rows = png_get_rows(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    // The row pointers belong to the libpng structures and die with png_destroy_read_struct, so
    // the bytes are copied out first.
    for (uint32_t y = 0; y < out.height; ++y) out.rows.emplace_back(rows[y], rows[y] + rowBytes);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return out;
}

class DumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        GkInstance::get(0);
        // These fields are shared across tests; setting both to 0 keeps a layout chosen by an
        // earlier test from carrying over.
        processDevice().layoutPitch = 0;
        processDevice().layoutSize = 0;
    }
    // A file of this test's, removed after it. Named in the test's own
    // process: a death test's child has a pid of its own, and its files are
    // not counted in the parent.
    std::string path(const std::string& leaf) {
        std::string p = ::testing::TempDir() + "strell_dump_" + std::to_string(::getpid()) + "_" + leaf;
        // Recorded before anything is written, so the name is cleaned up even when the test stops
        // early.
        created_.push_back(p);
        return p;
    }
    void TearDown() override {
        for (const std::string& p : created_) std::remove(p.c_str());
    }
    // A float buffer of channels interleaved channels per pixel.
    static Halide::Buffer<float> floats(int width, int height, int channels) {
        Halide::Buffer<float> b("f");
        b.width = width;
        // The allocation is counted in floats but width in pixels: 2 pixels of 3 channels need 6
        // floats a row, with step 3 from one pixel to the next.
        b.allocWidth = width * channels;
        b.height = b.allocHeight = height;
        b.step = channels;
        b.allocate(nullptr, true);
        std::memset(b.hostBytes(), 0, b.byteSize);  // new host memory is not cleared
        return b;
    }
    // Every name path() handed out, written or not; removing a file that never appeared just
    // fails, and the result is ignored.
    std::vector<std::string> created_;
};

TEST_F(DumpTest, BinFilesHoldTheHeaderAndOnlyEachRowsSamples) {
    Halide::Buffer<float> f(3, 2);
    // The pitch is in bytes. A row uses 3 x 4 = 12 of its 64, so a writer that copied whole rows
    // would produce 128 bytes of samples instead of 24.
    ASSERT_EQ(f.pitch, 64);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) f.at(x, y) = float(10 * y + x);
    f.at(3, 0) = -1.0f;  // padding beyond the row: not written
    const std::string floatFile = path("f.bin");
    writeBin(f, floatFile);
    std::vector<unsigned char> bytes = fileBytes(floatFile);
    ASSERT_EQ(bytes.size(), 12u + 24u);
    int32_t header[3];
    std::memcpy(header, bytes.data(), 12);
    // Height comes before width; the 3 x 2 buffer makes a swap visible.
    EXPECT_EQ(header[0], 2);
    EXPECT_EQ(header[1], 3);
    EXPECT_EQ(header[2], 1);
    float samples[6];
    std::memcpy(samples, bytes.data() + 12, 24);
    EXPECT_EQ(std::vector<float>(samples, samples + 6), (std::vector<float>{0, 1, 2, 10, 11, 12}));

    Halide::Buffer<short> s("s");
    s.width = s.allocWidth = 2;
    s.height = s.allocHeight = 2;
    s.step = 1;
    s.allocate(nullptr, true);
    s.at(0, 0) = -2;
    s.at(1, 0) = 3;
    s.at(0, 1) = 0x1234;
    s.at(1, 1) = 5;
    const std::string shortFile = path("s.bin");
    writeBin(s, shortFile);
    bytes = fileBytes(shortFile);
    ASSERT_EQ(bytes.size(), 12u + 8u);
    // Samples are stored low byte first: -2 is 0xFFFE and becomes FE FF, 0x1234 becomes 34 12.
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 12, bytes.end()),
              (std::vector<unsigned char>{0xFE, 0xFF, 3, 0, 0x34, 0x12, 5, 0}));
}

TEST_F(DumpTest, ToFloatBufferScalesSignedSamplesAndClamps) {
    Halide::Buffer<short> s("s");
    s.width = s.allocWidth = 4;
    s.height = s.allocHeight = 2;
    s.step = 1;
    s.allocate(nullptr, true);
    const unsigned short raw[4] = {32767, 16384, 0, 40000};
    // Only row 1 is filled and checked, so a conversion that ignored the row offset would be
    // caught.
    for (int x = 0; x < 4; ++x) s.at(x, 1) = short(raw[x]);
    Halide::Buffer<float> f = toFloatBuffer(s, 15, 1.0f);
    EXPECT_EQ(f.width, 4);
    EXPECT_EQ(f.height, 2);
    EXPECT_NE(f.hostBytes(), nullptr);
    EXPECT_EQ(f.at(0, 1), 1.0f);
    // The divisor is 32767, not 32768: 16384 / 32767 is about 0.500015, within the tolerance,
    // while an exact 0.5 would fall outside it.
    EXPECT_NEAR(f.at(1, 1), 0.50002f, 1e-5f);
    EXPECT_EQ(f.at(2, 1), 0.0f);
    EXPECT_EQ(f.at(3, 1), 0.0f);  // 40000 reads as negative
    // 2 x 16384 / 32767 is about 1.00003, just enough to need the upper clamp.
    Halide::Buffer<float> doubled = toFloatBuffer(s, 15, 2.0f);
    EXPECT_EQ(doubled.at(1, 1), 1.0f);  // clamped
}

TEST_F(DumpTest, Sample16TruncatesAndKeepsTheLow16Bits) {
    // The product with 65535 is cut toward zero, then masked: 0.5 gives 32767.5 -> 32767, -0.5
    // gives -32767 -> 0x8001, and 1.5 gives 98302 - 65536 = 32766. The huge finite value must give
    // 0xFFFF but infinity 0, so a single rule for everything out of range would fail one of them.
    const std::pair<float, uint16_t> cases[] = {
        {1.0f, 65535}, {0.5f, 32767}, {0.0f, 0}, {-0.5f, 0x8001}, {1.5f, 32766},
        {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), 0}, {1e30f, 0xFFFF},
    };
    for (const auto& [value, sample] : cases) EXPECT_EQ(sample16(value), sample) << value;
}

TEST_F(DumpTest, PngOfAOneChannelBufferWithAWidePitch) {
    Halide::Buffer<float> f(3, 2);
    ASSERT_GT(f.pitch, 3 * 4);
    f.at(0, 0) = 1.0f;
    f.at(1, 0) = 0.5f;
    f.at(2, 0) = 0.0f;
    f.at(0, 1) = 0.25f;
    // This float directly follows the third sample. A writer that took rows as tightly packed
    // would start row 1 with it, giving 0xBF (0.75 x 65535 = 49151 = 0xBFFF) where 0x3F is
    // expected.
    f.at(3, 0) = 0.75f;  // beyond the row
    const std::string file = path("grey.PNG");  // the extension in any case
    EXPECT_TRUE(save(f, file));
    Png png = readPng(file);
    EXPECT_EQ(png.width, 3u);
    EXPECT_EQ(png.height, 2u);
    EXPECT_EQ(png.bitDepth, 16);
    EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_GRAY);
    ASSERT_EQ(png.rows.size(), 2u);
    EXPECT_EQ(png.rows[0], (std::vector<unsigned char>{0xFF, 0xFF, 0x7F, 0xFF, 0, 0}));
    EXPECT_EQ(png.rows[1][0], 0x3F);  // 0.25 x 65535 = 16383.75 -> 16383
    EXPECT_EQ(png.rows[1][1], 0xFF);
}

TEST_F(DumpTest, PngColourTypeFollowsTheChannelCount) {
    const int types[4] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                          PNG_COLOR_TYPE_RGB_ALPHA};
    for (int channels = 1; channels <= 4; ++channels) {
        Halide::Buffer<float> f = floats(2, 2, channels);
        // Only the last pixel is set, with a different value per channel, so swapped channels or a
        // wrong pixel step change the bytes compared below.
        for (int c = 0; c < channels; ++c) f.at(1, 1, c) = 0.1f * float(c + 1);
        const std::string file = path("c" + std::to_string(channels) + ".png");
        save_png(f, file);
        Png png = readPng(file);
        EXPECT_EQ(png.colorType, types[channels - 1]);
        ASSERT_EQ(png.rows.size(), 2u);
        ASSERT_EQ(png.rows[1].size(), size_t(2 * channels * 2));
        for (int c = 0; c < channels; ++c) {
            uint16_t expected = sample16(0.1f * float(c + 1));
            // The second pixel starts after 2 x channels bytes: with 3 channels, its channel 1 is
            // at bytes 8 and 9. The expected value comes from sample16 itself, so this loop checks
            // placement and byte order, not the conversion.
            EXPECT_EQ(png.rows[1][size_t(2 * channels + 2 * c)], expected >> 8);
            EXPECT_EQ(png.rows[1][size_t(2 * channels + 2 * c + 1)], expected & 0xFF);
        }
    }
}

TEST_F(DumpTest, SaveScaledWritesTheNormalisedFrame) {
    Halide::Buffer<short> s("frame");
    s.width = s.allocWidth = 2;
    s.height = s.allocHeight = 2;
    s.step = 1;
    s.allocate(nullptr, true);
    s.at(0, 0) = 32767;
    // Without the clamp at 0 this would scale to about -10 and wrap to 0xFFF6, nearly white
    // instead of black.
    s.at(1, 0) = -5;
    const std::string file = path("frame.png");
    saveScaled(s, 15, 1.0f, file);
    Png png = readPng(file);
    ASSERT_EQ(png.rows.size(), 2u);
    EXPECT_EQ(png.rows[0], (std::vector<unsigned char>{0xFF, 0xFF, 0, 0}));
}

TEST_F(DumpTest, PgmAndPpmWriteBigEndianSamplesAfterTheirHeader) {
    Halide::Buffer<float> rgb = floats(2, 1, 3);
    rgb.at(0, 0, 0) = 1.0f;
    // The last of the six samples, so it lands in the final two bytes of the PPM; the PGM of
    // channel 2 below picks out the same value as its second pixel.
    rgb.at(1, 0, 2) = 0.5f;
    const std::string ppm = path("x.ppm");
    save(rgb, ppm);
    std::vector<unsigned char> bytes = fileBytes(ppm);
    const std::string header = "P6\n2 1\n65535\n";
    ASSERT_EQ(bytes.size(), header.size() + 12);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + long(header.size())), header);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + long(header.size()), bytes.end()),
              (std::vector<unsigned char>{0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF}));

    const std::string pgm = path("x.pgm");
    save_pgm(rgb, pgm, 2);
    bytes = fileBytes(pgm);
    const std::string pgmHeader = "P5\n2 1\n65535\n";
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + long(pgmHeader.size()), bytes.end()),
              (std::vector<unsigned char>{0, 0, 0x7F, 0xFF}));
}

TEST_F(DumpTest, EveryWriterFailureEndsTheProcessWithItsMessage) {
    Halide::Buffer<float> grey(2, 2);
    Halide::Buffer<float> five = floats(1, 2, 5);
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
    };
    // Each path() runs once, while this table is built, so the fixture knows the names before any
    // call exits. The patterns are anchored at both ends: anything else printed to stderr fails
    // the case. Channels count from 0, which makes channel 1 already out of range for the grey
    // buffer.
    const std::vector<Case> cases = {
        {"jpeg", [&, file = path("x.jpeg")] { save(grey, file); }, "^jpg not supported in this build\n$"},
        {"jpg", [&, file = path("x.JPG")] { save(grey, file); }, "^jpg not supported in this build\n$"},
        {"tif", [&, file = path("x.tif")] { save(grey, file); },
         "^\\[save\\] unsupported file extension \\(png\\|jpg\\|pgm\\|ppm supported\\)$"},
        {"channels", [&, file = path("five.png")] { save_png(five, file); },
         "^Can't write PNG files that have other than 1, 2, 3, or 4 channels\n$"},
        {"open", [&] { save_png(grey, "/nonexistent_dir_for_strell/x.png"); },
         "^\\[write_png_file\\] File /nonexistent_dir_for_strell/x.png could not be opened for writing\n$"},
        {"ppm channels", [&, file = path("g.ppm")] { save_ppm(grey, file); },
         "^save_ppm\\(\\) requires a 3-channel image.\n$"},
        {"pgm channel", [&, file = path("g.pgm")] { save_pgm(grey, file, 1); },
         "^Selected channel 1 not available in image\n$"},
        {"pgm open", [&] { save_pgm(grey, "/nonexistent_dir_for_strell/x.pgm"); },
         "^File /nonexistent_dir_for_strell/x.pgm could not be opened for writing\n$"},
    };
    // EXPECT_EXIT runs the call in a child process, so the loop goes on after each exit. An exit
    // status keeps 8 bits, so -1 would also appear as 255.
    for (const Case& c : cases) EXPECT_EXIT(c.call(), ExitedWithCode(255), c.message) << c.what;
}

TEST_F(DumpTest, LibpngErrorsPrintLibpngsTextThenTheStagesMessage) {
    // A width of 0 is refused by libpng when the header is written.
    Halide::Buffer<float> empty(2, 2);
    // Changed only after construction, so the buffer keeps its 2 x 2 storage and just the size
    // given to libpng is invalid.
    empty.width = 0;
    const std::string file = path("zero.png");
    // No anchor at the start, since libpng may print warnings before its error; the stage's
    // message must still come last.
    EXPECT_EXIT(save_png(empty, file), ExitedWithCode(255),
                "libpng error: .*\n\\[write_png_file\\] Error during writing header\n$");
}

TEST(CheckFail, ReturnsTrueOrEndsTheProcessWithABoundedMessage) {
    EXPECT_TRUE(checkFail(true, "never %s", "shown"));
    EXPECT_EXIT(checkFail(false, "value %d of %s\n", 7, "x"), ExitedWithCode(255), "^value 7 of x\n$");
    const std::string longText(3000, 'a');
    // Anchored on both sides, so exactly 1023 of the 3000 characters must be printed: 1024 with a
    // terminating zero.
    EXPECT_EXIT(checkFail(false, "%s", longText.c_str()), ExitedWithCode(255), "^a{1023}$");
}

TEST(EndsWithIgnoreCase, ComparesTheEndWithoutCase) {
    EXPECT_TRUE(endsWithIgnoreCase("blendMap.PNG", ".png"));
    EXPECT_TRUE(endsWithIgnoreCase(".png", ".PNG"));
    EXPECT_FALSE(endsWithIgnoreCase("png", ".png"));  // shorter than the suffix
    // A match in the middle does not count; only the last four characters, here ".bin", are
    // compared.
    EXPECT_FALSE(endsWithIgnoreCase("x.png.bin", ".png"));
    EXPECT_TRUE(endsWithIgnoreCase("anything", ""));
}

}  // namespace
