// The host reference of the local Laplacian filter.
#include <stdexcept>

#include "tonemap/local_laplacian.h"

void LocalLaplacianFilter::realizeCpu(const Halide::Buffer<short>&, Halide::Buffer<short>&, Halide::Buffer<float>&) {
    // Not built yet: asking for it must not pass silently.
    throw std::logic_error("The host reference of the local Laplacian filter is not built");
}
