/*
 * Writes image buffers to disk, either as raw binary with a short header or as 16-bit PNG, PGM or
 * PPM chosen by the file extension. Pixels are read through a checked host pointer and a
 * per-sample copy; the image formats then turn floats into big-endian 16-bit samples before
 * writing. Buffers of shorts are first scaled and clamped to floats from 0 to 1. A buffer without
 * host memory throws, while failures in the image writers print a message and end the process.
 */
#include "platform/debug_dump.h"

#include <png.h>

#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace {

// Checked once per buffer, so the sample loops can read without testing for null; writer names the
// calling function in the message.
template <typename T>
const unsigned char* hostMemoryOf(const Halide::Buffer<T>& buffer, const char* writer) {
    const unsigned char* host = buffer.hostBytes();
    if (host == nullptr)
        throw std::invalid_argument(std::string(writer) + ": buffer '" + buffer.name + "' has no host memory");
    return host;
}

// Copying the bytes avoids any alignment or aliasing assumption about the byte pointer. The
// coordinates are not checked here, so callers must stay within the buffer.
template <typename T>
T sampleAt(const unsigned char* host, const Halide::Buffer<T>& buffer, int x, int y, int c) {
    T value;
    std::memcpy(&value, host + buffer.byteOffset(x, y, c), sizeof value);
    return value;
}

template <typename T>
void writeBinOf(const Halide::Buffer<T>& buffer, const std::string& fileName) {
    // Fetched before the file is opened, so a buffer without host memory throws and leaves an
    // existing file untouched.
    const unsigned char* host = hostMemoryOf(buffer, "writeBin");
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    // Height comes before width. A short buffer 4 wide and 2 high gives the header 2, 4, 1 and
    // then 8 samples: 12 + 16 = 28 bytes, all in the machine's own byte order.
    const int32_t header[3] = {buffer.height, buffer.width, 1};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    for (int y = 0; y < buffer.height; ++y) {
        for (int x = 0; x < buffer.width; ++x) {
            // Only channel 0 is written, sample by sample, so the file is tightly packed whatever
            // the buffer's memory layout.
            T value = sampleAt(host, buffer, x, y, 0);
            out.write(reinterpret_cast<const char*>(&value), sizeof value);
        }
    }
}

// Big-endian 16-bit samples of the given channels of every pixel, row by row.
std::vector<unsigned char> bigEndianSamples(const Halide::Buffer<float>& buffer, int firstChannel, int channels) {
    const unsigned char* host = hostMemoryOf(buffer, "save");
    std::vector<unsigned char> bytes(size_t(buffer.width) * size_t(buffer.height) * size_t(channels) * 2);
    size_t at = 0;
    for (int y = 0; y < buffer.height; ++y) {
        for (int x = 0; x < buffer.width; ++x) {
            for (int c = firstChannel; c < firstChannel + channels; ++c) {
                uint16_t s = sample16(sampleAt(host, buffer, x, y, c));
                // PNG and 16-bit Netpbm both want the high byte first: 0x1234 is stored as 0x12,
                // 0x34.
                bytes[at++] = static_cast<unsigned char>(s >> 8);
                bytes[at++] = static_cast<unsigned char>(s & 0xFF);
            }
        }
    }
    return bytes;
}

bool writeNetpbm(const Halide::Buffer<float>& buffer, const std::string& fileName, const char* magic,
                 int firstChannel, int channels, const char* writeFailure) {
    std::FILE* file = std::fopen(fileName.c_str(), "wb");
    checkFail(file != nullptr, "File %s could not be opened for writing\n", fileName.c_str());
    std::vector<unsigned char> samples = bigEndianSamples(buffer, firstChannel, channels);
    // A maximum value above 255 tells readers that each sample takes two bytes, matching
    // bigEndianSamples.
    std::fprintf(file, "%s\n%d %d\n65535\n", magic, buffer.width, buffer.height);
    size_t written = std::fwrite(samples.data(), 1, samples.size(), file);
    checkFail(written == samples.size(), "%s", writeFailure);
    std::fclose(file);
    return true;
}

// The libpng part of save_png, kept free of objects with destructors: a libpng
// error jumps back to the last jump point set here and ends the process.
[[gnu::noinline]] void writePng(std::FILE* file, png_uint_32 width, png_uint_32 height, int channels,
                                png_bytep* rows) {
    // Indexed by channels - 1, so the count must be 1 to 4; save_png checks this before calling.
    static const int kColorTypes[4] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                       PNG_COLOR_TYPE_RGB_ALPHA};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    checkFail(png != nullptr, "[write_png_file] png_create_write_struct failed\n");
    png_infop info = png_create_info_struct(png);
    checkFail(info != nullptr, "[write_png_file] png_create_info_struct failed\n");

    // The jump point is set again before each stage so that an error reports the stage it came
    // from. checkFail does not return on failure, so no stage continues after a jump.
    if (setjmp(png_jmpbuf(png))) checkFail(false, "[write_png_file] Error during init_io\n");
    png_init_io(png, file);

    if (setjmp(png_jmpbuf(png))) checkFail(false, "[write_png_file] Error during writing header\n");
    png_set_IHDR(png, info, width, height, 16, kColorTypes[channels - 1], PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);

    if (setjmp(png_jmpbuf(png))) checkFail(false, "[write_png_file] Error during writing bytes");
    png_write_image(png, rows);

    if (setjmp(png_jmpbuf(png))) checkFail(false, "[write_png_file] Error during end of write");
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

}  // namespace

