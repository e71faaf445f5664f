// Device runtime benchmarks: a surface-copy kernel against a parallel memcpy
// of the same bytes on the same number of threads (the ratio is printed at
// the end), and the launch overhead of an empty kernel.
#include "gk/gk_runtime.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
// Device program image linked into the executable; C linkage keeps the symbol names unmangled. The
// size goes to loadProgram along with it.
extern const unsigned char gkTestProgram[];
extern const uint32_t gkTestProgramSize;
}

namespace {

constexpr uint32_t kWidth = 4096;
constexpr uint32_t kHeight = 3072;
// Edge of the block each kernel thread copies. Both surface dimensions have to be multiples of it,
// since copyKernel divides by it and a remainder would leave an edge uncopied: 4096 / 32 = 128 and
// 3072 / 32 = 96 threads.
constexpr uint32_t kBlock = 32;

// Ends the process on the first failure, as the later steps use the objects created by the earlier
// ones.
void check(GkStatus s, const char* what)
{
    if (s != GK_SUCCESS) {
        std::fprintf(stderr, "%s failed: %d\n", what, s);
        std::exit(1);
    }
}

// Workers the runtime uses: its pool counts the launching thread.
unsigned threadCount()
{
    if (const char* env = std::getenv("GKRT_WORKERS")) {
        long n = std::strtol(env, nullptr, 10);
        // Text that is not a number parses as 0 and, like a value out of range, falls through to
        // the hardware count.
        if (n >= 1 && n <= 1024) {
            return unsigned(n);
        }
    }
    unsigned n = std::thread::hardware_concurrency();
    // The standard lets hardware_concurrency return 0 when the count is unknown.
    return n == 0 ? 1 : n;
}

// Device objects and the two surfaces shared by the benchmarks. The first call of get() builds
// them, so their setup cost falls outside the timed loops as long as each benchmark calls get()
// before its loop.
struct Runtime {
    GkDevice* device = nullptr;
    GkProgram* program = nullptr;
    GkTask* task = nullptr;
    GkQueue* queue = nullptr;
    uint32_t pitch = 0;
    uint32_t size = 0;
    uint8_t* src = nullptr;
    uint8_t* dst = nullptr;
    SurfaceIndex* srcIndex = nullptr;
    SurfaceIndex* dstIndex = nullptr;

    static Runtime& get()
    {
        static Runtime r;
        return r;
    }

    Runtime()
    {
        // RTLD_NOW resolves the library's symbols at once, so a missing one is reported here and
        // not in the middle of a measurement. The handle stays open because the device code lives
        // in that library.
        void* module = dlopen("libvdrv11gkrt64.so", RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            std::fprintf(stderr, "cannot load the runtime: %s\n", dlerror());
            std::exit(1);
        }
        auto create = reinterpret_cast<CreateGkDeviceFn>(dlsym(module, "CreateGkDevice"));
        uint32_t version = 0;
        check(create(&device, &version, 0), "CreateGkDevice");
        check(device->loadProgram(gkTestProgram, gkTestProgramSize, program), "loadProgram");
        check(device->createTask(task), "createTask");
        check(device->createQueue(queue), "createQueue");
        // Fills pitch and size; size is the byte count for the allocations, the memcpy baseline
        // and the final comparison.
        check(device->query2DSurfaceLayout(kWidth, kHeight, GK_SURFACE_FORMAT_R16_UINT, pitch, size), "layout");
        src = static_cast<uint8_t*>(std::aligned_alloc(4096, size));
        dst = static_cast<uint8_t*>(std::aligned_alloc(4096, size));
        for (uint32_t i = 0; i < size; ++i) {
            // Consecutive bytes differ and the pattern repeats after 256 bytes, so against a
            // zeroed destination a skipped region shows up in the comparison.
            src[i] = uint8_t(i * 7);
        }
        std::memset(dst, 0, size);
        GkHostSurface2D* s = nullptr;
        GkHostSurface2D* d = nullptr;
        // The surfaces are laid over src and dst, so both allocations have to outlive them. The
        // kernel's output is read straight from dst, with no copy back.
        check(device->createHost2DSurface(kWidth, kHeight, GK_SURFACE_FORMAT_R16_UINT, src, s), "surface");
        check(device->createHost2DSurface(kWidth, kHeight, GK_SURFACE_FORMAT_R16_UINT, dst, d), "surface");
        check(s->getIndex(srcIndex), "getIndex");
        check(d->getIndex(dstIndex), "getIndex");
    }

