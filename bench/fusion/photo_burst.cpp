/*
 * Turns a decoded photograph into a burst of noisy raw frames with known truth. Code values become
 * linear floats, PhotoScene splits them into planes and places the frame on them, and
 * renderPhotoBurst maps each frame pixel through that frame's pose to a scene point and asks
 * clean() for the sample there. Sampling runs on several threads, which share the const scene and
 * write separate rows. Poses and noise derive from the settings' seed together with frame and row
 * numbers, so a result does not depend on the number of threads.
 */
#include "photo_burst.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include "kernels/sample_range.h"
#include "scene.h"

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

File openFile(const std::string& path) {
    File file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw std::runtime_error("cannot open " + path);
    return file;
}

// sRGB code values 0 .. 255 to linear light.
std::array<float, 256> srgbTable() {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) {
        const double v = i / 255.0;
        // Code 10 gives v = 0.0392 and takes the linear segment (about 0.0030), while code 11
        // gives 0.0431 and takes the power curve.
        t[size_t(i)] = float(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    return t;
}

LinearPhoto fromSrgb(int width, int height, const std::vector<uint8_t>& rgb8) {
    static const std::array<float, 256> linear = srgbTable();
    LinearPhoto p;
    p.width = width;
    p.height = height;
    p.rgb.resize(rgb8.size());
    for (size_t i = 0; i < rgb8.size(); ++i) p.rgb[i] = linear[rgb8[i]];
    return p;
}

LinearPhoto readPng(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        throw std::runtime_error("libpng cannot read " + path + ": " + image.message);
    // The format has to be set between the two libpng calls: the first fills in width and height
    // from the header, and PNG_IMAGE_SIZE below derives the buffer size from them and this format.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        throw std::runtime_error("libpng cannot decode " + path + ": " + image.message);
    }
    return fromSrgb(int(image.width), int(image.height), rgb);
}

struct JpegError {
    // Must stay the first member: libjpeg hands back only a pointer to the manager, and jpegFail
    // casts that pointer to the whole JpegError to reach the jump buffer.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// Replaces libjpeg's default handler, which would end the process. An error_exit handler must not
// return to the library, so this one jumps back to the setjmp in readJpeg, where the failure
// becomes an exception.
void jpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

LinearPhoto readJpeg(const std::string& path) {
    File file = openFile(path);
    jpeg_decompress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegFail;
    std::vector<uint8_t> rgb;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        throw std::runtime_error("libjpeg cannot decode " + path);
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file.get());
    jpeg_read_header(&info, TRUE);
    // Set after jpeg_read_header, which fills in the default output space, and before
    // jpeg_start_decompress, which acts on it. Grey files thus also come out with three bytes per
    // pixel, as rowBytes assumes.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    const size_t rowBytes = size_t(info.output_width) * 3;
    rgb.resize(rowBytes * info.output_height);
    while (info.output_scanline < info.output_height) {
        // jpeg_read_scanlines advances output_scanline, so the target row is worked out afresh on
        // each pass and the loop needs no counter.
        JSAMPROW row = rgb.data() + rowBytes * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    const int w = int(info.output_width), h = int(info.output_height);
    jpeg_destroy_decompress(&info);
    return fromSrgb(w, h, rgb);
}

PhotoPlane channel(const LinearPhoto& p, int c) {
    PhotoPlane out{p.width, p.height, std::vector<float>(size_t(p.width) * size_t(p.height))};
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) out.v[size_t(y) * size_t(p.width) + size_t(x)] = p.at(c, x, y);
    return out;
}

