/*
 * Runs the device side of Bayer blending: it creates the kernels, owns the thread spaces and
 * working buffers, and sends launches to the device. Kernels live as long as the object, while
 * allocate replaces the buffers and drops the thread spaces when the size changes. Each launch
 * names a kernel and a thread space slot; the slot is filled on first use and reused afterwards.
 * allocate has to come before a run, because several launchers take their frame size from the
 * buffers it makes.
 */
#include "fusion/bayer_blending.h"

#include <sstream>

#include "fusion/stage_args.h"
#include "platform/logger.h"

// The order must match enum Kernel, since kernels[k] is created from kKernelNames[k] and launches
// index by enumerator: kOffsetClamp is 3, and entry 3 is offset_clamp. A name inserted in one list
// alone would make later enumerators run the wrong kernel.
const char* const BayerBlending::kKernelNames[BayerBlending::kKernelCount] = {
    "get_motion_vector_by_projection_matching",
    "get_vert_horz_sum_surfaces",
    "get_bayerQ_surfaces",
    "offset_clamp",
    "diff_sqr_clamp",
    "local_sad_sum",
    "local_sad_sum_3",
    "init_ghost_map",
    "init_ghost_map_3",
    "max_filter",
    "min_filter",
    "box_filter",
    "weighted_output",
    "blend_output",
    "bayer_to_luminance",
    "local_variance",
    "local_variance_3",
    "calc_content",
    "calc_content_3",
    "soft_selection",
    "restore_output",
};

BayerBlending::BayerBlending() {
    GkInstance* gk = GkInstance::get(0);
    // Both variants of the window-dependent kernels are created here, so mLocalSadWidth can change
    // between runs without creating anything.
    for (int k = 0; k < kKernelCount; ++k) kernels[k] = gk->createKernel(kKernelNames[k]);
}

BayerBlending::~BayerBlending() {
    GkInstance* gk = GkInstance::get(0);
    for (GkKernel*& kernel : kernels)
        if (kernel) gk->destroyKernel(kernel);
    // A slot stays null until its family is first launched, so null entries are normal here.
    for (GkThreadSpace*& space : threadSpaces)
        if (space) gk->destroyThreadSpace(space);
}

void BayerBlending::allocate(int32_t width, int32_t height) {
    using stage::makeBuffer;
    // The thread spaces are sized by the first run. Kept across a new
    // allocation of another size, they would cover only part of the new frames
    // (or launch threads beyond them), leaving the rest of the output stale:
    // so a change of size makes them again at the next run.
    if (width != allocWidth || height != allocHeight) {
        GkInstance* gk = GkInstance::get(0);
        for (GkThreadSpace*& space : threadSpaces) {
            if (space) gk->destroyThreadSpace(space);
            // The loop variable is a reference, so this clears the array slot itself. threadSpace
            // tests for null, and a stale pointer left here would be launched again after its
            // destruction.
            space = nullptr;
        }
    }
    allocWidth = width;
    allocHeight = height;
    const int W = width, H = height, hw = width / 2, hh = height / 2;
    mv = makeBuffer<short>("mv", W, hh, false);
    currPixel = makeBuffer<short>("currPixel", W, H, false);
    ewDiffSqrBounded = makeBuffer<float>("ewDiffSqrBounded", W, H, false);
    initGhostMap = makeBuffer<unsigned short>("initGhostMap", W, H, false);
    maxMap = makeBuffer<unsigned short>("maxMap", W, H, false);
    minMap = makeBuffer<unsigned short>("minMap", W, H, false);
    CurrBlendMap = makeBuffer<float>("CurrBlendMap", W, H, false);
    weightedOutput = makeBuffer<float>("weightedOutput", W, H, false);
    blendOutput = makeBuffer<short>("blendOutput", W, H, false);
    refLuminance = makeBuffer<float>("refLuminance", W, H, false);
    noiseMapGray = makeBuffer<float>("noiseMapGray", W, H, false);
    refBq = makeBuffer<float>("refBq", hw, hh, false);
    refBqVS = makeBuffer<float>("refBqVS", hw + 5, hh + 5, false);
    // The HS buffers are transposed, so their width comes from the half height. A 4032 x 3024
    // frame gives refBqVS 2021 x 1517 and refBqHS 1517 x 2021.
    refBqHS = makeBuffer<float>("refBqHS", hh + 5, hw + 5, false);
    inseqBq = makeBuffer<float>("inseqBq", hw, hh, false);
    inseqBqVS = makeBuffer<float>("inseqBqVS", hw + 5, hh + 5, false);
    inseqBqHS = makeBuffer<float>("inseqBqHS", hh + 5, hw + 5, false);
    // The new refBq buffers hold no projections yet, so the next motion search must compute them
    // even for the same key buffer.
    keyProjectionSource = nullptr;
}

