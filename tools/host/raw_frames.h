// Raw frames on the host side: the plain and vectorised layouts, frame files
// and PNG output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A plain GRBG mosaic, row after row, width samples per row.
struct Mosaic {
    int width = 0;
    int height = 0;
    std::vector<uint16_t> samples;

    uint16_t at(int x, int y) const { return samples[size_t(y) * size_t(width) + size_t(x)]; }
};

// The camera unit's vectorised layout (width a multiple of 32, height of 4):
// every four rows form 4 x width words of 128-word blocks, each holding the
// top-left, top-right, bottom-left and bottom-right samples of 32 quads.
std::vector<uint16_t> packVectorised(const Mosaic& plain);
Mosaic unpackVectorised(const std::vector<uint16_t>& words, int width, int height);

// Frame files: plain 16-bit little-endian rows of width samples, or the
// library's .bin dump (int32 height, width, 1, then the samples).
Mosaic readPlainFrame(const std::string& path, int width, int height);
Mosaic readBinFrame(const std::string& path);

void writeRaw(const std::string& path, const Mosaic& m);
// 16-bit grey PNG of the mosaic, samples shifted left by shift bits.
void writeMosaicPng(const std::string& path, const Mosaic& m, int shift);
// 8-bit colour preview: each 2 x 2 quad becomes one pixel (R, mean of the two
// greens, B), black level removed, white-balance gains applied, normalised to
// whiteLevel and given a display gamma of 1/2.2.
void writePreviewPng(const std::string& path, const Mosaic& m, const float wbGains[4], const uint32_t black[4],
                     float whiteLevel);
