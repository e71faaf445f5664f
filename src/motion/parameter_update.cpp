/*
 * Fills one increment matrix from a solved step, then multiplies it from the left onto the
 * accumulated transform and measures how far the increment alone moves the level corners. The
 * model selects the pair in use, U1 with A or U2 with B, and the other pair is left untouched. No
 * state is kept between calls, so the caller's arrays carry the result from one step to the next.
 * The projective path relies on a bottom right entry of 1 in both U2 and B.
 */
#include "motion/parameter_update.h"

#include <cmath>

#include "motion/spx_includes.h"

namespace {

double cornerLength(double dx, double dy) { return std::sqrt(std::pow(dx, 2.0) + std::pow(dy, 2.0)); }

// Running maximum over the corners (0, 0), (w, 0), (0, h), (w, h): a later
// length replaces the running value unless the running value is strictly
// greater.
template <typename Displacement>
double largestCornerDisplacement(SpxSize size, Displacement displacement) {
  // The far corners lie at w and h, one past the last pixel index, whereas rotationUpdate takes
  // its centre from w - 1 and h - 1.
  const double w = size.width;
  const double h = size.height;
  const double corners[4][2] = {{0.0, 0.0}, {w, 0.0}, {0.0, h}, {w, h}};
  double largest = 0.0;
  for (int i = 0; i < 4; ++i) {
    const double length = displacement(corners[i][0], corners[i][1]);
    // Comparisons with NaN are false, so a NaN length replaces the maximum and is itself replaced
    // at the next corner; only a NaN at the last corner is returned.
    if (i == 0 || !(largest > length)) largest = length;
  }
  return largest;
}

// Reads the step as a rotation vector, axis times angle in radians, and goes through a unit
// quaternion to the matrix R. For example, (0, 0, pi/2) gives R01 = -1 and R10 = 1.
void rotationUpdate(double U2[3][3], const float* p, SpxSize size, const float focal[2]) {
  const float f = static_cast<float>(1.0 / static_cast<double>(focal[1]));
  const float r = f * focal[0];
  const double fd = f;
  const double rd = r;
  const double k = focal[0];

  const double t = std::sqrt(static_cast<double>(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
  double c = 1.0;
  double qx = 0.0;
  double qy = 0.0;
  double qz = 0.0;
  // A zero step would divide by zero below, so it keeps the quaternion (1, 0, 0, 0), which makes R
  // the identity.
  if (t != 0.0) {
    c = std::cos(t / 2.0);
    const double s = std::sin(t / 2.0);
    qx = static_cast<double>(p[0]) * s / t;
    qy = static_cast<double>(p[1]) * s / t;
    qz = static_cast<double>(p[2]) * s / t;
  }
  const double R00 = c * c + qx * qx - qy * qy - qz * qz;
  const double R01 = 2.0 * (qx * qy - c * qz);
  const double R02 = 2.0 * (qx * qz + c * qy);
  const double R10 = 2.0 * (qx * qy + c * qz);
  const double R11 = c * c - qx * qx + qy * qy - qz * qz;
  const double R12 = 2.0 * (qy * qz - c * qx);
  const double R20 = 2.0 * (qx * qz - c * qy);
  const double R21 = 2.0 * (qy * qz + c * qx);
  const double R22 = c * c - qx * qx - qy * qy + qz * qz;

  // M is diag(k, k, 1) * R * diag(fd, fd, 1) divided by R22, so its own bottom right entry is 1
  // and is not stored.
  const double M00 = rd * R00 / R22, M01 = rd * R01 / R22, M02 = k * R02 / R22;
  const double M10 = rd * R10 / R22, M11 = rd * R11 / R22, M12 = k * R12 / R22;
  const double M20 = fd * R20 / R22, M21 = fd * R21 / R22;

  const double cx = static_cast<double>(size.width - 1) * 0.5;
  const double cy = static_cast<double>(size.height - 1) * 0.5;
  // M acts about the image centre, so it is conjugated with the shift by (cx, cy) to act on pixel
  // coordinates. N is the bottom right entry of that product: cx = 50, M20 = 0.001 and M21 = 0
  // give N = 0.95.
  const double N = 1.0 - (cx * M20 + cy * M21);
  U2[0][0] = (M00 + cx * M20) / N;
  U2[0][1] = (M01 + cx * M21) / N;
  U2[0][2] = (M02 - cx * M00 - cy * M01 + N * cx) / N;
  U2[1][0] = (M10 + cy * M20) / N;
  U2[1][1] = (M11 + cy * M21) / N;
  U2[1][2] = (M12 - cx * M10 - cy * M11 + N * cy) / N;
  U2[2][0] = M20 / N;
  U2[2][1] = M21 / N;
  U2[2][2] = 1.0;
}

}  // namespace

void applyParameterUpdate(AlignModel model, double U1[2][3], double U2[3][3], const float* step, SpxSize size,
                          const float focal[2]) {
  const auto p = [step](int i) { return static_cast<double>(step[i]); };
  switch (model) {
    // The affine step is an offset from the identity, so a zero step leaves the transform as it
    // is.
    case kAlignAffine:
      U1[0][0] = 1.0 + p(0), U1[0][1] = p(1), U1[0][2] = p(2);
      U1[1][0] = p(3), U1[1][1] = 1.0 + p(4), U1[1][2] = p(5);
      break;
    // Here the translation comes first, in p(0) and p(1), and the angle in radians last.
    case kAlignEuclidean:
      U1[0][0] = std::cos(p(2)), U1[0][1] = -std::sin(p(2)), U1[0][2] = p(0);
      U1[1][0] = std::sin(p(2)), U1[1][1] = std::cos(p(2)), U1[1][2] = p(1);
      break;
    // The step holds the matrix entries themselves, not offsets: the identity is 1, 0, 0, 0, 1, 0,
    // 0, 0.
    case kAlignHomography:
      U2[0][0] = p(0), U2[0][1] = p(1), U2[0][2] = p(2);
      U2[1][0] = p(3), U2[1][1] = p(4), U2[1][2] = p(5);
      U2[2][0] = p(6), U2[2][1] = p(7), U2[2][2] = 1.0;
      break;
    case kAlignRotation:
      rotationUpdate(U2, step, size, focal);
      break;
    default:  // translation and any other value
      U1[0][0] = 1.0, U1[0][1] = 0.0, U1[0][2] = p(0);
      U1[1][0] = 0.0, U1[1][1] = 1.0, U1[1][2] = p(1);
      break;
  }
}

double composeAndMeasureUpdate(AlignModel model, double A[2][3], const double U1[2][3], double B[3][3],
                               const double U2[3][3], SpxSize size) {
  if (!alignModelIsProjective(model)) {
    // The products go to locals first because every new entry of A needs old entries of its
    // column.
    const double a00 = U1[0][0] * A[0][0] + U1[0][1] * A[1][0];
    const double a01 = U1[0][0] * A[0][1] + U1[0][1] * A[1][1];
    const double a02 = U1[0][0] * A[0][2] + U1[0][1] * A[1][2] + U1[0][2];
    const double a10 = U1[1][0] * A[0][0] + U1[1][1] * A[1][0];
    const double a11 = U1[1][0] * A[0][1] + U1[1][1] * A[1][1];
    const double a12 = U1[1][0] * A[0][2] + U1[1][1] * A[1][2] + U1[1][2];
    A[0][0] = a00, A[0][1] = a01, A[0][2] = a02;
    A[1][0] = a10, A[1][1] = a11, A[1][2] = a12;
    return largestCornerDisplacement(size, [U1](double x, double y) {
      return cornerLength((U1[0][0] - 1.0) * x + U1[0][1] * y + U1[0][2], U1[1][0] * x + (U1[1][1] - 1.0) * y + U1[1][2]);
    });
  }

  // N is the bottom right entry of U2 * B, by which the whole product is divided. With u20 =
  // 0.001, u21 = 0 and b02 = 100 it is 1.1.
  const double N = U2[2][0] * B[0][2] + U2[2][1] * B[1][2] + 1.0;
  double next[3][3];
  for (int i = 0; i < 3; ++i) {
    next[i][0] = (U2[i][0] * B[0][0] + U2[i][1] * B[1][0] + U2[i][2] * B[2][0]) / N;
    next[i][1] = (U2[i][0] * B[0][1] + U2[i][1] * B[1][1] + U2[i][2] * B[2][1]) / N;
  }
  next[0][2] = (U2[0][0] * B[0][2] + U2[0][1] * B[1][2] + U2[0][2]) / N;
  next[1][2] = (U2[1][0] * B[0][2] + U2[1][1] * B[1][2] + U2[1][2]) / N;
  next[2][2] = 1.0;
  // Row 2 of U2 * B uses u22 = 1 explicitly in the sum.
  next[2][0] = (U2[2][0] * B[0][0] + U2[2][1] * B[1][0] + U2[2][2] * B[2][0]) / N;
  next[2][1] = (U2[2][0] * B[0][1] + U2[2][1] * B[1][1] + U2[2][2] * B[2][1]) / N;

  bool sane = true;
  for (const auto& r : next) {
    for (double v : r) sane = sane && !std::isnan(v);
  }
  // B is overwritten before the quadrangle test because that test reads B; a failure then replaces
  // it with the identity.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) B[i][j] = next[i][j];
  }
  // The corner values in quad are not used, only the status, and anything other than SPX_OK causes
  // the reset.
  if (sane) {
    const SpxRect rect = {0, 0, size.width, size.height};
    double quad[4][2];
    sane = spx_img_quad_from_homography(&rect, quad, B) == SPX_OK;
  }
  if (!sane) {
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) B[i][j] = i == j ? 1.0 : 0.0;
    }
    // An update that moves no corner also returns 0.0, so the value alone does not reveal a reset.
    return 0.0;
  }
  // With u20 = 0.001 as the sole departure from the identity, corner (100, 0) has d = 1.1 and
  // lands at x = 90.9, a displacement of about 9.1.
  return largestCornerDisplacement(size, [U2](double x, double y) {
    const double d = U2[2][0] * x + U2[2][1] * y + 1.0;
    const double X = (U2[0][0] * x + U2[0][1] * y + U2[0][2]) / d;
    const double Y = (U2[1][0] * x + U2[1][1] * y + U2[1][2]) / d;
    return cornerLength(X - x, Y - y);
  });
}
