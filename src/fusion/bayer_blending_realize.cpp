// The run of Bayer blending: every launch with its buffers, scalars, thread
// space and wait. Launches that are not waited for rely on the one in-order
// queue: a kernel reads what an earlier, unwaited launch wrote.
#include <cstring>

#include "fusion/bayer_blending.h"
#include "fusion/stage_args.h"
#include "platform/logger.h"
#include "platform/scoped_timer.h"

using stage::bufferArg;
using stage::indexOf;

// Each frame passes through search, compensation, difference, ghost map, max and min filter, and
// accumulation, reusing the same working buffers. The in-order queue keeps this correct: a later
// frame overwrites currPixel or minMap after the earlier frame's launches have read them. With no
// frames the loop is skipped and blend_output gets a count of 0.
void BayerBlending::realize(const Halide::Buffer<short>& key, const std::vector<Halide::Buffer<short>>& frames,
                            const std::vector<Halide::Buffer<float>>& matrices,
                            const Halide::Buffer<float>& invNoiseSigmaMap, Halide::Buffer<short>& output,
                            Halide::Buffer<float>& blendMap, Halide::Buffer<float>& contentMap, int32_t mvMode) {
    ScopedTimer timer("BayerBlendingRealize", false);
    // Checked before any launch, so a mismatch leaves the outputs untouched. Six frames with five
    // matrices throw; surplus matrices are ignored. The check also applies in MV_MODE_ZERO, where
    // no matrix is read.
    if (matrices.size() < frames.size())
        throw std::invalid_argument("Bayer blending got " + std::to_string(frames.size()) + " frames but " +
                                    std::to_string(matrices.size()) + " matrices");
    // Index and count are handed to the kernels as 16-bit values, and blend_output takes the count
    // as int16_t, so a burst must not exceed 32767 frames.
    const uint16_t frameCount = uint16_t(frames.size());
    // The key frame's quads and sums are made again in every run: a reused
    // pipeline passes the same key buffer with a new burst in it, and a cache
    // keyed on the buffer would match the new frames against the old key.
    keyProjectionSource = nullptr;
    for (uint16_t i = 0; i < frameCount; ++i) {
        {
            // From the second frame on, this time can include the previous frame's ghost map and
            // accumulation launches: they were not waited for, and the first wait inside the
            // search has to let them finish.
            ScopedTimer mvTimer("MvProjection", false);
            if (mvMode == MV_MODE_ZERO) {
                // The vectors are written by the CPU here, so mv is replaced by a buffer with host
                // memory, unlike the one from allocate. Its size comes from mWidth and mHeight,
                // 4032 x 1512 for the defaults, so these must match the frames.
                mv = stage::makeBuffer<short>("mv", mWidth, mHeight / 2, true);
                std::memset(mv.memory->hostPtr, 0, mv.byteSize);
            } else {
                // The search kind follows mvMode alone; a mode other than zero or brute force gets
                // the normal projection search.
                runMvProjection(key, frames[i], matrices[i], mSearchRadius, mMvSensitivity, mv,
                                uint8_t(mvMode == MV_MODE_PROJECTION_BRUTE_FORCE));
            }
            mvTimer.report();
        }
        // The steps form a chain in which each one reads the buffer the previous one wrote, so
        // their order is fixed.
        runOffsetClamp(frames[i], mv, currPixel);
        runDiffSqrClamp(key, invNoiseSigmaMap, currPixel, ewDiffSqrBounded);
        runInitGhostMap(ewDiffSqrBounded, initGhostMap);
        runMaxFilter(initGhostMap, maxMap);
        runMinFilter(maxMap, minMap);
        // Nothing here clears the two sums between runs, so the index i is the one argument that
        // tells the kernel a new burst has begun at 0.
        runWeightedOutput(currPixel, minMap, i, weightedOutput, CurrBlendMap);
    }
    // Comes after the loop because it divides by the finished sums, and before restoration, which
    // reads blendOutput.
    runBlendOutput(weightedOutput, CurrBlendMap, key, int16_t(frameCount), blendOutput, blendMap);
    runBayerToLuminance(key, invNoiseSigmaMap, refLuminance, noiseMapGray);
    runCalcContent(refLuminance, noiseMapGray, contentMap);
    // This launch is waited for, so on the in-order queue the luminance and content launches
    // before it are finished too, and output and contentMap are complete on return.
    runRestoreOutput(blendOutput, key, contentMap, output);
    timer.report();
}

