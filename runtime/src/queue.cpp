// Tasks, the queue, events, and the execution of a task on the worker pool.
#include "queue.h"

#include "device.h"
#include "profile.h"
#include "sampler.h"
#include "scheduler.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <new>

namespace gkrt {

// One kernel of a task, ready to run: resolved arguments and its space.
struct Launch {
    // The kernel's entry gets a pointer to this part; its device field points back to the whole
    // Launch, which is how the services find their way here.
    GkLaunch abi{};
    GkKernelEntry entry = nullptr;
    bool groups = false;
    uint32_t runLength = 1;   // threads per run (thread kernels)
    uint32_t runsPerRow = 1;
    std::vector<GkArg> args;
    // Surface arguments in args point into this vector, so it must not be resized after they are
    // set.
    std::vector<GkSurface> views;
    Device* device = nullptr;
    WorkerPool* pool = nullptr;
    // Atomic because any worker may report a failure while others are running. The atomics also
    // make a Launch immovable, so the queue holds each through a unique_ptr and its address stays
    // the same as the list grows.
    std::atomic<bool> failed{false};
    std::atomic<int32_t> failCode{0};
};

namespace {

// A thread space is cut into about this many runs per worker, so that uneven
// runs even out; workers take them a few at a time while their part is full
// (about 8 takes per worker: a grain, the most the pool hands out at once),
// single runs near its end.
constexpr uint64_t kRunsPerWorker = 16;
constexpr uint64_t kTakesPerWorker = 8;

int servicePrint(const GkLaunch* launch, const char* format, ...)
{
    auto* l = static_cast<Launch*>(launch->device);
    char text[GK_PRINT_RECORD_BYTES];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) {
        return -1;
    }
    // vsnprintf returns the length the whole text would have had. A longer text is cut to the
    // buffer less its terminating zero; without the min, append would read past the array.
    size_t len = std::min(size_t(n), sizeof text - 1);
    return l->device->printBuffer().append(text, len);
}

// Only marks the launch: the kernel's other runs are not stopped. Queue::submit looks at the mark
// once the pool has finished the launch, and then leaves out the task's remaining kernels.
void serviceFail(const GkLaunch* launch, int32_t code)
{
    auto* l = static_cast<Launch*>(launch->device);
    l->failCode.store(code, std::memory_order_relaxed);
    l->failed.store(true, std::memory_order_relaxed);
}

// Filled by position, so the order must follow the fields of GkServices.
const GkServices kServices = {servicePrint, sample2d, sample2dRow, serviceFail};

// Turns the flat item numbers the pool hands out into coordinates, row by row. With a width of
// 1000, 13 runs a row and 77 threads a run, item 25 is row 1, run 12, so x goes from 924 to 1000:
// the min cuts the last run, which would end at 1001. For groups an item is one group: with 4
// across, item 9 is y 2, x 2 - 1 = 1.
void runChunk(void* context, uint64_t begin, uint64_t end, unsigned worker)
{
    auto* l = static_cast<Launch*>(context);
    GkThreadRun run{};
    run.worker = worker;
    run.workerCount = l->pool->workerCount();
    run.scratch = l->pool->scratch(worker);
    const uint32_t width = l->abi.width;
    for (uint64_t i = begin; i < end; ++i) {
        if (l->groups) {
            run.y = uint32_t(i / width);
            run.x0 = uint32_t(i % width);
            run.x1 = run.x0 + 1;
        } else {
            run.y = uint32_t(i / l->runsPerRow);
            run.x0 = uint32_t(i % l->runsPerRow) * l->runLength;
            run.x1 = std::min(run.x0 + l->runLength, width);
        }
        l->entry(&l->abi, &run);
    }
}

// Resolves the captured argument bytes: scalars point into them, surface
// indices become views of live surfaces.
GkStatus resolveArgs(const Device& device, const TaskKernel& k, Launch& l)
{
    // The scalar pointers lead into k.argBytes, so the task's captured bytes must stay in place
    // until the launch has run.
    const auto& decls = k.def->args;
    size_t surfaces = 0;
    for (const GkArgDecl& d : decls) {
        surfaces += d.kind == GK_ARG_KIND_SURFACE ? 1 : d.kind == GK_ARG_KIND_SURFACE_ARRAY ? GK_SURFACE_ARRAY_LENGTH : 0;
    }
    // Sized in full before any address is taken: growing the vector later would leave the earlier
    // arguments pointing at freed memory.
    l.views.resize(surfaces);
    l.args.resize(decls.size());
    size_t next = 0;
    for (size_t i = 0; i < decls.size(); ++i) {
        const uint8_t* bytes = k.argBytes.data() + k.argOffsets[i];
        GkArg& a = l.args[i];
        a.kind = decls[i].kind;
        a.size = decls[i].size;
        if (a.kind == GK_ARG_KIND_SCALAR) {
            a.value = bytes;
            continue;
        }
        uint32_t n = a.kind == GK_ARG_KIND_SURFACE ? 1 : GK_SURFACE_ARRAY_LENGTH;
        // An array argument points at the first of its consecutive views; the loop fills them from
        // indices that lie GK_SURFACE_ARG_BYTES apart.
        a.value = &l.views[next];
        for (uint32_t j = 0; j < n; ++j) {
            if (!device.indices().resolve(indexValueOf(bytes + j * GK_SURFACE_ARG_BYTES), l.views[next++])) {
                return GK_INVALID_SURFACE_INDEX;
            }
        }
    }
    return GK_SUCCESS;
}

// Splits rows only when there are too few of them to keep the workers evenly busy. With 8 workers
// the target is 128 runs: 1080 rows stay whole, while 10 rows of 1000 threads are cut 13 to a row,
// at 77 threads a run. Width, height and workers must be at least 1, since the divisions depend on
// them.
void planRuns(Launch& l, unsigned workers)
{
    const uint64_t w = l.abi.width;
    const uint64_t h = l.abi.height;
    const uint64_t target = kRunsPerWorker * workers;
    uint64_t perRow = h >= target ? 1 : std::min<uint64_t>(w, (target + h - 1) / h);
    uint64_t length = (w + perRow - 1) / perRow;
    l.runLength = uint32_t(length);
    // Counted again from the rounded-up length, because fewer runs may now cover the row: 10
    // threads cut 7 ways give a length of 2, and so 5 runs. Keeping 7 would start runs beyond the
    // row's end.
    l.runsPerRow = uint32_t((w + length - 1) / length);
}

// Bytes of the surfaces and buffers a launch was given: each read or written
// once at least.
uint64_t boundBytes(const Launch& l)
{
    uint64_t bytes = 0;
    for (const GkSurface& v : l.views) {
        // A buffer has a plain byte size, a surface is width x element size x height, and a
        // sampler adds nothing.
        if (v.kind == GK_SURFACE_KIND_BUFFER) {
            bytes += v.size;
        } else if (v.kind != GK_SURFACE_KIND_SAMPLER) {
            bytes += uint64_t(v.width) * v.elementSize * v.height;
        }
    }
    return bytes;
}

}  // namespace

