// Accuracy and speed of the global alignment against OpenCV's ECC
// (findTransformECC run coarse to fine on the same pyramid levels), on
// synthetic textured pairs at 2048 x 1536 warped by known transforms of each
// model, with noise. Prints per model the median and largest corner error at
// level 0 and the time per frame of each, and the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "motion/align_bridge.h"

namespace {

constexpr int kWidth = 2048;
constexpr int kHeight = 1536;
constexpr int kLevels = 4;
constexpr int kMargin = 160;
// An odd count, so the median is a single pair's error: the third of five.
constexpr int kPairsPerModel = 5;

// Random texture with the 1/f amplitude spectrum of natural images (blurred
// noise of every octave from 1 to 32 pixels, each weighted by its scale),
// larger than the level by a margin on every side, so that warped frames show
// content instead of empty borders.
cv::Mat makeTexture(std::mt19937& rng) {
  const cv::Size size(kWidth + 2 * kMargin, kHeight + 2 * kMargin);
  // cv::randn draws from OpenCV's own generator. Seeding that from rng makes all the noise follow
  // from the one seed in pairsByModel.
  cv::theRNG().state = rng();
  cv::Mat texture = cv::Mat::zeros(size, CV_32F);
  for (double sigma = 1.0; sigma <= 32.0; sigma *= 2.0) {
    cv::Mat octave(size, CV_32F);
    cv::randn(octave, 0.0, 1.0);
    // With an empty kernel size OpenCV derives the size from sigma.
    cv::GaussianBlur(octave, octave, cv::Size(0, 0), sigma);
    cv::Scalar mean, deviation;
    cv::meanStdDev(octave, mean, deviation);
    // Dividing by the measured deviation undoes the loss of contrast from blurring; the factor
    // sigma then gives the octave at 32 an amplitude 32 times that of the one at 1.
    texture += octave * (sigma / deviation[0]);
  }
  cv::Scalar mean, deviation;
  cv::meanStdDev(texture, mean, deviation);
  texture = 128.0 + (texture - mean[0]) * (40.0 / deviation[0]);
  return texture;
}

// Level-0 image of the texture seen through h (key -> frame), plus noise.
cv::Mat renderFrame(const cv::Mat& texture, const cv::Matx33d& h, double noise, std::mt19937& rng) {
  const cv::Matx33d shift(1, 0, kMargin, 0, 1, kMargin, 0, 0, 1);
  // Goes from an output pixel back to the key by the inverse of h, then into the texture by the
  // margin. With the identity, pixel (0, 0) reads texture position (160, 160).
  const cv::Matx33d frameToTexture = shift * h.inv();
  cv::Mat out;
  // WARP_INVERSE_MAP says the matrix already leads from output to source; without it OpenCV would
  // invert it once more.
  cv::warpPerspective(texture, out, cv::Mat(frameToTexture), cv::Size(kWidth, kHeight),
                      cv::INTER_LANCZOS4 | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT);
  cv::theRNG().state = rng();
  cv::Mat n(out.size(), CV_32F);
  cv::randn(n, 0.0, noise);
  // Noise is added after the warp, so interpolation does not smooth it and key and frame get
  // independent noise. The conversion to bytes then rounds and limits values to 0 to 255.
  out += n;
  cv::Mat bytes;
  out.convertTo(bytes, CV_8U);
  return bytes;
}

// Level 0 first; every further level the 2 x 2 mean of the one above.
std::vector<cv::Mat> pyramidOf(const cv::Mat& level0) {
  std::vector<cv::Mat> levels = {level0};
  for (int l = 1; l < kLevels; ++l) {
    // A fresh matrix for every level; reusing one would let resize write over the level already
    // stored. The sizes run 2048 x 1536, 1024 x 768, 512 x 384 and 256 x 192.
    cv::Mat next;
    cv::resize(levels.back(), next, cv::Size(levels.back().cols / 2, levels.back().rows / 2), 0, 0, cv::INTER_AREA);
    levels.push_back(next);
  }
  return levels;
}

// The views point into the matrices' pixels and own nothing, so the pyramid must outlive them. The
// second field is the row stride in bytes.
std::vector<PyramidLevelView> viewsOf(const std::vector<cv::Mat>& pyramid) {
  std::vector<PyramidLevelView> views;
  for (const cv::Mat& m : pyramid) {
    views.push_back({m.data, static_cast<int32_t>(m.step[0]), m.cols, m.rows});
  }
  return views;
}

// Largest distance between the two images of a level-0 corner, after dividing by the third
// coordinate, so the scale of either matrix does not matter.
double cornerError(const cv::Matx33d& estimate, const cv::Matx33d& truth) {
  double worst = 0.0;
  for (const cv::Point2d c : {cv::Point2d(0, 0), cv::Point2d(kWidth - 1, 0), cv::Point2d(0, kHeight - 1),
                              cv::Point2d(kWidth - 1, kHeight - 1)}) {
    const cv::Vec3d a = estimate * cv::Vec3d(c.x, c.y, 1.0);
    const cv::Vec3d b = truth * cv::Vec3d(c.x, c.y, 1.0);
    worst = std::max(worst, std::hypot(a[0] / a[2] - b[0] / b[2], a[1] / a[2] - b[1] / b[2]));
  }
  return worst;
}

// Both pyramids start at level 0, and truth maps key positions to frame positions at that level.
struct Pair {
  std::vector<cv::Mat> key;
  std::vector<cv::Mat> frame;
  cv::Matx33d truth;
};

// One motion model as each aligner names it; name is also the key into the pairs and the
// summaries.
struct ModelSetup {
  const char* name;
  MotionModel motionModel;
  int eccModel;
};

const ModelSetup kModels[] = {
    {"translation", kMotionTranslation, cv::MOTION_TRANSLATION},
    {"euclidean", kMotionEuclidean, cv::MOTION_EUCLIDEAN},
    {"affine", kMotionAffine, cv::MOTION_AFFINE},
    {"homography", kMotionHomography, cv::MOTION_HOMOGRAPHY},
};

cv::Matx33d randomTransform(MotionModel model, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double tx = 18.0 * u(rng), ty = 14.0 * u(rng);
  if (model == kMotionTranslation) return {1, 0, tx, 0, 1, ty, 0, 0, 1};
  const double cx = (kWidth - 1) * 0.5, cy = (kHeight - 1) * 0.5;
  const double angle = 1.2 * u(rng) * 3.141592653589793 / 180.0;
  const double c = std::cos(angle), s = std::sin(angle);
  cv::Matx33d m(c, -s, 0, s, c, 0, 0, 0, 1);
  // Affine and homography both get this extra stretch of up to 1.5 % and shear of up to 0.8 %;
  // only the homography goes on to the perspective terms.
  if (model != kMotionEuclidean) {
    m = m * cv::Matx33d(1.0 + 0.015 * u(rng), 0.008 * u(rng), 0, 0.008 * u(rng), 1.0 + 0.015 * u(rng), 0, 0, 0, 1);
  }
  if (model == kMotionHomography) m(2, 0) = 3e-6 * u(rng), m(2, 1) = 3e-6 * u(rng);
  const cv::Matx33d toCentre(1, 0, -cx, 0, 1, -cy, 0, 0, 1);
  const cv::Matx33d back(1, 0, cx + tx, 0, 1, cy + ty, 0, 0, 1);
  // Moves the centre to the origin, transforms, and moves it back with the shift added, so
  // rotation and perspective act about the image centre.
  cv::Matx33d h = back * m * toCentre;
  // Centring changes the last element when there is perspective: 3e-6 in x alone leaves 1 - 3e-6 *
  // 1023.5 = 0.9969. Dividing brings it back to 1.
  return h * (1.0 / h(2, 2));
}

std::map<std::string, std::vector<Pair>>& pairsByModel() {
  static std::map<std::string, std::vector<Pair>> pairs;
  // Filled on the first call only. Both aligners then get the same pairs, each pair with a texture
  // of its own.
  if (pairs.empty()) {
    std::mt19937 rng(2024);
    for (const ModelSetup& m : kModels) {
      for (int i = 0; i < kPairsPerModel; ++i) {
        const cv::Mat texture = makeTexture(rng);
        Pair p;
        p.truth = randomTransform(m.motionModel, rng);
        p.key = pyramidOf(renderFrame(texture, cv::Matx33d::eye(), 2.0, rng));
        p.frame = pyramidOf(renderFrame(texture, p.truth, 2.0, rng));
        pairs[m.name].push_back(std::move(p));
      }
    }
  }
  return pairs;
}

cv::Matx33d alignOurs(const ModelSetup& m, const Pair& p) {
  MotionResult result;
  alignGlobalMotion(m.motionModel, kLevels, viewsOf(p.key), viewsOf(p.frame), result);
  // A failure counts as no motion, so its error is the size of the true displacement, as for an
  // ECC run that throws at every level.
  if (result.failed) return cv::Matx33d::eye();
  const float* h = result.h;
  return {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8]};
}