std::string BayerBlending::parameterText() const {
    std::ostringstream s;
    s << "------BayerBlending Parameters-----" << std::endl
      << "BayerBlending.mKeyFrame           = " << mKeyFrame << std::endl
      << "BayerBlending.mWidth              = " << mWidth << std::endl
      << "BayerBlending.mHeight             = " << mHeight << std::endl
      << "BayerBlending.mNumFrames          = " << mNumFrames << std::endl
      << "BayerBlending.mPxlNoiseThreshold0 = " << mPxlNoiseThreshold0 << std::endl
      << "BayerBlending.mPxlNoiseThreshold1 = " << mPxlNoiseThreshold1 << std::endl
      << "BayerBlending.mLclNoiseThreshold0 = " << mLclNoiseThreshold0 << std::endl
      << "BayerBlending.mLclNoiseThreshold1 = " << mLclNoiseThreshold1 << std::endl
      << "BayerBlending.mTextureThreshold0  = " << mTextureThreshold0 << std::endl
      << "BayerBlending.mTextureThreshold1  = " << mTextureThreshold1 << std::endl
      << "BayerBlending.mTextBlendWeight0   = " << mTextBlendWeight0 << std::endl
      << "BayerBlending.mTextBlendWeight1   = " << mTextBlendWeight1 << std::endl
      << "BayerBlending.mTextBlendWeight2   = " << mTextBlendWeight2 << std::endl
      << "BayerBlending.mTextureSelTrans    = " << mTextureSelTrans << std::endl
      << "BayerBlending.mLocalSadWidth      = " << unsigned(mLocalSadWidth) << std::endl
      << "BayerBlending.mBlockWidth         = " << mBlockWidth << std::endl
      << "BayerBlending.mMinWidth           = " << mMinWidth << std::endl
      << "BayerBlending.mMaxWidth           = " << mMaxWidth << std::endl
      << "BayerBlending.mBoxWidth           = " << mBoxWidth << std::endl
      << "BayerBlending.mSearchRadius       = " << unsigned(mSearchRadius) << std::endl
      << "BayerBlending.mMvSensitivity      = " << mMvSensitivity << std::endl
      << "BayerBlending.mUseBruteForce      = " << mUseBruteForce << std::endl;
    return s.str();
}

void BayerBlending::printParameters() {
    // The level is a bit mask, so trace is tested as a bit; the text is not built when it is off.
    if (!(Logger::instance().getLevel() & LOG_TRACE)) return;
    Logger::instance().print(LOG_TRACE, parameterText());
}

// across and down count only while the slot is empty; later calls get the kept space whatever they
// ask for. Launches sharing a slot must therefore agree on their thread counts.
GkThreadSpace* BayerBlending::threadSpace(Space slot, uint32_t across, uint32_t down) {
    // Made at the first launch of the family and kept: the spaces follow the
    // frame size of the first run.
    if (!threadSpaces[slot]) GkInstance::get(0)->createThreadSpace(across, down, threadSpaces[slot]);
    return threadSpaces[slot];
}

// Kernel and slot are separate because the 5 and 3 window variants of a family share one space.
// The order of args is the kernel's parameter order.
void BayerBlending::launch(Kernel kernel, Space slot, uint32_t across, uint32_t down,
                           const std::vector<GkKernelArg>& args, bool wait) {
    GkThreadSpace* space = threadSpace(slot, across, down);
    GkInstance::get(0)->runKernel(kernels[kernel], args, space, wait);
}