void BayerBlending::fillBypassMaps(const Halide::Buffer<short>& key, Halide::Buffer<float>& blendMap,
                                   Halide::Buffer<float>& contentMap) {
    // blend_output with no frames to merge writes the key frame to blendOutput
    // and 1 (one merged frame, nothing to even out) to the blend map.
    runBlendOutput(weightedOutput, CurrBlendMap, key, 0, blendOutput, blendMap);
    // The key frame's difference to itself, in units of the sigma of 1 just
    // written to the blend map, is 0 everywhere: no texture.
    runDiffSqrClamp(key, blendMap, key, contentMap);
}

// Reduces both frames to half-size quads, sums these into projections and matches the projections
// to get the vectors. The key frame's part is kept in refBq, refBqVS and refBqHS across calls. A
// caller that refills the same key buffer must first set keyProjectionSource to null, as the
// comparison sees the buffer's index and not its contents.
void BayerBlending::runMvProjection(const Halide::Buffer<short>& key, const Halide::Buffer<short>& frame,
                                    const Halide::Buffer<float>& matrix, uint16_t searchRadius, float sensitivity,
                                    Halide::Buffer<short>& mvOut, uint8_t bruteForce) {
    const uint16_t w = uint16_t(key.width), h = uint16_t(key.height);
    const uint16_t hw = uint16_t(w >> 1), hh = uint16_t(h >> 1);
    // Rounded up so that a partial block at the edge still gets a thread: 4032 x 3024 gives 252 x
    // 189.
    const uint32_t quadAcross = (w + 15u) >> 4, quadDown = (h + 15u) >> 4;
    // Equals (hw + 18) / 13 rounded up, which reaches past the half-size frame into the extra
    // entries of the sum buffers. For hw = 2016 and hh = 1512 it gives 157 x 118 threads.
    const uint32_t sumAcross = (hw + 30u) / 13, sumDown = (hh + 30u) / 13;
    SurfaceIndex* keyIndex = indexOf(key, "key frame");

    // The key frame's quads and projections are computed once per key frame.
    const bool keyChanged = keyIndex != keyProjectionSource;
    // True for the first frame of a run and false for the rest, so six frames need seven quad
    // launches instead of twelve; the same holds for the sums below.
    if (keyChanged)
        launch(kBayerQ, sBayerQ, quadAcross, quadDown, {bufferArg(key, "key frame"), bufferArg(refBq, "refBq")},
               false);
    // Waiting here also covers the unwaited key launch queued just before it.
    launch(kBayerQ, sBayerQ, quadAcross, quadDown, {bufferArg(frame, "frame"), bufferArg(inseqBq, "inseqBq")},
           true);
    if (keyChanged)
        launch(kVertHorzSum, sVertHorzSum, sumAcross, sumDown,
               {bufferArg(refBq, "refBq"), bufferArg(refBqVS, "refBqVS"), bufferArg(refBqHS, "refBqHS"),
                gkArg(hw), gkArg(hh)},
               false);
    launch(kVertHorzSum, sVertHorzSum, sumAcross, sumDown,
           {bufferArg(inseqBq, "inseqBq"), bufferArg(inseqBqVS, "inseqBqVS"), bufferArg(inseqBqHS, "inseqBqHS"),
            gkArg(hw), gkArg(hh)},
           true);
    // Needs all four sum buffers, so it must follow both sum launches. One thread serves 8 x 8
    // full-resolution pixels: 504 x 378 threads for 4032 x 3024.
    launch(kMvProjection, sMvProjection, (w + 7u) >> 3, (h + 7u) >> 3,
           {bufferArg(refBqVS, "refBqVS"), bufferArg(refBqHS, "refBqHS"), bufferArg(inseqBqVS, "inseqBqVS"),
            bufferArg(inseqBqHS, "inseqBqHS"), bufferArg(matrix, "matrix"), gkArg(hw), gkArg(hh),
            gkArg(searchRadius), gkArg(sensitivity), bufferArg(mvOut, "mv"), gkArg(bruteForce)},
           true);
    // Set last, so that leaving by an exception earlier does not mark the key's projections as
    // ready.
    keyProjectionSource = keyIndex;
}

