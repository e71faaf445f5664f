/*
 * Converts sensor mosaics between memory, frame files and images, with Mosaic as the common form.
 * The readers load a whole file and check its size before any sample is decoded, so a short file
 * ends in an exception, not a read past the buffer. Packing and unpacking share one quad
 * traversal, which makes them inverses of each other. Both PNG writers first build a complete row
 * buffer and then hand it to one libpng routine. Failures are reported as std::runtime_error with
 * the path in the message.
 */
#include "raw_frames.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace {

// Calls visit(word, x, y) for the top-left sample of every quad, in layout order.
template <typename Visit>
void forEachQuad(int width, int height, Visit visit) {
    // Quads are numbered row by row on the half-resolution grid, and a strip of four rows holds
    // width of them, two quad rows. At width 64, s = 0, b = 1, j = 0 gives q = 32, so the visit
    // gets word 128 and sample (0, 2). Only whole strips and blocks are visited, hence the
    // multiples of 4 and 32.
    const int hw = width / 2;
    for (int s = 0; s < height / 4; ++s)
        for (int b = 0; b < width / 32; ++b)
            for (int j = 0; j < 32; ++j) {
                const int q = s * width + 32 * b + j;
                visit(size_t(s) * 4 * width + size_t(b) * 128 + j, 2 * (q % hw), 2 * (q / hw));
            }
}

void writePng(const std::string& path, int width, int height, int depth, int colour,
              const std::vector<uint8_t>& rows, size_t rowBytes) {
    // Owns the handle, so the throws below close the file too.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file) throw std::runtime_error("cannot write " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        throw std::runtime_error("libpng could not start " + path);
    }
    // libpng reports an error in the calls below by jumping back here with a nonzero result.
    // Create no object with a destructor after this point, as the jump would skip its cleanup.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng failed writing " + path);
    }
    png_init_io(png, file.get());
    png_set_compression_level(png, 1);  // fast: these are for looking at
    png_set_IHDR(png, info, uint32_t(width), uint32_t(height), depth, colour, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, rows.data() + size_t(y) * rowBytes);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // An empty file gives an empty vector, which the readers' size checks reject.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::vector<uint16_t> packVectorised(const Mosaic& m) {
    std::vector<uint16_t> words(m.samples.size());
    forEachQuad(m.width, m.height, [&](size_t w, int x, int y) {
        // A block keeps its four sample positions in runs of 32 words, so one quad's samples lie
        // 32 words apart.
        words[w] = m.at(x, y);
        words[w + 32] = m.at(x + 1, y);
        words[w + 64] = m.at(x, y + 1);
        words[w + 96] = m.at(x + 1, y + 1);
    });
    return words;
}

Mosaic unpackVectorised(const std::vector<uint16_t>& words, int width, int height) {
    // The caller must supply at least width * height words; the size is not checked here.
    Mosaic m{width, height, std::vector<uint16_t>(size_t(width) * size_t(height))};
    auto put = [&](int x, int y, uint16_t v) { m.samples[size_t(y) * size_t(width) + size_t(x)] = v; };
    forEachQuad(width, height, [&](size_t w, int x, int y) {
        put(x, y, words[w]);
        put(x + 1, y, words[w + 32]);
        put(x, y + 1, words[w + 64]);
        put(x + 1, y + 1, words[w + 96]);
    });
    return m;
}