// Captures the kernel as it is now: arguments and thread space size are copied, so later setArg
// calls, or destroying the thread space, do not change the task.
GkStatus Task::addKernel(GkKernel* kernel)
{
    if (!kernel) {
        return GK_NULL_POINTER;
    }
    if (!device_.owns(kernel)) {
        return GK_INVALID_OBJECT;
    }
    auto* k = static_cast<Kernel*>(kernel);
    if (k->def()->kind != GK_KERNEL_KIND_NONE && k->firstUnsetArg() >= 0) {
        return GK_ARG_NOT_SET;
    }
    GkThreadSpace* ts = k->threadSpace();
    if (ts && !device_.owns(ts)) {
        return GK_INVALID_THREAD_SPACE;  // destroyed since it was bound
    }
    try {
        // Slots left by a reset are filled again, reusing the memory of their vectors; a new one
        // is added only when none is left.
        if (count_ == kernels_.size()) {
            kernels_.emplace_back();
        }
        TaskKernel& t = kernels_[count_];
        t.def = k->def();
        t.argBytes.assign(k->argBytes().begin(), k->argBytes().end());
        t.argOffsets.assign(k->argOffsets().begin(), k->argOffsets().end());
        t.hasThreadSpace = ts != nullptr;
        t.width = ts ? static_cast<ThreadSpace*>(ts)->width : 0;
        t.height = ts ? static_cast<ThreadSpace*>(ts)->height : 0;
        // Raised last, so that running out of memory in the copies above leaves the task with the
        // kernels it had.
        ++count_;
        return GK_SUCCESS;
    } catch (const std::bad_alloc&) {
        return GK_OUT_OF_MEMORY;
    }
}