void BayerBlending::runOffsetClamp(const Halide::Buffer<short>& frame, const Halide::Buffer<short>& mvIn,
                                   Halide::Buffer<short>& currPixelOut) {
    const uint16_t w = uint16_t(frame.width), h = uint16_t(frame.height);
    // Waited for, so in zero motion mode no launch still reads mv when the next frame replaces it.
    launch(kOffsetClamp, sOffsetClamp, (w + 15u) >> 4, (h + 15u) >> 4,
           {bufferArg(frame, "frame"), bufferArg(mvIn, "mv"), bufferArg(currPixelOut, "currPixel"), gkArg(w),
            gkArg(h)},
           true);
}

// The difference is scaled by the noise map passed in, and fillBypassMaps relies on this by
// passing the blend map in its place and the key frame twice.
void BayerBlending::runDiffSqrClamp(const Halide::Buffer<short>& key, const Halide::Buffer<float>& invNoiseSigmaMap,
                                    const Halide::Buffer<short>& currPixelIn,
                                    Halide::Buffer<float>& ewDiffSqrBoundedOut) {
    const uint16_t w = uint16_t(key.width), h = uint16_t(key.height);
    launch(kDiffSqrClamp, sDiffSqrClamp, (w + 7u) >> 3, (h + 7u) >> 3,
           {bufferArg(key, "key frame"), bufferArg(currPixelIn, "currPixel"),
            bufferArg(invNoiseSigmaMap, "invNoiseSigmaMap"), bufferArg(ewDiffSqrBoundedOut, "ewDiffSqrBounded"),
            gkArg(w), gkArg(h)},
           false);
}

void BayerBlending::runInitGhostMap(const Halide::Buffer<float>& ewDiffSqrBoundedIn,
                                    Halide::Buffer<unsigned short>& ghostOut) {
    const uint16_t w = uint16_t(ewDiffSqrBoundedIn.width), h = uint16_t(ewDiffSqrBoundedIn.height);
    // A window of 5 selects the first kernel and any other value the 3 variant, while the width
    // itself is also passed on. Both cover 16 x 4 pixels per thread, 252 x 756 threads for 4032 x
    // 3024, so they can share the slot.
    launch(mLocalSadWidth == 5 ? kInitGhostMap : kInitGhostMap3, sInitGhostMap, (w + 15u) >> 4, (h + 3u) >> 2,
           {bufferArg(ewDiffSqrBoundedIn, "ewDiffSqrBounded"), bufferArg(ghostOut, "initGhostMap"),
            gkArg(mLocalSadWidth), gkArg(mPxlNoiseThreshold0), gkArg(mPxlNoiseThreshold1),
            gkArg(mLclNoiseThreshold0), gkArg(mLclNoiseThreshold1), gkArg(w), gkArg(h)},
           false);
}

void BayerBlending::runMaxFilter(const Halide::Buffer<unsigned short>& in, Halide::Buffer<unsigned short>& out) {
    // The size comes from the member initGhostMap, not from in, so both arguments must have the
    // allocated size. The min filter and the two accumulation launchers below do the same.
    const uint16_t w = uint16_t(initGhostMap.width), h = uint16_t(initGhostMap.height);
    launch(kMaxFilter, sMaxFilter, (w + 7u) >> 3, (h + 7u) >> 3,
           {bufferArg(in, "initGhostMap"), bufferArg(out, "maxMap"), gkArg(w), gkArg(h)}, false);
}

void BayerBlending::runMinFilter(const Halide::Buffer<unsigned short>& in, Halide::Buffer<unsigned short>& out) {
    const uint16_t w = uint16_t(initGhostMap.width), h = uint16_t(initGhostMap.height);
    // Runs on the max filter's result: the maximum first spreads high values, then the minimum
    // shrinks them back, which closes small gaps in the map.
    launch(kMinFilter, sMinFilter, (w + 7u) >> 3, (h + 7u) >> 3,
           {bufferArg(in, "maxMap"), bufferArg(out, "minMap"), gkArg(w), gkArg(h)}, false);
}

