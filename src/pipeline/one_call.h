// Drivers of the one-call entries.
#pragma once

#include <cstdint>
#include <vector>

#include "pipeline/host_block.h"
#include "pipeline/strell_params.h"
#include "platform/halide_buffer.h"
#include "strell_quenx.h"

namespace strell {

// Index of the frame the bypass copy takes, after checking the block.
int32_t keyFrameIndexForBypass(const StrellInputParams& p);
// Copies stride x height bytes of the key frame to the output, then calls back.
void bypassCopy(const void* const* frames, const StrellInputParams& p, StrellFramesCallback callback, void* output);
// Pipeline repetitions of the vectorised one-call entry (LOOP_COUNT; at least 1).
int32_t loopCount();
StrellParams computeStrellParams(const HostBlock& block, StrellParams& s);
void runStrellPipeline(std::vector<Halide::Buffer<short>> frames, const HostBlock& block,
                       Halide::Buffer<short>& output, int32_t iterations, uint8_t blendMode);
void unpackQuen4(const void* const* frames, std::vector<Halide::Buffer<short>>& buffers, const StrellInputParams& p);
void repackQuen4(const Halide::Buffer<short>& output, void* out, const StrellInputParams& p);
void startStrellPipe(const void* const* frames, StrellInputParams q, StrellFramesCallback callback, void* out);

}  // namespace strell