    // Makes a new kernel on each call and binds a thread space of width x height threads to it.
    // Callers keep the result and launch it repeatedly.
    GkKernel* kernel(const char* name, uint32_t width, uint32_t height)
    {
        GkKernel* k = nullptr;
        GkThreadSpace* ts = nullptr;
        check(device->createKernel(program, name, k), name);
        check(device->createThreadSpace(width, height, ts), "createThreadSpace");
        check(k->bindThreadSpace(ts), "bindThreadSpace");
        return k;
    }

    // Runs one kernel as the library does: reset, add, sync, enqueue.
    void launch(GkKernel* k)
    {
        // The one task object is reused, so it is emptied before the kernel is added again.
        task->reset();
        check(task->addKernel(k), "addKernel");
        check(task->addSync(), "addSync");
        // No event is requested and nothing here waits afterwards. Callers stop their clock and
        // read dst right after this returns, so they rely on enqueue to come back with the work
        // done.
        GkEvent* none = GK_NO_EVENT;
        check(queue->enqueue(task, none), "enqueue");
    }
};

// The same bytes copied by memcpy, one slice per thread, on a pool of the
// same size as the runtime's (the calling thread included).
class ParallelMemcpy {
public:
    // The barriers count n parties: n - 1 workers and the thread that calls copy(). With n = 1 no
    // worker is started. The threads start in the body, when the barriers and the job fields are
    // already constructed.
    explicit ParallelMemcpy(unsigned n) : n_(n), start_(n), done_(n)
    {
        for (unsigned i = 1; i < n_; ++i) {
            threads_.emplace_back([this, i] {
                for (;;) {
                    start_.arrive_and_wait();
                    // Checked right after the start barrier, the one point where idle workers
                    // wait; a stopping worker leaves without reaching done_.
                    if (stop_.load()) {
                        return;
                    }
                    slice(i);
                    done_.arrive_and_wait();
                }
            });
        }
    }
    ~ParallelMemcpy()
    {
        // The flag has to be set before the barrier opens, otherwise the workers would take the
        // release for a new copy and then wait at done_ for good.
        stop_.store(true);
        start_.arrive_and_wait();
        for (auto& t : threads_) {
            t.join();
        }
    }
    void copy(uint8_t* dst, const uint8_t* src, size_t size)
    {
        // The job fields are plain members: they are written while the workers wait, and the start
        // barrier makes them visible. This allows one caller at a time.
        dst_ = dst;
        src_ = src;
        size_ = size;
        start_.arrive_and_wait();
        slice(0);
        // Returns when the last slice is finished, so the fields may then be overwritten by the
        // next call.
        done_.arrive_and_wait();
    }

private:
    void slice(unsigned i)
    {
        // Each slice ends where the next begins, so there is no gap or overlap even if the size
        // does not divide evenly: 10 bytes on 3 threads give 0-3, 3-6 and 6-10.
        size_t begin = size_ * i / n_;
        size_t end = size_ * (i + 1) / n_;
        std::memcpy(dst_ + begin, src_ + begin, end - begin);
    }
    unsigned n_;
    std::barrier<> start_;
    std::barrier<> done_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    uint8_t* dst_ = nullptr;
    const uint8_t* src_ = nullptr;
    size_t size_ = 0;
};

ParallelMemcpy& memcpyPool()
{
    // Kept for the whole run, so that threads are not created anew for each copy.
    static ParallelMemcpy pool(threadCount());
    return pool;
}

GkKernel* copyKernel()
{
    static GkKernel* copy = [] {
        Runtime& r = Runtime::get();
        GkKernel* k = r.kernel("test_copy", kWidth / kBlock, kHeight / kBlock);
        // Static, so that the address passed to setArg stays valid for as long as the kernel.
        static uint32_t block = kBlock;
        check(k->setArg(0, 16, r.srcIndex), "setArg");
        check(k->setArg(1, 16, r.dstIndex), "setArg");
        check(k->setArg(2, 4, &block), "setArg");
        check(k->setArg(3, 4, &block), "setArg");
        return k;
    }();
    return copy;
}

void BM_CopyKernel(benchmark::State& state)
{
    Runtime& r = Runtime::get();
    GkKernel* copy = copyKernel();
    // Clears what an earlier benchmark may have copied, so that the comparison below tests this
    // kernel's output.
    std::memset(r.dst, 0, r.size);
    r.launch(copy);
    for (auto _ : state) {
        r.launch(copy);
    }
    if (std::memcmp(r.src, r.dst, r.size) != 0) {
        state.SkipWithError("the copy differs");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * r.size);
}

void BM_ParallelMemcpy(benchmark::State& state)
{
    Runtime& r = Runtime::get();
    memcpyPool().copy(r.dst, r.src, r.size);
    for (auto _ : state) {
        memcpyPool().copy(r.dst, r.src, r.size);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * r.size);
}

// Kernel copy against memcpy, interleaved so that both see the same load of
// a shared machine: the median time of each over many rounds.
double copyRatio()
{
    Runtime& r = Runtime::get();
    GkKernel* copy = copyKernel();
    std::vector<double> kernel, memcpy;
    auto time = [](auto&& f) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // An odd number of rounds gives a true middle element, index 50 after sorting; single slow
    // rounds do not move it.
    for (int i = 0; i < 101; ++i) {
        kernel.push_back(time([&] { r.launch(copy); }));
        memcpy.push_back(time([&] { memcpyPool().copy(r.dst, r.src, r.size); }));
    }
    std::sort(kernel.begin(), kernel.end());
    std::sort(memcpy.begin(), memcpy.end());
    // Time of memcpy over time of the kernel equals the kernel's throughput over memcpy's: 4 ms
    // against 5 ms gives 0.8.
    return memcpy[memcpy.size() / 2] / kernel[kernel.size() / 2];
}

void BM_EmptyLaunch(benchmark::State& state)
{
    Runtime& r = Runtime::get();
    // The arguments are the thread space: 128 x 96 is the copy kernel's, 1 x 1 leaves mostly the
    // fixed cost of a launch.
    GkKernel* empty = r.kernel("test_empty", uint32_t(state.range(0)), uint32_t(state.range(1)));
    r.launch(empty);
    for (auto _ : state) {
        r.launch(empty);
    }
}

// Bilinear sampler lookups, one per output element, as the gain-map upscale does.
void BM_SamplerLookup(benchmark::State& state)
{
    Runtime& r = Runtime::get();
    const uint32_t tw = 64, th = 48, ow = 2048, oh = 1536;
    uint32_t pitch = 0, size = 0;
    check(r.device->query2DSurfaceLayout(tw, th, GK_SURFACE_FORMAT_R32_FLOAT, pitch, size), "layout");
    auto* table = static_cast<float*>(std::aligned_alloc(4096, size));
    // Runs over the whole allocation, including whatever padding the pitch adds to the rows.
    for (uint32_t i = 0; i < size / 4; ++i) {
        table[i] = float(i % 97);
    }
    GkHostSurface2D* tableSurface = nullptr;
    check(r.device->createHost2DSurface(tw, th, GK_SURFACE_FORMAT_R32_FLOAT, table, tableSurface), "surface");
    SurfaceIndex* image = nullptr;
    check(r.device->createSamplerSurface(tableSurface, image), "createSamplerSurface");
    GkSampler* sampler = nullptr;
    GkSamplerState samplerState{{1, 1, 3, 3, 3}};
    check(r.device->createSampler(&samplerState, sampler), "createSampler");
    SurfaceIndex* samplerIndex = nullptr;
    check(sampler->getIndex(samplerIndex), "getIndex");
    GkSurface2D* out = nullptr;
    check(r.device->create2DSurface(ow, oh, GK_SURFACE_FORMAT_R32_FLOAT, out), "create2DSurface");
    SurfaceIndex* outIndex = nullptr;
    check(out->getIndex(outIndex), "getIndex");
    GkKernel* k = r.kernel("test_sample", ow, oh);
    // Reciprocals of the output size, 1/2048 and 1/1536.
    float du = 1.0f / ow, dv = 1.0f / oh;
    check(k->setArg(0, 16, samplerIndex), "setArg");
    check(k->setArg(1, 16, image), "setArg");
    check(k->setArg(2, 16, outIndex), "setArg");
    check(k->setArg(3, 4, &du), "setArg");
    check(k->setArg(4, 4, &dv), "setArg");
    r.launch(k);
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        r.launch(k);
    }
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    // Worker time per lookup: wall time times workers over lookups.
    state.counters["ns_per_lookup"] = ns * threadCount() / (double(ow) * oh * double(state.iterations()));
}

// Wall time is used because the work is spread over several threads, and the main thread's CPU
// time would miss most of it.
BENCHMARK(BM_CopyKernel)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParallelMemcpy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SamplerLookup)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyLaunch)->Args({128, 96})->Args({1, 1})->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Measured after the registered benchmarks and independent of the benchmark filter, so this
    // line is printed even when the copy benchmarks are filtered out.
    std::printf("copy kernel / parallel memcpy throughput, %ux%u 16-bit surface, %u threads: %.2f "
                "(median of 101 interleaved rounds; aim: 0.8 or better)\n",
                kWidth, kHeight, threadCount(), copyRatio());
    benchmark::Shutdown();
    return 0;
}