void BayerBlending::runWeightedOutput(const Halide::Buffer<short>& currPixelIn,
                                      const Halide::Buffer<unsigned short>& minMapIn, uint16_t frameIndex,
                                      Halide::Buffer<float>& weightedOut, Halide::Buffer<float>& blendSumOut) {
    const uint16_t w = uint16_t(initGhostMap.width), h = uint16_t(initGhostMap.height);
    // Both sums are read and written across frames, so the launches of one burst must run in frame
    // order, starting at index 0.
    launch(kWeightedOutput, sWeightedOutput, (w + 7u) >> 3, (h + 7u) >> 3,
           {bufferArg(currPixelIn, "currPixel"), bufferArg(minMapIn, "minMap"),
            bufferArg(weightedOut, "weightedOutput"), bufferArg(blendSumOut, "CurrBlendMap"), gkArg(frameIndex),
            gkArg(w), gkArg(h)},
           false);
}

void BayerBlending::runBlendOutput(const Halide::Buffer<float>& weightedIn, const Halide::Buffer<float>& blendSumIn,
                                   const Halide::Buffer<short>& key, int16_t frameCount, Halide::Buffer<short>& out,
                                   Halide::Buffer<float>& blendMapOut) {
    const uint16_t w = uint16_t(initGhostMap.width), h = uint16_t(initGhostMap.height);
    // Waited for, which also completes the unwaited accumulation launches queued before it.
    launch(kBlendOutput, sBlendOutput, (w + 7u) >> 3, (h + 7u) >> 3,
           {bufferArg(weightedIn, "weightedOutput"), bufferArg(blendSumIn, "CurrBlendMap"), bufferArg(key, "key frame"),
            bufferArg(out, "blendOutput"), bufferArg(blendMapOut, "blendMap"), gkArg(frameCount), gkArg(w),
            gkArg(h)},
           true);
}

void BayerBlending::runBayerToLuminance(const Halide::Buffer<short>& key,
                                        const Halide::Buffer<float>& invNoiseSigmaMap,
                                        Halide::Buffer<float>& luminanceOut, Halide::Buffer<float>& noiseGrayOut) {
    const uint16_t w = uint16_t(key.width), h = uint16_t(key.height);
    // Blocks are 8 wide but 6 high here, so the rows are divided by 6: 3024 rows give 504 threads
    // down, where the 8 x 8 launches use 378.
    launch(kBayerToLuminance, sBayerToLuminance, (w + 7u) >> 3, (h + 5u) / 6,
           {bufferArg(key, "key frame"), bufferArg(invNoiseSigmaMap, "invNoiseSigmaMap"),
            bufferArg(luminanceOut, "refLuminance"), bufferArg(noiseGrayOut, "noiseMapGray"), gkArg(w),
            gkArg(h)},
           false);
}

void BayerBlending::runCalcContent(const Halide::Buffer<float>& luminance, const Halide::Buffer<float>& noiseGray,
                                   Halide::Buffer<float>& contentMapOut) {
    const uint16_t w = uint16_t(luminance.width), h = uint16_t(luminance.height);
    // The window choice must follow the same test as the ghost map. This kernel gets no width
    // argument, so the variant alone decides the window.
    launch(mLocalSadWidth == 5 ? kCalcContent : kCalcContent3, sContent, (w + 7u) >> 3, (h + 7u) >> 3,
           {bufferArg(luminance, "refLuminance"), bufferArg(noiseGray, "noiseMapGray"),
            bufferArg(contentMapOut, "contentMap"), gkArg(w), gkArg(h)},
           false);
}

void BayerBlending::runRestoreOutput(const Halide::Buffer<short>& blended, const Halide::Buffer<short>& key,
                                     const Halide::Buffer<float>& contentMapIn, Halide::Buffer<short>& out) {
    const uint16_t w = uint16_t(blended.width), h = uint16_t(blended.height);
    // The thresholds, weights and transition are read from the members at launch, so a parameter
    // change takes effect in the next run without a new allocation.
    launch(kRestoreOutput, sRestoreOutput, (w + 7u) >> 3, (h + 7u) >> 3,
           {bufferArg(blended, "blendOutput"), bufferArg(key, "key frame"), bufferArg(contentMapIn, "contentMap"),
            bufferArg(out, "output"), gkArg(mTextureThreshold0), gkArg(mTextureThreshold1),
            gkArg(mTextBlendWeight0), gkArg(mTextBlendWeight1), gkArg(mTextBlendWeight2),
            gkArg(mTextureSelTrans), gkArg(w), gkArg(h)},
           true);
}
