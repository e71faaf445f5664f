// Thread spaces, tasks, the queue and its events, and the execution of a task.
//
// A task is a list of kernels (each with the arguments and thread space it had
// when added) and sync points. The queue runs a task when it is enqueued, on
// the calling thread and the device's worker pool, and returns when it is
// done: kernels run one after another in the order added, so every sync point
// holds (and so does the order of tasks). An event records the measured
// execution time; waiting for it never blocks.
#pragma once

#include "gk/gk_runtime.h"
#include "program.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace gkrt {

class Device;

class ThreadSpace final : public GkThreadSpace {
public:
    ThreadSpace(uint32_t w, uint32_t h) : width(w), height(h) {}
    ~ThreadSpace() override = default;
    const uint32_t width;
    const uint32_t height;
};

class ThreadGroupSpace final : public GkThreadGroupSpace {
public:
    ThreadGroupSpace(uint32_t ta, uint32_t td, uint32_t ga, uint32_t gd)
        : threadsAcross(ta), threadsDown(td), groupsAcross(ga), groupsDown(gd) {}
    ~ThreadGroupSpace() override = default;
    const uint32_t threadsAcross;
    const uint32_t threadsDown;
    const uint32_t groupsAcross;
    const uint32_t groupsDown;
};

// A kernel as captured by GkTask::addKernel.
struct TaskKernel {
    std::shared_ptr<const KernelDef> def;
    std::vector<uint8_t> argBytes;
    std::vector<uint32_t> argOffsets;
    bool hasThreadSpace = false;
    uint32_t width = 0;
    uint32_t height = 0;
};

class Task final : public GkTask {
public:
    explicit Task(Device& device) : device_(device) {}
    ~Task() override = default;
    GkStatus addKernel(GkKernel* kernel) override;
    GkStatus reset() override;
    GkStatus addSync() override;

    std::span<const TaskKernel> kernels() const { return {kernels_.data(), count_}; }
    // Sync points recorded after each kernel count (kernels run in order, so
    // each one holds by construction).
    const std::vector<size_t>& syncPoints() const { return syncPoints_; }

private:
    Device& device_;
    // The first count_ are the task's kernels; the records past them are kept
    // from before a reset, so that a task built again allocates nothing.
    std::vector<TaskKernel> kernels_;
    size_t count_ = 0;
    std::vector<size_t> syncPoints_;
};

class Event final : public GkEvent {
public:
    explicit Event(uint64_t ns) : ns_(ns) {}
    ~Event() override = default;
    void setTime(uint64_t ns) { ns_ = ns; }
    // The task is done when its enqueue returns, so a wait returns at once.
    GkStatus wait(uint32_t timeoutMs) override;
    GkStatus getExecutionTime(uint64_t& nanoseconds) override;

private:
    uint64_t ns_;
};

struct Launch;

class Queue final : public GkQueue {
public:
    explicit Queue(Device& device);
    ~Queue() override;
    // On success event receives a new event unless it was GK_NO_EVENT; on a
    // failure a requested event is set to null. A thread space passed here
    // serves the kernels that have none bound.
    GkStatus enqueue(GkTask* task, GkEvent*& event, const GkThreadSpace* threadSpace = nullptr) override;
    GkStatus destroyEvent(GkEvent*& event) override;
    // Runs every kernel of the task (group kernels) once per group of the space.
    GkStatus enqueueWithGroup(GkTask* task, GkEvent*& event, const GkThreadGroupSpace* groupSpace) override;

private:
    GkStatus submit(GkTask* task, GkEvent*& event, const ThreadSpace* threadSpace,
                    const ThreadGroupSpace* groupSpace);
    Device& device_;
    std::vector<Event*> events_;  // live events (a task's caller keeps few)
    std::vector<Event*> spare_;   // destroyed events, for the next enqueues
    // Launch records of the last task, reused by the next one so that a run
    // allocates nothing; enqueues and event destruction on one queue take turns.
    std::vector<std::unique_ptr<Launch>> launches_;
    std::mutex submitMutex_;
};

}  // namespace gkrt