// Truncates and keeps the low 16 bits rather than clamping: 1.0 gives 65535 and 0.5 gives 32767,
// but 1.5 scales to 98302 and wraps to 32766. Infinities and NaN give 0.
uint16_t sample16(float value) {
    double scaled = static_cast<double>(value) * 65535.0;
    if (!std::isfinite(scaled)) return 0;
    int64_t whole;
    // Converting a double outside the int64_t range is undefined, so such values are pinned to the
    // limits first.
    if (scaled >= 9223372036854775807.0)
        whole = INT64_MAX;
    else if (scaled <= -9223372036854775808.0)
        whole = INT64_MIN;
    else
        whole = static_cast<int64_t>(scaled);
    return static_cast<uint16_t>(static_cast<uint64_t>(whole) & 0xFFFF);
}

void writeBin(const Halide::Buffer<short>& buffer, const std::string& fileName) { writeBinOf(buffer, fileName); }

void writeBin(const Halide::Buffer<float>& buffer, const std::string& fileName) { writeBinOf(buffer, fileName); }

Halide::Buffer<float> toFloatBuffer(const Halide::Buffer<short>& buffer, uint32_t bits, float gain) {
    // For 10 bits the divisor is 1023, so a sample of 1023 at gain 1 becomes 1.0. bits must be
    // from 1 to 63, since 0 would make the divisor zero.
    const float scale = 1.0f / static_cast<float>((uint64_t(1) << bits) - 1);
    Halide::Buffer<float> out(buffer.width, buffer.height);
    // Returns before the host memory check, so a buffer without rows does not throw.
    if (buffer.height < 1) return out;
    const unsigned char* host = hostMemoryOf(buffer, "toFloatBuffer");
    for (int y = 0; y < buffer.height; ++y) {
        for (int x = 0; x < buffer.width; ++x) {
            float v = static_cast<float>(sampleAt(host, buffer, x, y, 0)) * scale * gain;
            // The clamp keeps later 16-bit conversion from wrapping when gain lifts a sample above
            // 1 or the signed sample is negative.
            out.at(x, y) = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
        }
    }
    return out;
}

void saveScaled(Halide::Buffer<short> buffer, uint32_t bits, float gain, std::string fileName) {
    save(toFloatBuffer(buffer, bits, gain), fileName);
}

bool endsWithIgnoreCase(const std::string& name, const std::string& suffix) {
    // Also keeps the subtraction below from wrapping around, as sizes are unsigned.
    if (name.size() < suffix.size()) return false;
    const size_t start = name.size() - suffix.size();
    for (size_t i = 0; i < suffix.size(); ++i) {
        // The cast matters because tolower is undefined for negative char values, which non-ASCII
        // names can hold.
        if (std::tolower(static_cast<unsigned char>(name[start + i])) !=
            std::tolower(static_cast<unsigned char>(suffix[i])))
            return false;
    }
    return true;
}

// Returns only when the condition holds; otherwise it prints the message, cut to 1023 characters,
// and exits. Code after a call can therefore rely on the condition.
bool checkFail(bool condition, const char* format, ...) {
    if (!condition) {
        char message[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
        std::fprintf(stderr, "%s", message);
        std::exit(-1);
    }
    return condition;
}

// Case is ignored, so a name ending in .PNG works too. A jpg or unknown extension ends the process
// instead of returning false.
bool save(const Halide::Buffer<float>& buffer, const std::string& fileName) {
    if (endsWithIgnoreCase(fileName, ".png")) return save_png(buffer, fileName);
    if (endsWithIgnoreCase(fileName, ".jpg") || endsWithIgnoreCase(fileName, ".jpeg"))
        return checkFail(false, "jpg not supported in this build\n");
    if (endsWithIgnoreCase(fileName, ".pgm")) return save_pgm(buffer, fileName);
    if (endsWithIgnoreCase(fileName, ".ppm")) return save_ppm(buffer, fileName);
    return checkFail(false, "[save] unsupported file extension (png|jpg|pgm|ppm supported)");
}

bool save_pgm(const Halide::Buffer<float>& buffer, const std::string& fileName, int channel) {
    // A step below 1 counts as a single channel, so channel 0 can still be selected.
    const int channels = buffer.step < 1 ? 1 : buffer.step;
    checkFail(channel >= 0 && channel < channels, "Selected channel %d not available in image\n", channel);
    return writeNetpbm(buffer, fileName, "P5", channel, 1, "Could not write PGM 16-bit data\n");
}

bool save_ppm(const Halide::Buffer<float>& buffer, const std::string& fileName) {
    checkFail(buffer.step == 3, "save_ppm() requires a 3-channel image.\n");
    return writeNetpbm(buffer, fileName, "P6", 0, 3, "Could not write PPM 16-bit data\n");
}

bool save_png(const Halide::Buffer<float>& buffer, const std::string& fileName) {
    const int channels = buffer.step;
    // Checked before opening, so an unsupported channel count does not truncate an existing file.
    checkFail(channels >= 1 && channels <= 4, "Can't write PNG files that have other than 1, 2, 3, or 4 channels\n");
    std::FILE* file = std::fopen(fileName.c_str(), "wb");
    checkFail(file != nullptr, "[write_png_file] File %s could not be opened for writing\n", fileName.c_str());
    std::vector<unsigned char> pixels = bigEndianSamples(buffer, 0, channels);
    std::vector<png_bytep> rows(size_t(buffer.height > 0 ? buffer.height : 0));
    // Each row takes width x channels x 2 bytes, 24 for 4 RGB pixels. The pointers lead into
    // pixels, which must stay alive and unresized until writePng returns.
    for (size_t y = 0; y < rows.size(); ++y) rows[y] = pixels.data() + y * size_t(buffer.width) * size_t(channels) * 2;
    writePng(file, png_uint_32(buffer.width), png_uint_32(buffer.height), channels, rows.data());
    std::fclose(file);
    return true;
}
