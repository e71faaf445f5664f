// The same work as the benchmarked entries, done by Eigen (in its own
// translation unit, built for this processor).
#pragma once

namespace eigen_side {

// dst = src^-1 for a row-major n x n matrix, n = 3 to 6.
void invert(int n, const float* src, float* dst);

// Least-squares x of the column-major rows x 8 system a x = b (Householder QR).
void qr_solve8(const float* a_colmajor, int rows, const float* b, float* x);

// y = m v for a row-major 8 x 8 matrix.
void mul_vec8(const float* m, const float* v, float* y);

}  // namespace eigen_side