GkStatus Task::reset()
{
    // The slots stay allocated for addKernel to fill again; only the count says how many are in
    // use.
    count_ = 0;
    syncPoints_.clear();
    return GK_SUCCESS;
}

GkStatus Task::addSync()
{
    try {
        syncPoints_.push_back(kernels_.size());
        return GK_SUCCESS;
    } catch (const std::bad_alloc&) {
        return GK_OUT_OF_MEMORY;
    }
}

// Nothing to wait for: submit creates the event after the task's kernels have run.
GkStatus Event::wait(uint32_t)
{
    return GK_SUCCESS;
}

GkStatus Event::getExecutionTime(uint64_t& nanoseconds)
{
    nanoseconds = ns_;
    return GK_SUCCESS;
}

Queue::Queue(Device& device) : device_(device) {}

// Events the host did not destroy are freed here, so its pointers to them end with the queue.
Queue::~Queue()
{
    for (Event* e : events_) {
        delete e;
    }
    for (Event* e : spare_) {
        delete e;
    }
}

// event is read as well as written: GK_NO_EVENT on entry asks for none and is left alone, while
// any other value is replaced, by null on failure.
GkStatus Queue::enqueue(GkTask* task, GkEvent*& event, const GkThreadSpace* threadSpace)
{
    if (threadSpace && !device_.owns(threadSpace)) {
        if (event != GK_NO_EVENT) {
            event = nullptr;
        }
        return GK_INVALID_THREAD_SPACE;
    }
    return submit(task, event, static_cast<const ThreadSpace*>(threadSpace), nullptr);
}

GkStatus Queue::enqueueWithGroup(GkTask* task, GkEvent*& event, const GkThreadGroupSpace* groupSpace)
{
    if (!groupSpace || !device_.owns(groupSpace)) {
        if (event != GK_NO_EVENT) {
            event = nullptr;
        }
        return groupSpace ? GK_INVALID_THREAD_GROUP_SPACE : GK_NULL_POINTER;
    }
    return submit(task, event, nullptr, static_cast<const ThreadGroupSpace*>(groupSpace));
}

