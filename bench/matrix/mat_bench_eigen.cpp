/*
 * Wraps caller-owned raw arrays in Eigen maps and runs fixed-size inversion, Householder least
 * squares and matrix-vector products on them, writing each result straight into the caller's
 * output.
 */
#include "mat_bench_eigen.h"

#include <Eigen/Dense>

namespace eigen_side {

namespace {
template <int N>
void invert_n(const float* src, float* dst) {
    using M = Eigen::Matrix<float, N, N, Eigen::RowMajor>;
    Eigen::Map<M> out(dst);
    out = Eigen::Map<const M>(src).inverse();
}
}  // namespace

void invert(int n, const float* src, float* dst) {
    switch (n) {
    case 3: invert_n<3>(src, dst); break;
    case 4: invert_n<4>(src, dst); break;
    case 5: invert_n<5>(src, dst); break;
    // Every order other than 3, 4 and 5 lands here and touches 36 floats in both arrays.
    default: invert_n<6>(src, dst); break;
    }
}

void qr_solve8(const float* a_colmajor, int rows, const float* b, float* x) {
    // Kept across calls so that Eigen, like the library, allocates nothing per solve.
    static thread_local Eigen::HouseholderQR<Eigen::Matrix<float, Eigen::Dynamic, 8>> qr(rows, 8);
    // Refactors on every call; the solve below uses these factors.
    qr.compute(Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, 8>>(a_colmajor, rows, 8));
    Eigen::Map<Eigen::Matrix<float, 8, 1>> out(x);
    out = qr.solve(Eigen::Map<const Eigen::VectorXf>(b, rows));
}

void mul_vec8(const float* m, const float* v, float* y) {
    using M = Eigen::Matrix<float, 8, 8, Eigen::RowMajor>;
    using V = Eigen::Matrix<float, 8, 1>;
    Eigen::Map<V> out(y);
    // noalias lets Eigen write into y without a temporary, so y must not overlap m or v.
    out.noalias() = Eigen::Map<const M>(m) * Eigen::Map<const V>(v);
}

}  // namespace eigen_side
