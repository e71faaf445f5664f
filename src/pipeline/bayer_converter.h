// Conversion between the camera unit's vectorised quad layout and plain
// 16-bit GRBG Bayer buffers.
//
// Vectorised layout for a width W (a multiple of 32): every four sample rows
// form one step of 4W words, made of W/32 blocks of 128 words. Block b of step
// s covers the 32 quads (2 x 2 sample cells) starting at quad s*W + 32b, in
// row-major quad order: words 0..31 are their top-left (Gr) samples, 32..63
// top-right (R), 64..95 bottom-left (B), 96..127 bottom-right (Gb).
#pragma once

#include <cstdint>

#include "platform/halide_buffer.h"

class BayerPlanes {
public:
    BayerPlanes() = default;
    BayerPlanes(const BayerPlanes&) = delete;
    BayerPlanes& operator=(const BayerPlanes&) = delete;
    ~BayerPlanes();

    // Allocate the four planes of (W x H x 2) / 4 bytes; throw
    // std::invalid_argument naming the plane and size when one cannot be had.
    void initUnpack(uint32_t width, uint32_t height);
    void initRepack(uint32_t width, uint32_t height);

    // raw: a vectorised frame; plain: a host-visible 16-bit buffer whose width
    // and height give W and H. Rows of plain are addressed by its pitch.
    void unpack(const void* raw, const Halide::Buffer<short>& plain) const;
    // The inverse; words of raw outside the blocks are left as they were.
    void repack(const Halide::Buffer<short>& plain, void* raw) const;

    bool hasPlanes() const { return Gr && R && B && Gb; }

    void* Gr = nullptr;
    void* R = nullptr;
    void* B = nullptr;
    void* Gb = nullptr;

private:
    void allocatePlanes(uint32_t width, uint32_t height, const char* prefix);
    void freePlanes();
};
