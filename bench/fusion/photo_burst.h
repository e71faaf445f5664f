// Bursts rendered from photographs as a camera delivers them: the photograph
// decoded from sRGB to linear light as the scene's radiance, seen through a
// lens (a Gaussian blur at native resolution; a photograph resized up to the
// frame is smooth already), mosaicked GRBG before white balance, 15-bit
// samples above a black level with the noise of the library's default noise
// table, and each frame moved against the key frame by a handheld homography
// with sub-sample translation, a small rotation and scale and a trace of
// perspective; optionally an object moving across the frames, and objects of
// saturated red painted into the photograph.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "raw_frames.h"

// A photograph in linear light: three floats per pixel, 0 .. 1, row after row.
struct LinearPhoto {
    int width = 0;
    int height = 0;
    std::vector<float> rgb;

    float at(int channel, int x, int y) const { return rgb[(size_t(y) * size_t(width) + size_t(x)) * 3 + size_t(channel)]; }
};

// Reads an 8-bit PNG (libpng) or JPEG (libjpeg-turbo) photograph, grey or
// colour, and decodes its sRGB values to linear light. Throws
// std::runtime_error when the file cannot be read.
LinearPhoto readPhotograph(const std::string& path);

struct PhotoBurstSettings {
    int width = 2048;
    int height = 1536;
    int frames = 8;
    // Resized up to cover the frame (centred); otherwise the frame is the
    // photograph's pixels from (cropX, cropY), blurred by the lens.
    bool upscaled = false;
    int cropX = 0, cropY = 0;
    double lensSigma = 0.6;  // pixels, native resolution only (up to 2)
    uint32_t seed = 1;       // frame motion and noise
    bool movingObject = false;
    // Discs of saturated red (R about ten times G and more than that B, in
    // radiance), textured by the photograph's luminance, painted into the
    // photograph before the lens.
    bool saturatedObjects = false;
    float wbGains[4] = {1.0f, 1.9f, 1.6f, 1.0f};  // Gr, R, B, Gb: the raw frame is radiance / gain
    float exposure = 0.8f;                        // radiance 1 of the green phases at this share of the range
    uint32_t blackLevel = 1024;
    bool noise = true;  // false: the clean frames
};

struct PhotoBurst {
    int width = 0, height = 0;
    std::vector<Mosaic> frames;  // frame 0 is the key
    std::vector<double> truth;   // the key frame without noise, unrounded
    // Per frame, the transform from the key frame's half-resolution
    // coordinates to the frame's, row-major, as alignment gives it (frame 0:
    // the identity).
    std::vector<std::array<double, 9>> transforms;
    // Samples of the key frame that the moving object covers in some frame
    // (with a margin of a few samples); empty without a moving object.
    std::vector<uint8_t> objectPath;
};

// One channel of a photograph.
struct PhotoPlane {
    int width = 0, height = 0;
    std::vector<float> v;
    float at(int x, int y) const { return v[size_t(y) * size_t(width) + size_t(x)]; }
};

// What the frames of a burst see, without noise. Scene points are the key
// frame's pixels (full resolution).
class PhotoScene {
public:
    PhotoScene(const LinearPhoto& photo, const PhotoBurstSettings& s);
    ~PhotoScene();
    // Frame pixel to scene point, row-major (frame 0: the identity).
    std::array<double, 9> pose(int frame) const;
    // The clean sample of a Bayer phase (0 Gr, 1 R, 2 B, 3 Gb) that sees
    // scene point (u, v) in a frame.
    double clean(int frame, int phase, double u, double v) const;
    // Whether the moving object covers the scene point in some frame (with a
    // margin of a few samples).
    bool onObjectPath(double u, double v) const;

    const PhotoBurstSettings s;

private:
    double radiance(int channel, double u, double v) const;
    // The moving object: a disc moving right by 2.5% of the width per frame.
    double objectRadius() const { return 0.09 * s.height; }
    double objectX(int frame) const { return (0.3 + 0.025 * frame) * s.width; }
    double objectY() const { return 0.55 * s.height; }

    void paintSaturatedObjects();

    std::vector<PhotoPlane> planes_;     // the photograph's channels
    double scale_ = 1.0;            // photograph pixels per scene pixel, inverted
    double ox_ = 0.0, oy_ = 0.0;    // the photograph's pixel at scene point (0, 0)
};

PhotoBurst renderPhotoBurst(const LinearPhoto& photo, const PhotoBurstSettings& s);