GkStatus Queue::submit(GkTask* task, GkEvent*& event, const ThreadSpace* threadSpace,
                       const ThreadGroupSpace* groupSpace)
{
    // Must be read before event is cleared, as the caller's wish is held in the same variable.
    const bool wantEvent = event != GK_NO_EVENT;
    if (wantEvent) {
        event = nullptr;
    }
    if (!task) {
        return GK_NULL_POINTER;
    }
    if (!device_.owns(task) || static_cast<Task*>(task)->kernels().empty()) {
        return GK_INVALID_TASK;
    }
    const auto kernels = static_cast<Task*>(task)->kernels();
    // Held until the task has run, because the launches and the event lists are shared: tasks
    // submitted from several threads run one after another.
    std::lock_guard<std::mutex> lock(submitMutex_);
    try {
        WorkerPool& pool = WorkerPool::instance();
        while (launches_.size() < kernels.size()) {
            launches_.push_back(std::make_unique<Launch>());
        }
        // Everything is checked before anything runs.
        for (size_t i = 0; i < kernels.size(); ++i) {
            const TaskKernel& k = kernels[i];
            if (k.def->kind == GK_KERNEL_KIND_NONE) {
                return GK_KERNEL_NOT_IMPLEMENTED;
            }
            Launch* l = launches_[i].get();
            // Launches are reused between tasks, so each field an earlier one may have changed is
            // set again here.
            l->abi = GkLaunch{};
            l->groups = false;
            l->runLength = 1;
            l->runsPerRow = 1;
            l->failed.store(false);
            l->failCode.store(0);
            l->device = &device_;
            l->pool = &pool;
            l->entry = k.def->entry;
            l->abi.abiVersion = GK_KERNEL_ABI_VERSION;
            l->abi.services = &kServices;
            l->abi.device = l;
            l->abi.groupWidth = 1;
            l->abi.groupHeight = 1;
            if (groupSpace) {
                if (k.def->kind != GK_KERNEL_KIND_GROUPS) {
                    return GK_INVALID_THREAD_SPACE;  // a thread kernel needs a thread space
                }
                l->groups = true;
                l->abi.width = groupSpace->groupsAcross;
                l->abi.height = groupSpace->groupsDown;
                l->abi.groupWidth = groupSpace->threadsAcross;
                l->abi.groupHeight = groupSpace->threadsDown;
            } else {
                if (k.def->kind != GK_KERNEL_KIND_THREADS) {
                    return GK_INVALID_THREAD_GROUP_SPACE;  // a group kernel needs a group space
                }
                // A space bound to the kernel wins over the one given to enqueue, which serves the
                // kernels that have none.
                if (k.hasThreadSpace) {
                    l->abi.width = k.width;
                    l->abi.height = k.height;
                } else if (threadSpace) {
                    l->abi.width = threadSpace->width;
                    l->abi.height = threadSpace->height;
                } else {
                    return GK_INVALID_THREAD_SPACE;
                }
                planRuns(*l, pool.workerCount());
            }
            GkStatus s = resolveArgs(device_, k, *l);
            if (s != GK_SUCCESS) {
                return s;
            }
            l->abi.argCount = uint32_t(l->args.size());
            // Taken only after resolveArgs, which may move the vector when resizing it.
            l->abi.args = l->args.data();
        }

        GkStatus status = GK_SUCCESS;
        const bool profile = profiling();
        const bool spans = timeline();
        uint64_t start = nowNs();
        for (size_t i = 0; i < kernels.size(); ++i) {
            Launch* l = launches_[i].get();
            uint64_t kernelStart = profile || spans ? nowNs() : 0;
            uint64_t items;
            uint64_t grain = 1;
            if (l->groups) {
                items = uint64_t(l->abi.width) * l->abi.height;
                // With 8 workers, 4096 groups give a grain of 4096 / 512 = 8; fewer than 512 would
                // give 0, which the max raises to 1. Thread kernels divide by 64 for 8 workers, so
                // 130 runs give 2.
                grain = std::max<uint64_t>(1, items / (uint64_t(pool.workerCount()) * 64));
            } else {
                items = uint64_t(l->abi.height) * l->runsPerRow;
                grain = std::max<uint64_t>(1, items / (uint64_t(pool.workerCount()) * kTakesPerWorker));
            }
            JobTimes times;
            pool.run(items, grain, runChunk, l, profile ? &times : nullptr);
            const uint64_t kernelEnd = profile || spans ? nowNs() : 0;
            if (profile) {
                recordLaunch(kernels[i].def->name, kernelEnd - kernelStart, boundBytes(*l), times);
            }
            if (spans) {
                recordSpan(kernels[i].def->name, kernelStart, kernelEnd);
            }
            // Later kernels may depend on what this one writes, so they are not started; the
            // caller gets no event either.
            if (l->failed.load()) {
                status = GK_KERNEL_FAILED;
                break;
            }
        }
        uint64_t end = nowNs();
        if (status != GK_SUCCESS) {
            return status;
        }
        if (wantEvent) {
            // Room is made first so that the push_back below cannot throw; otherwise an event just
            // created or taken from the spares would belong to neither list and leak.
            events_.reserve(events_.size() + 1);
            Event* e = nullptr;
            if (spare_.empty()) {
                e = new Event(end - start);
            } else {
                e = spare_.back();
                spare_.pop_back();
                e->setTime(end - start);
            }
            events_.push_back(e);
            event = e;
        }
        return GK_SUCCESS;
    } catch (const std::bad_alloc&) {
        return GK_OUT_OF_MEMORY;
    }
}

GkStatus Queue::destroyEvent(GkEvent*& event)
{
    if (!event) {
        return GK_NULL_POINTER;
    }
    std::lock_guard<std::mutex> lock(submitMutex_);
    // The pointer is only compared, not followed, until it is found among this queue's live
    // events, so an unknown one gives GK_INVALID_EVENT.
    auto it = std::find(events_.begin(), events_.end(), event);
    if (it == events_.end()) {
        return GK_INVALID_EVENT;
    }
    // Kept for a later submit to reuse. If the spare list cannot grow, the event is deleted
    // instead, so the call still succeeds and the entry is erased either way.
    try {
        spare_.push_back(*it);
    } catch (const std::bad_alloc&) {
        delete *it;
    }
    events_.erase(it);
    event = nullptr;
    return GK_SUCCESS;
}

}  // namespace gkrt
