// The settings the pipeline gives the fusion stages with the default tuning,
// for the fusion benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>

#include "fusion/bayer_blending.h"
#include "fusion/noise_model.h"
#include "fusion/stage_args.h"
#include "pipeline/rld_record_parser.h"

inline void setDefaultBlending(BayerBlending& blending) {
    blending.mPxlNoiseThreshold0 = 6.0f;
    blending.mPxlNoiseThreshold1 = 8.0f;
    blending.mLclNoiseThreshold0 = 157286 / 65536.0f;
    blending.mLclNoiseThreshold1 = 170393 / 65536.0f;
    blending.mTextureThreshold0 = 6553 / 65536.0f;
    blending.mTextureThreshold1 = 117964 / 65536.0f;
    blending.mTextBlendWeight0 = 9830 / 65536.0f;
    blending.mTextBlendWeight1 = 1.0f;
    blending.mTextBlendWeight2 = 0.0f;
    blending.mTextureSelTrans = 1.0f;
    blending.mLocalSadWidth = 3;
    blending.mSearchRadius = 2;
    blending.mMvSensitivity = 62259 / 65536.0f;
}

// The noise model, given the default tuning's table as the pipeline hands it
// over (its last entry repeated) and a flat gain grid.
inline void setDefaultNoiseTables(NoiseModelStage& noiseModel) {
    BurstTuningEntry tuning;
    setDefaultTuningValues(tuning);
    Halide::Buffer<float> sigma = stage::makeBuffer<float>("sigma", 129, 1, true);
    Halide::Buffer<float> gain = stage::makeBuffer<float>("gainTable", 64, 48, true);
    auto row = [](const Halide::Buffer<float>& b, int y) {
        return reinterpret_cast<float*>(static_cast<uint8_t*>(b.memory->hostPtr) + size_t(y) * size_t(b.pitch));
    };
    for (int i = 0; i < 129; ++i) row(sigma, 0)[i] = tuning.value(1 + std::min(i, 127));
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) row(gain, y)[x] = 1.0f;
    noiseModel.setTables({sigma, gain});
}