// ECC from the coarsest level to level 0, the warp carried between levels as
// the aligner carries its own. A level where ECC throws keeps its start.
cv::Matx33d alignEcc(const ModelSetup& m, const Pair& p) {
  // ECC takes a 3 x 3 float warp for a homography and a 2 x 3 one for the other models, and starts
  // from the identity.
  cv::Mat warp = m.eccModel == cv::MOTION_HOMOGRAPHY ? cv::Mat::eye(3, 3, CV_32F) : cv::Mat::eye(2, 3, CV_32F);
  // Stops after 50 iterations or once the correlation gains less than 1e-5, at each level.
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 50, 1e-5);
  for (int l = kLevels - 1; l >= 0; --l) {
    try {
      // The warp is both start and result. With the key as template it maps key to frame, the same
      // direction as truth.
      cv::findTransformECC(p.key[l], p.frame[l], warp, m.eccModel, criteria, cv::noArray(), 5);
    } catch (const cv::Exception&) {
    }
    // Positions double on the next finer level, so a shift of 3 pixels becomes 6 while the
    // perspective terms, which multiply positions, are halved. The linear part stays. Level 0 has
    // no finer level and is left as it is.
    if (l > 0) {
      warp.at<float>(0, 2) *= 2.0f;
      warp.at<float>(1, 2) *= 2.0f;
      if (warp.rows == 3) {
        warp.at<float>(2, 0) *= 0.5f;
        warp.at<float>(2, 1) *= 0.5f;
      }
    }
  }
  // Supplies the last row 0 0 1 when the warp has only two rows.
  cv::Matx33d h = cv::Matx33d::eye();
  for (int i = 0; i < warp.rows; ++i) {
    for (int j = 0; j < 3; ++j) h(i, j) = warp.at<float>(i, j);
  }
  return h;
}