Mosaic readPlainFrame(const std::string& path, int width, int height) {
    // Must precede the size arithmetic, where a negative dimension would turn into a huge size_t.
    if (width <= 0 || height <= 0)
        throw std::runtime_error(path + ": a frame of " + std::to_string(width) + " x " + std::to_string(height) +
                                 " samples cannot be read");
    const std::vector<uint8_t> bytes = readFile(path);
    const size_t need = size_t(width) * size_t(height) * 2;
    // Extra bytes at the end are accepted and ignored.
    if (bytes.size() < need)
        throw std::runtime_error(path + " holds " + std::to_string(bytes.size()) + " bytes, a " +
                                 std::to_string(width) + " x " + std::to_string(height) + " frame needs " +
                                 std::to_string(need));
    Mosaic m{width, height, std::vector<uint16_t>(size_t(width) * size_t(height))};
    // Low byte first whatever the host's byte order: 0x34, 0x12 becomes 0x1234.
    for (size_t i = 0; i < m.samples.size(); ++i) m.samples[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return m;
}

Mosaic readBinFrame(const std::string& path) {
    const std::vector<uint8_t> bytes = readFile(path);
    if (bytes.size() < 12) throw std::runtime_error(path + " is too short for a .bin header");
    int32_t header[3];
    std::copy_n(bytes.data(), 12, reinterpret_cast<uint8_t*>(header));
    const int64_t height = header[0], width = header[1];
    // The sign tests run first, and the 64-bit product of two positive int32 values, doubled plus
    // 12, still fits. A 4 x 2 frame needs 28 bytes.
    if (width <= 0 || height <= 0 || header[2] != 1 || uint64_t(width * height * 2 + 12) > bytes.size())
        throw std::runtime_error(path + " is not a 16-bit .bin frame of its stated size");
    Mosaic m{int(width), int(height), std::vector<uint16_t>(size_t(width * height))};
    for (size_t i = 0; i < m.samples.size(); ++i)
        m.samples[i] = uint16_t(bytes[12 + 2 * i] | bytes[13 + 2 * i] << 8);
    return m;
}

void writeRaw(const std::string& path, const Mosaic& m) {
    std::ofstream out(path, std::ios::binary);
    // Samples go out in the host's byte order, which matches readPlainFrame on a little-endian
    // host.
    out.write(reinterpret_cast<const char*>(m.samples.data()), std::streamsize(m.samples.size() * 2));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void writeMosaicPng(const std::string& path, const Mosaic& m, int shift) {
    const size_t rowBytes = size_t(m.width) * 2;
    std::vector<uint8_t> rows(rowBytes * size_t(m.height));
    for (size_t i = 0; i < m.samples.size(); ++i) {
        // Widening before the shift lets large values saturate instead of wrapping: with shift 6,
        // 1023 becomes 65472 and 1024 becomes 65535. Shifts of 0 to 16 keep every sample within 32
        // bits.
        const uint16_t v = uint16_t(std::min<uint32_t>(uint32_t(m.samples[i]) << shift, 65535u));
        rows[2 * i] = uint8_t(v >> 8);  // PNG samples are big-endian
        rows[2 * i + 1] = uint8_t(v);
    }
    writePng(path, m.width, m.height, 16, PNG_COLOR_TYPE_GRAY, rows, rowBytes);
}

void writePreviewPng(const std::string& path, const Mosaic& m, const float wb[4], const uint32_t black[4],
                     float whiteLevel) {
    const int w = m.width / 2, h = m.height / 2;
    const size_t rowBytes = size_t(w) * 3;
    std::vector<uint8_t> rows(rowBytes * size_t(h));
    auto level = [&](int x, int y, int c) {
        // wb and black are indexed Gr, R, B, Gb, and whiteLevel must exceed each black level. With
        // black 64, white 1088 and gain 1, sample 576 gives 0.5, which display turns into 186.
        const float v = (float(m.at(x, y)) - float(black[c])) * wb[c] / (whiteLevel - float(black[c]));
        return std::clamp(v, 0.0f, 1.0f);
    };
    // Relies on the clamp in level: a negative base would make pow return NaN.
    auto display = [](float v) { return uint8_t(std::lround(std::pow(v, 1.0f / 2.2f) * 255.0f)); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // GRBG: Gr top-left, R top-right, B bottom-left, Gb bottom-right.
            const float g = 0.5f * (level(2 * x, 2 * y, 0) + level(2 * x + 1, 2 * y + 1, 3));
            uint8_t* px = rows.data() + size_t(y) * rowBytes + size_t(x) * 3;
            px[0] = display(level(2 * x + 1, 2 * y, 1));
            // The greens are averaged while still linear; gamma comes last.
            px[1] = display(g);
            px[2] = display(level(2 * x, 2 * y + 1, 2));
        }
    writePng(path, w, h, 8, PNG_COLOR_TYPE_RGB, rows, rowBytes);
}
