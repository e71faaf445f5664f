// Writers of the debug dumps: raw .bin files of 16-bit and float buffers, and
// 16-bit PNG (or PGM/PPM) images of float buffers. They read the buffers' host
// memory, so the buffers must be host-visible.
#pragma once

#include <cstdint>
#include <string>

#include "platform/halide_buffer.h"

// Height, width and 1 as 32-bit integers, then channel 0's samples row by row.
// Written without any check: a file that cannot be written is silently short or missing.
void writeBin(const Halide::Buffer<short>& buffer, const std::string& fileName);
void writeBin(const Halide::Buffer<float>& buffer, const std::string& fileName);

// A new host-visible float image of the buffer's size: each sample read as
// signed 16-bit, times 1 / (2^bits - 1), times gain, clamped to [0, 1].
Halide::Buffer<float> toFloatBuffer(const Halide::Buffer<short>& buffer, uint32_t bits, float gain);

// toFloatBuffer followed by save.
void saveScaled(Halide::Buffer<short> buffer, uint32_t bits, float gain, std::string fileName);

// Writes the buffer in the format the file name's extension names (.png,
// .pgm, .ppm; any case). Any failure ends the process with exit code -1.
bool save(const Halide::Buffer<float>& buffer, const std::string& fileName);
// A 16-bit PNG: grey, grey+alpha, RGB or RGBA by the buffer's channel count (step).
bool save_png(const Halide::Buffer<float>& buffer, const std::string& fileName);
// A 16-bit binary PGM of one channel.
bool save_pgm(const Halide::Buffer<float>& buffer, const std::string& fileName, int channel = 0);
// A 16-bit binary PPM of a three-channel buffer.
bool save_ppm(const Halide::Buffer<float>& buffer, const std::string& fileName);

// When condition is false: writes the formatted message (at most 1023
// characters) to standard error and ends the process with exit code -1.
// Otherwise returns the condition.
bool checkFail(bool condition, const char* format, ...) __attribute__((format(printf, 2, 3)));

// True when name ends in suffix, compared without regard to case.
bool endsWithIgnoreCase(const std::string& name, const std::string& suffix);

// The 16-bit sample of a float value: value x 65535, truncated toward zero,
// low 16 bits (non-finite values give 0).
uint16_t sample16(float value);