// The lens at native resolution: each photograph pixel is a point of the
// scene, and the lens spreads it by a Gaussian of the given sigma. A frame's
// sample at any position sums the Gaussian's weights of the pixels within
// 3 sigma (normalised to 1), so every frame, the key frame included, sees the
// same continuous image. (Sigmas up to 2 pixels.)
float lensSample(const PhotoPlane& p, double sigma, double x, double y) {
    // Sigma 0.6 gives ceil(1.8) = 2, so the loops visit offsets -2 .. 3, six pixels per axis. The
    // limit of 6 means at most 14 weights, which fit the arrays of 16; raising it means enlarging
    // them. Sigma must be above zero because k divides by its square.
    const int r = std::min(6, int(std::ceil(3.0 * sigma)));
    const int ix = int(std::floor(x)), iy = int(std::floor(y));
    float wx[16], wy[16];
    float sx = 0.0f, sy = 0.0f;
    const double k = -0.5 / (sigma * sigma);
    // Runs to r + 1 because x lies between ix and ix + 1: the extra pixel on the right keeps the
    // window covering r pixels on both sides of x.
    for (int i = -r; i <= r + 1; ++i) {
        sx += wx[i + r] = float(std::exp(k * (ix + i - x) * (ix + i - x)));
        sy += wy[i + r] = float(std::exp(k * (iy + i - y) * (iy + i - y)));
    }
    float s = 0.0f;
    for (int j = -r; j <= r + 1; ++j) {
        // Rows and columns outside the photograph repeat its border pixel, so the weights keep
        // their full sum near the edges.
        const float* row = &p.v[size_t(std::clamp(iy + j, 0, p.height - 1)) * size_t(p.width)];
        float t = 0.0f;
        for (int i = -r; i <= r + 1; ++i) t += wx[i + r] * row[std::clamp(ix + i, 0, p.width - 1)];
        s += wy[j + r] * t;
    }
    return s / (sx * sy);
}

// Lanczos-3 weights of the six pixels around a position, in 1/1024 pixel
// steps, each set summing to 1: a photograph resized up.
constexpr int kTaps = 6;
constexpr int kPhases = 1024;

struct Lanczos {
    std::vector<std::array<float, kTaps>> w = std::vector<std::array<float, kTaps>>(kPhases);
    Lanczos() {
        const double pi = 3.14159265358979323846;
        auto sinc = [&](double x) { return x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x); };
        for (int p = 0; p < kPhases; ++p) {
            const double f = double(p) / kPhases;
            double sum = 0.0;
            std::array<double, kTaps> d{};
            for (int i = 0; i < kTaps; ++i) {
                // Offsets of the taps from the position: for f = 0.5 they are -2.5, -1.5 .. 2.5.
                // For f = 0 the last tap is exactly 3 away and gets weight 0.
                const double x = double(i - 2) - f;
                d[size_t(i)] = std::fabs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
                sum += d[size_t(i)];
            }
            // The windowed sinc's six values do not sum to exactly 1, so without this division a
            // flat area would change brightness slightly with the phase.
            for (int i = 0; i < kTaps; ++i) w[size_t(p)][size_t(i)] = float(d[size_t(i)] / sum);
        }
    }
};

float sample(const PhotoPlane& p, const Lanczos& l, double x, double y) {
    const double fx = std::floor(x), fy = std::floor(y);
    const int ix = int(fx), iy = int(fy);
    // Rounds to the nearest phase. A fraction such as 0.9998 rounds to 1024, one past the table,
    // and min holds it at the last phase instead of moving on to the next pixel.
    const auto& wx = l.w[size_t(std::min(kPhases - 1, int((x - fx) * kPhases + 0.5)))];
    const auto& wy = l.w[size_t(std::min(kPhases - 1, int((y - fy) * kPhases + 0.5)))];
    float s = 0.0f;
    for (int j = 0; j < kTaps; ++j) {
        const int yy = std::clamp(iy + j - 2, 0, p.height - 1);
        const float* row = &p.v[size_t(yy) * size_t(p.width)];
        float r = 0.0f;
        // Away from the left and right borders all six taps lie inside the row, so the inner loop
        // can skip the clamping; both branches give the same sum there.
        if (ix - 2 >= 0 && ix + 3 < p.width)
            for (int i = 0; i < kTaps; ++i) r += wx[size_t(i)] * row[ix + i - 2];
        else
            for (int i = 0; i < kTaps; ++i) r += wx[size_t(i)] * row[std::clamp(ix + i - 2, 0, p.width - 1)];
        s += wy[size_t(j)] * r;
    }
    return s;
}

using Matrix = std::array<double, 9>;

// Row-major product a * b. Applied to a point, b acts first and a second, which sets the order of
// the arguments in handheldPose and halfResolution.
Matrix multiply(const Matrix& a, const Matrix& b) {
    Matrix c{};
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j) c[size_t(3 * r + j)] += a[size_t(3 * r + k)] * b[size_t(3 * k + j)];
    return c;
}

