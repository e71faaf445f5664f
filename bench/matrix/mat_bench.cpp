// Small-matrix library against Eigen, measured in one run: inverses of orders
// 3 to 6, the QR least-squares solve of a 1000 x 8 system and matrix times
// vector of 8 x 8. Prints, per case, Eigen's time over ours (above 1: the
// library is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mat_bench_eigen.h"
#include "spx/spx_mat.h"

namespace {

// Both sides of a case step through the pool with k = (k + 1) % kPool. The largest pool, 16
// matrices of 8 x 8 floats, takes 4 KiB.
constexpr int kPool = 16;  // distinct operands, cycled through

// The values depend only on n and seed. The ours and eigen cases call it with equal arguments and
// so work on identical operands.
std::vector<float> random_floats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// kPool well-conditioned row-major n x n matrices.
std::vector<float> matrices(int n) {
    // The order doubles as the seed, so each n has its own fixed pool; n = 3 draws 16 * 9 = 144
    // values.
    std::vector<float> m = random_floats(size_t(kPool) * n * n, uint32_t(n));
    // Raises the diagonal from about [-1, 1] to [3, 5]. For n = 3 each diagonal entry is then at
    // least 3 against an off-diagonal row sum of at most 2, so the matrix is invertible.
    for (int k = 0; k < kPool; ++k)
        for (int i = 0; i < n; ++i) m[size_t(k) * n * n + size_t(i) * n + i] += 4.0f;
    return m;
}

void invert_ours(benchmark::State& state, int n) {
    const std::vector<float> src = matrices(n);
    // Allocated before the loop so that no allocation is timed. The scratch buffer holds n * n + n
    // floats, 12 for n = 3.
    std::vector<float> dst(size_t(n) * n), buffer(size_t(n) * n + n);
    int k = 0;
    for (auto _ : state) {
        // Strides are in bytes: 4 * n from row to row and 4 between elements of a packed float
        // matrix. DoNotOptimize keeps the returned value alive, and ClobberMemory below makes the
        // writes to dst count as observed.
        benchmark::DoNotOptimize(spx_mat_invert_f32(src.data() + size_t(k) * n * n, 4 * n, 4,
                                                    buffer.data(), dst.data(), 4 * n, 4, n));
        benchmark::ClobberMemory();
        k = (k + 1) % kPool;
    }
}

void invert_eigen(benchmark::State& state, int n) {
    const std::vector<float> src = matrices(n);
    std::vector<float> dst(size_t(n) * n);
    int k = 0;
    for (auto _ : state) {
        // The time includes the switch on n inside the call, since the order is a run-time
        // argument here as it is for the library.
        eigen_side::invert(n, src.data() + size_t(k) * n * n, dst.data());
        benchmark::ClobberMemory();
        k = (k + 1) % kPool;
    }
}

constexpr int kRows = 1000, kCols = 8;

void qr_solve_ours(benchmark::State& state) {
    // Seeds 1 and 2 are repeated in qr_solve_eigen, so both solve the same overdetermined system.
    const std::vector<float> a = random_floats(size_t(kRows) * kCols, 1), b = random_floats(kRows, 2);
    std::vector<float> qr(a.size()), buffer(kRows), x(kCols);
    for (auto _ : state) {
        // The factors go to qr and leave a untouched, so every iteration factors the same matrix.
        // The solve reads both qr and buffer as the decomposition left them, so it must follow
        // with the same two arrays.
        spx_mat_qr_decomp_f32(a.data(), 4 * kCols, 4, buffer.data(), qr.data(), 4 * kCols, 4, kCols, kRows);
        spx_mat_qr_solve_f32(qr.data(), 4 * kCols, 4, buffer.data(), b.data(), 4, x.data(), 4, kCols, kRows);
        benchmark::ClobberMemory();
    }
}

void qr_solve_eigen(benchmark::State& state) {
    const std::vector<float> a = random_floats(size_t(kRows) * kCols, 1), b = random_floats(kRows, 2);
    std::vector<float> a_col(a.size()), x(kCols);  // the same matrix in Eigen's own (column) order
    // Reordered outside the timed loop, so Eigen is not charged for it. Element (2, 3) moves from
    // index 2 * 8 + 3 = 19 to 3 * 1000 + 2 = 3002.
    for (int i = 0; i < kRows; ++i)
        for (int j = 0; j < kCols; ++j) a_col[size_t(j) * kRows + i] = a[size_t(i) * kCols + j];
    for (auto _ : state) {
        eigen_side::qr_solve8(a_col.data(), kRows, b.data(), x.data());
        benchmark::ClobberMemory();
    }
}

void mul_vec_ours(benchmark::State& state) {
    const std::vector<float> m = matrices(8), v = random_floats(size_t(kPool) * 8, 3);
    float y[8];
    int k = 0;
    for (auto _ : state) {
        // Matrix k starts 64 floats after the one before and its vector 8 floats after; 32 is the
        // row stride in bytes, 8 floats of 4.
        spx_mat_mul_vec_f32(m.data() + size_t(k) * 64, 32, 4, 8, 8, v.data() + k * 8, 4, 8, y, 4);
        benchmark::ClobberMemory();
        k = (k + 1) % kPool;
    }
}

void mul_vec_eigen(benchmark::State& state) {
    const std::vector<float> m = matrices(8), v = random_floats(size_t(kPool) * 8, 3);
    float y[8];
    int k = 0;
    for (auto _ : state) {
        eigen_side::mul_vec8(m.data() + size_t(k) * 64, v.data() + k * 8, y);
        benchmark::ClobberMemory();
        k = (k + 1) % kPool;
    }
}

// Console output as usual, and each case's time kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // The median of the repetitions (runs of one benchmark come in one batch).
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    void PrintRatios(const std::vector<std::string>& cases) const {
        std::printf("\nEigen time / our time, medians (above 1: the library is faster)\n");
        for (const std::string& c : cases) {
            // A case lacking either time, for instance because a benchmark filter left it out, is
            // skipped. The suffixes must match the names registered in main.
            const auto ours = times_.find(c + "/ours"), eigen = times_.find(c + "/eigen");
            if (ours == times_.end() || eigen == times_.end()) continue;
            std::printf("  %-14s ours %9.1f ns   eigen %9.1f ns   ratio %5.2f\n", c.c_str(), ours->second,
                        eigen->second, eigen->second / ours->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

// Repetitions alternate with nothing else, so each case is timed several times
// and compared by its median: the machines are shared and noisy.
benchmark::internal::Benchmark* repeated(benchmark::internal::Benchmark* b) {
    // The reporter takes its times from the median aggregate, which exists only with repetitions;
    // of five it is the third fastest.
    return b->Repetitions(5)->MinTime(0.1)->ReportAggregatesOnly(true);
}

int main(int argc, char** argv) {
    std::vector<std::string> cases;
    for (int n = 3; n <= 6; ++n) {
        // The bare name goes into cases and the suffixed ones into the registry; PrintRatios joins
        // them again by appending the same suffixes.
        const std::string name = "invert" + std::to_string(n);
        repeated(benchmark::RegisterBenchmark((name + "/ours").c_str(), invert_ours, n));
        repeated(benchmark::RegisterBenchmark((name + "/eigen").c_str(), invert_eigen, n));
        cases.push_back(name);
    }
    repeated(benchmark::RegisterBenchmark("qr_solve_1000x8/ours", qr_solve_ours));
    repeated(benchmark::RegisterBenchmark("qr_solve_1000x8/eigen", qr_solve_eigen));
    cases.push_back("qr_solve_1000x8");
    repeated(benchmark::RegisterBenchmark("mul_vec_8x8/ours", mul_vec_ours));
    repeated(benchmark::RegisterBenchmark("mul_vec_8x8/eigen", mul_vec_eigen));
    cases.push_back("mul_vec_8x8");

    // Takes the flags it knows out of argv, so whatever is left is unknown and ends the program
    // before anything is timed.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    // The reporter gathers the medians during this call, so the ratios can be printed only after
    // it.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(cases);
    std::printf("small-matrix level: %d\n", spx_mat_get_cpu_level());
    benchmark::Shutdown();
    return 0;
}