struct Summary {
  double medianError = 0, maxError = 0, msPerFrame = 0;
};
std::map<std::string, Summary> gOurs, gEcc;

template <typename Align>
void runAligner(benchmark::State& state, const ModelSetup& m, Align align, std::map<std::string, Summary>& out) {
  // Fetched before the timed loop; at throws if the model has no pairs.
  const std::vector<Pair>& pairs = pairsByModel().at(m.name);
  std::vector<double> errors;
  double seconds = 0.0;
  for (auto _ : state) {
    // Each iteration repeats the same pairs, so the errors of the last one are kept while the time
    // adds up over all.
    errors.clear();
    const auto start = std::chrono::steady_clock::now();
    for (const Pair& p : pairs) errors.push_back(cornerError(align(m, p), p.truth));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::sort(errors.begin(), errors.end());
  Summary s;
  s.medianError = errors[errors.size() / 2];
  s.maxError = errors.back();
  // Averages over every alignment made: 3 iterations of 5 pairs divide by 15.
  s.msPerFrame = 1000.0 * seconds / static_cast<double>(state.iterations() * pairs.size());
  out[m.name] = s;
  state.counters["median_err_px"] = s.medianError;
  state.counters["max_err_px"] = s.maxError;
  state.counters["ms_per_frame"] = s.msPerFrame;
}

void registerAll() {
  // The lambdas below hold m by reference and run after this function returns, which works because
  // kModels lives as long as the program.
  for (const ModelSetup& m : kModels) {
    benchmark::RegisterBenchmark((std::string("Ours/") + m.name).c_str(),
                                 [&m](benchmark::State& st) { runAligner(st, m, alignOurs, gOurs); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark((std::string("Ecc/") + m.name).c_str(),
                                 [&m](benchmark::State& st) { runAligner(st, m, alignEcc, gEcc); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the pairs before any benchmark runs.
  pairsByModel();
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n%-12s %28s %28s %10s %10s\n", "model", "ours: median / max / ms", "ECC: median / max / ms",
              "speed x", "err ratio");
  for (const ModelSetup& m : kModels) {
    // Skips a model for which a benchmark filter left out either side.
    if (!gOurs.count(m.name) || !gEcc.count(m.name)) continue;
    const Summary& o = gOurs[m.name];
    const Summary& e = gEcc[m.name];
    // Speed is ECC time over ours, so above 1 means ours is faster; the error ratio is ours over
    // ECC's, so below 1 means ours is closer. The floor of 1e-9 avoids dividing by zero.
    std::printf("%-12s %9.4f %9.4f %8.2f %9.4f %9.4f %8.1f %10.1f %10.2f\n", m.name, o.medianError, o.maxError,
                o.msPerFrame, e.medianError, e.maxError, e.msPerFrame, e.msPerFrame / o.msPerFrame,
                o.medianError / std::max(e.medianError, 1e-9));
  }
  benchmark::Shutdown();
  return 0;
}