// Inverse as the adjugate over the determinant, with A, B and C the cofactors of the first row.
// The matrix must not be singular, since there is no check for a zero determinant.
Matrix invert(const Matrix& m) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    const double det = a * A + b * B + c * C;
    return Matrix{A / det, -(b * i - c * h) / det, (b * f - c * e) / det,
                  B / det, (a * i - c * g) / det,  -(a * f - c * d) / det,
                  C / det, -(a * h - b * g) / det, (a * e - b * d) / det};
}

// A homography is defined only up to a common factor; dividing by the last element fixes that
// element at 1, which must not be zero beforehand.
Matrix normalised(Matrix m) {
    const double w = m[8];
    for (double& v : m) v /= w;
    return m;
}

// Frame pixel to scene point (the key frame's pixel): about the frame's
// centre, a rotation of up to 0.1 degree, a scale within 0.1%, a translation
// of up to 3 pixels in each direction and a perspective term that moves the
// corners by up to about a tenth of a pixel.
Matrix handheldPose(const PhotoBurstSettings& s, int frame) {
    if (frame == 0) return Matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Seeding from the frame number makes each pose a function of settings and frame alone,
    // whatever calls came before. The draws below are taken in a fixed order, so reordering them
    // changes every rendered burst.
    std::seed_seq seeds{s.seed, uint32_t(frame), 0x9e3779b9u};
    std::mt19937 rng(seeds);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double angle = unit(rng) * 0.1 * 3.14159265358979323846 / 180.0;
    const double scale = 1.0 + 0.001 * unit(rng);
    const double tx = 3.0 * unit(rng), ty = 3.0 * unit(rng);
    const double gx = 1e-7 * unit(rng), gy = 1e-7 * unit(rng);
    const double cx = 0.5 * (s.width - 1), cy = 0.5 * (s.height - 1);
    const Matrix centred{scale * std::cos(angle), -scale * std::sin(angle), tx,
                         scale * std::sin(angle), scale * std::cos(angle),  ty,
                         gx,                      gy,                       1.0};
    // Read from right to left: move the frame's centre to the origin, apply the motion there, then
    // move back, so that rotation and scale leave the centre in place apart from the translation.
    return normalised(multiply(multiply(Matrix{1, 0, cx, 0, 1, cy, 0, 0, 1}, centred),
                               Matrix{1, 0, -cx, 0, 1, -cy, 0, 0, 1}));
}

// Key frame to frame at half resolution: half-resolution pixel (x, y) stands
// for the quad centred on full-resolution (2x + 0.5, 2y + 0.5).
Matrix halfResolution(const Matrix& keyToFrame) {
    // The two matrices are inverses of each other. With a shift of 3 full-resolution pixels, x =
    // 10 goes up to 20.5, moves to 23.5 and comes down to 11.5, a shift of 1.5.
    const Matrix up{2, 0, 0.5, 0, 2, 0.5, 0, 0, 1}, down{0.5, 0, -0.25, 0, 0.5, -0.25, 0, 0, 1};
    return normalised(multiply(multiply(down, keyToFrame), up));
}

float smoothstep(float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// Rows [0, rows) split over the machine's threads.
template <typename RowFunction>
void parallelRows(int rows, RowFunction f) {
    // hardware_concurrency may return 0 when the count is unknown; at least one thread must run or
    // no row would be done.
    const int n = std::max(1, int(std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t)
        threads.emplace_back([&, t] {
            // Thread t takes rows t, t + n, t + 2n and so on. All threads call the same f at once,
            // so it may write only to data belonging to its row, and an exception leaving it would
            // end the process.
            for (int y = t; y < rows; y += n) f(y);
        });
    for (std::thread& t : threads) t.join();
}

}  // namespace

LinearPhoto readPhotograph(const std::string& path) {
    const std::string ext = path.size() >= 4 ? path.substr(path.size() - 4) : "";
    // Only these two spellings select PNG; any other ending, or a path shorter than four
    // characters, goes to the JPEG reader, which throws if it cannot decode the file.
    return ext == ".png" || ext == ".PNG" ? readPng(path) : readJpeg(path);
}

PhotoScene::PhotoScene(const LinearPhoto& photo, const PhotoBurstSettings& settings) : s(settings) {
    const int W = s.width, H = s.height;
    if (!s.upscaled && (s.cropX < 0 || s.cropY < 0 || s.cropX + W > photo.width || s.cropY + H > photo.height))
        throw std::invalid_argument("the crop does not lie inside the photograph");
    for (int c = 0; c < 3; ++c) planes_.push_back(channel(photo, c));
    // The larger ratio makes the photograph cover the frame in both directions. A 512 x 512
    // photograph for 2048 x 1536 has ratios 4 and 3, so the scale is 4; the frame then spans 512 x
    // 384 of its pixels, with ox_ = 0 and oy_ = 64.
    scale_ = s.upscaled ? std::max(double(W) / photo.width, double(H) / photo.height) : 1.0;
    ox_ = s.upscaled ? 0.5 * (photo.width - W / scale_) : s.cropX;
    oy_ = s.upscaled ? 0.5 * (photo.height - H / scale_) : s.cropY;
    // Comes last because painting converts frame positions with scale_, ox_ and oy_ and alters the
    // planes filled above.
    if (s.saturatedObjects) paintSaturatedObjects();
}

void PhotoScene::paintSaturatedObjects() {
    // Centre and radius as shares of the frame's width and height.
    struct Disc {
        double x, y, r;
    };
    const Disc discs[] = {{0.2, 0.3, 0.12}, {0.55, 0.25, 0.07}, {0.8, 0.6, 0.15}, {0.35, 0.75, 0.09}, {0.62, 0.7, 0.04}};
    PhotoPlane& R = planes_[0];
    PhotoPlane& G = planes_[1];
    PhotoPlane& B = planes_[2];
    for (const Disc& d : discs) {
        // In the photograph's pixels: the edge ramps over one of them.
        const double cx = (d.x * s.width + 0.5) / scale_ - 0.5 + ox_, cy = (d.y * s.height + 0.5) / scale_ - 0.5 + oy_;
        const double r = d.r * s.height / scale_;
        for (int y = std::max(0, int(cy - r - 2)); y <= std::min(R.height - 1, int(cy + r + 2)); ++y)
            for (int x = std::max(0, int(cx - r - 2)); x <= std::min(R.width - 1, int(cx + r + 2)); ++x) {
                // Half a pixel inside the radius the cover is 1, on the radius 0.5, and half a
                // pixel outside it 0.
                const float cover = smoothstep(float(r - std::hypot(x - cx, y - cy)) + 0.5f);
                if (cover <= 0.0f) continue;
                const size_t i = size_t(y) * size_t(R.width) + size_t(x);
                // Taken before the three planes are overwritten. A luminance of 0.2 gives red 0.15
                // + 0.7 * 0.4 = 0.43; from 0.5 upwards red stays at 0.85.
                const float luma = 0.2126f * R.v[i] + 0.7152f * G.v[i] + 0.0722f * B.v[i];
                const float red = 0.15f + 0.7f * std::min(1.0f, 2.0f * luma);
                R.v[i] += cover * (red - R.v[i]);
                G.v[i] += cover * (red / 12.0f - G.v[i]);
                B.v[i] += cover * (red / 16.0f - B.v[i]);
            }
    }
}

PhotoScene::~PhotoScene() = default;

std::array<double, 9> PhotoScene::pose(int frame) const { return handheldPose(s, frame); }

double PhotoScene::radiance(int c, double u, double v) const {
    // Built once on first use and then only read. The rendering threads may arrive here together,
    // and the language guarantees that just one of them initialises it.
    static const Lanczos lanczos;
    const PhotoPlane& p = planes_[size_t(c)];
    // The halves convert between pixel indices and pixel centres: at scale 4 with no offset, scene
    // point 0 reads the photograph at 0.125 - 0.5 = -0.375. The native branch only shifts by the
    // crop.
    return s.upscaled ? sample(p, lanczos, (u + 0.5) / scale_ - 0.5 + ox_, (v + 0.5) / scale_ - 0.5 + oy_)
                      : lensSample(p, s.lensSigma, u + ox_, v + oy_);
}

bool PhotoScene::onObjectPath(double u, double v) const {
    if (!s.movingObject) return false;
    for (int f = 0; f < s.frames; ++f)
        if (std::hypot(u - objectX(f), v - objectY()) < objectRadius() + 4.0) return true;
    return false;
}

double PhotoScene::clean(int frame, int phase, double u, double v) const {
    // Phases 0 and 3 are both green (plane 1), phase 1 is red (plane 0) and phase 2 is blue (plane
    // 2).
    const int c = phase == 1 ? 0 : phase == 2 ? 2 : 1;
    double value = radiance(c, u, v);
    if (s.movingObject) {
        // The disc carries the scene turned by half a turn about its place in the key frame.
        const double x0 = objectX(0), y0 = objectY(), dx = u - objectX(frame), dy = v - y0;
        // The halved distance makes this edge two pixels wide: cover is 1 one pixel inside the
        // radius and 0 one pixel outside.
        const float cover = smoothstep(float(objectRadius() - std::hypot(dx, dy)) * 0.5f + 0.5f);
        if (cover > 0.0f) value += cover * (radiance(c, x0 - dx, y0 - dy) - value);
    }
    const double range = double(STRELL_FULL_SCALE) - double(s.blackLevel);
    // With exposure 0.8, radiance 1 lands at 0.8 of the range above black for gain 1, and at about
    // 0.42 for gain 1.9. The clamp models clipping and also catches values below zero, which the
    // negative lobes of the Lanczos weights can produce.
    return double(s.blackLevel) + std::clamp(value / s.wbGains[phase] * s.exposure, 0.0, 1.0) * range;
}

PhotoBurst renderPhotoBurst(const LinearPhoto& photo, const PhotoBurstSettings& s) {
    const int W = s.width, H = s.height;
    const PhotoScene scene(photo, s);
    PhotoBurst b;
    b.width = W;
    b.height = H;
    b.truth.resize(size_t(W) * size_t(H));
    for (int f = 0; f < s.frames; ++f) {
        const Matrix pose = scene.pose(f);
        // The pose leads from frame to key, while the burst stores key to frame, hence the
        // inversion before the change to half resolution.
        b.transforms.push_back(halfResolution(invert(pose)));
        Mosaic m{W, H, std::vector<uint16_t>(size_t(W) * size_t(H))};
        parallelRows(H, [&](int y) {
            // Each row has its own generator. One shared between rows would be a data race, and
            // would tie the noise to the order in which threads run.
            std::seed_seq seeds{s.seed, uint32_t(f), uint32_t(y)};
            std::mt19937 rng(seeds);
            std::normal_distribution<double> gauss(0.0, 1.0);
            for (int x = 0; x < W; ++x) {
                const double w = pose[6] * x + pose[7] * y + pose[8];
                const double u = (pose[0] * x + pose[1] * y + pose[2]) / w;
                const double v = (pose[3] * x + pose[4] * y + pose[5]) / w;
                const double clean = scene.clean(f, (y & 1) * 2 + (x & 1), u, v);
                const double noisy = s.noise ? clean + defaultNoiseSigma(clean, 1.0) * gauss(rng) : clean;
                // Noise can carry a sample past either end of the range, so it is clamped before
                // the narrowing to 16 bits, where a negative value would wrap round.
                m.samples[size_t(y) * size_t(W) + size_t(x)] =
                    uint16_t(std::clamp(std::lround(noisy), 0L, long(STRELL_FULL_SCALE)));
                if (f == 0) b.truth[size_t(y) * size_t(W) + size_t(x)] = clean;
            }
        });
        b.frames.push_back(std::move(m));
    }
    if (s.movingObject) {
        b.objectPath.assign(size_t(W) * size_t(H), 0);
        parallelRows(H, [&](int y) {
            // Frame 0 has the identity pose, so the key frame's pixel (x, y) can be passed
            // directly as a scene point.
            for (int x = 0; x < W; ++x) b.objectPath[size_t(y) * size_t(W) + size_t(x)] = scene.onObjectPath(x, y);
        });
    }
    return b;
}
