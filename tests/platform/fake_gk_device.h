// A fake Gk device for the platform tests: records every call in order, can be
// told to fail any operation, and reports a configurable surface layout.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "gk/gk_runtime.h"

namespace fake {

// What getIndex of every buffer and surface returns.
inline GkStatus gIndexStatus = 0;

// Supplies the number that getIndex exposes. The getIndex overrides hand out a pointer to this
// member, not a copy, so the pointer is good for as long as the owning object lives. The inherited
// uint32_t constructor is also what make() looks for when it decides whether a type gets a number.
class Indexed {
public:
    explicit Indexed(uint32_t i) : index(i) {}
    SurfaceIndex index;
};

struct Surface2D : GkSurface2D, Indexed {
    using Indexed::Indexed;
    // The pointer is stored before the status is returned, so a test that sets gIndexStatus to a
    // failure still finds out filled in.
    GkStatus getIndex(SurfaceIndex*& out) override { out = &index; return gIndexStatus; }
};
struct HostSurface2D : GkHostSurface2D, Indexed {
    using Indexed::Indexed;
    // Keeps the caller's pointer as given. The fake never reads or writes through it.
    void* host = nullptr;
    GkStatus getIndex(SurfaceIndex*& out) override { out = &index; return gIndexStatus; }
};
struct Buffer : GkBuffer, Indexed {
    using Indexed::Indexed;
    GkStatus getIndex(SurfaceIndex*& out) override { out = &index; return gIndexStatus; }
};
struct HostBuffer : GkHostBuffer, Indexed {
    using Indexed::Indexed;
    void* host = nullptr;
    GkStatus getIndex(SurfaceIndex*& out) override { out = &index; return gIndexStatus; }
};
struct Sampler : GkSampler, Indexed {
    using Indexed::Indexed;
    GkStatus getIndex(SurfaceIndex*& out) override { out = &index; return gIndexStatus; }
};
struct Program : GkProgram {};
struct ThreadSpace : GkThreadSpace {};
struct ThreadGroupSpace : GkThreadGroupSpace {};

// Declared early because the objects below point back to their device, while Device itself creates
// them. Their method bodies therefore follow the class, at the end of the header.
class Device;

// Both methods go through device without checking it, so the pointer must be set before the first
// call. createKernel does that; a test that builds a Kernel by hand must do it itself.
struct Kernel : GkKernel {
    Device* device = nullptr;
    GkStatus setArg(uint32_t index, uint64_t size, const void* value) override;
    GkStatus bindThreadSpace(GkThreadSpace* threadSpace) override;
};

struct Task : GkTask {
    Device* device = nullptr;
    GkStatus addKernel(GkKernel* kernel) override;
    GkStatus reset() override;
    GkStatus addSync() override;
};

struct Event : GkEvent {
    Device* device = nullptr;
    // Copied from executionNs when the event is made, so changing the device's value later does
    // not affect an event that already exists.
    uint64_t ns = 0;
    GkStatus wait(uint32_t timeoutMs) override;
    GkStatus getExecutionTime(uint64_t& nanoseconds) override;
};

struct Queue : GkQueue {
    Device* device = nullptr;
    GkStatus enqueue(GkTask* task, GkEvent*& event, const GkThreadSpace* threadSpace) override;
    GkStatus destroyEvent(GkEvent*& event) override;
    GkStatus enqueueWithGroup(GkTask* task, GkEvent*& event, const GkThreadGroupSpace* groupSpace) override;
};

class Device : public GkDevice {
public:
    // Every call, in order, as "operation" or "operation detail".
    std::vector<std::string> calls;
    // Operations that return the given status instead of succeeding.
    std::map<std::string, GkStatus> failures;
    // What query2DSurfaceLayout reports.
    uint32_t layoutPitch = 0;
    // Returned as it stands, whatever width, height and format are asked for; pitch and size are
    // not checked against each other.
    uint32_t layoutSize = 0;
    // In nanoseconds: 2'500'000 is 2.5 ms.
    uint64_t executionNs = 2'500'000;
    // When true, both enqueue calls still succeed but leave the caller's event variable as it was.
    bool enqueueMakesNoEvent = false;
    // Arguments set, per kernel: index -> bytes.
    std::map<GkKernel*, std::map<uint32_t, std::vector<unsigned char>>> args;
    // Events made minus events destroyed, so 0 at the end of a test means that none was left
    // behind.
    int liveEvents = 0;
    // Raised by each make(), which includes events, tasks and queues, and lowered only by
    // destroy(). Kernels and events are released by other paths and stay counted.
    int liveObjects = 0;
    // The caller's pointer, not a copy of the code, so a test can compare it with the address it
    // passed in.
    const void* loadedCode = nullptr;
    uint32_t loadedSize = 0;

    // Compares the whole entry, detail included: "enqueue" does not match a recorded "enqueue
    // event".
    bool called(const std::string& call) const {
        for (const std::string& c : calls)
            if (c == call) return true;
        return false;
    }
    int count(const std::string& call) const {
        int n = 0;
        for (const std::string& c : calls) n += c == call;
        return n;
    }

    // Logs the call before looking for a failure, so a failed call shows up in calls too. Failures
    // are looked up by operation alone: an entry for "createBuffer" fails it for every size. Zero
    // means success, which lets callers write "if (GkStatus s = record(...)) return s".
    GkStatus record(const std::string& op, const std::string& detail = "") {
        calls.push_back(detail.empty() ? op : op + " " + detail);
        auto it = failures.find(op);
        return it == failures.end() ? 0 : it->second;
    }

    GkStatus createBuffer(uint32_t size, GkBuffer*& out) override {
        // A failure returns before anything is made, so out and the object count stay unchanged.
        // The other create methods keep the same order.
        if (GkStatus s = record("createBuffer", std::to_string(size))) return s;
        out = make<Buffer>();
        return 0;
    }
    GkStatus create2DSurface(uint32_t w, uint32_t h, GkSurfaceFormat f, GkSurface2D*& out) override {
        if (GkStatus s = record("create2DSurface", dims(w, h, f))) return s;
        out = make<Surface2D>();
        return 0;
    }
    GkStatus destroy2DSurface(GkSurface2D*& s) override { return destroy("destroy2DSurface", s); }
    GkStatus destroyBuffer(GkBuffer*& b) override { return destroy("destroyBuffer", b); }
    GkStatus createQueue(GkQueue*& out) override {
        if (GkStatus s = record("createQueue")) return s;
        // The concrete pointer is kept for a moment because out has the interface type, which
        // gives no access to the device field.
        auto* q = make<Queue>();
        q->device = this;
        out = q;
        return 0;
    }
    GkStatus loadProgram(const void* code, uint32_t size, GkProgram*& out, const char* options) override {
        // Only the presence of options is logged, not their text: 16 bytes give "loadProgram 16"
        // or "loadProgram 16 options".
        if (GkStatus s = record("loadProgram", std::to_string(size) + (options ? " options" : ""))) return s;
        loadedCode = code;
        loadedSize = size;
        out = make<Program>();
        return 0;
    }
    GkStatus createKernel(GkProgram*, const char* name, GkKernel*& out, const char*) override {
        if (GkStatus s = record("createKernel", name)) return s;
        Kernel* k = nullptr;
        // The most recently destroyed kernel comes back first. Reuse lets a test check code that
        // keys its data by kernel pointer. Entries in args for that address are kept until setArg
        // replaces them.
        if (!freeKernels_.empty()) {  // reuse a destroyed kernel's address
            k = freeKernels_.back();
            freeKernels_.pop_back();
        } else {
            k = make<Kernel>();
        }
        k->device = this;
        out = k;
        return 0;
    }
    GkStatus createSampler(const GkSamplerState* state, GkSampler*& out) override {
        std::string words;
        // The words are joined in decimal without a separator, so 1, 1, 3 is logged as "113".
        for (uint32_t w : state->words) words += std::to_string(w);
        if (GkStatus s = record("createSampler", words)) return s;
        out = make<Sampler>();
        return 0;
    }
    // Parks the kernel for createKernel instead of going through destroy(). The object is still
    // held by owned_, so the parked pointer stays valid. The cast requires a kernel that really is
    // a fake::Kernel.
    GkStatus destroyKernel(GkKernel*& k) override {
        if (GkStatus s = record("destroyKernel")) return s;
        freeKernels_.push_back(static_cast<Kernel*>(k));
        k = nullptr;
        return 0;
    }
    GkStatus destroySampler(GkSampler*& s) override { return destroy("destroySampler", s); }
    GkStatus destroyThreadSpace(GkThreadSpace*& t) override { return destroy("destroyThreadSpace", t); }
    GkStatus createTask(GkTask*& out) override {
        if (GkStatus s = record("createTask")) return s;
        auto* t = make<Task>();
        t->device = this;
        out = t;
        return 0;
    }
    GkStatus createThreadSpace(uint32_t w, uint32_t h, GkThreadSpace*& out) override {
        if (GkStatus s = record("createThreadSpace", std::to_string(w) + "x" + std::to_string(h))) return s;
        out = make<ThreadSpace>();
        return 0;
    }
    GkStatus createHostBuffer(uint32_t size, void* host, GkHostBuffer*& out) override {
        // The host pointer is logged by kind, not by address, which keeps the entry the same from
        // run to run, for example "createHostBuffer 4096 null".
        if (GkStatus s = record("createHostBuffer", std::to_string(size) + aligned(host))) return s;
        auto* b = make<HostBuffer>();
        b->host = host;
        out = b;
        return 0;
    }
    GkStatus destroyHostBuffer(GkHostBuffer*& b) override { return destroy("destroyHostBuffer", b); }
    GkStatus query2DSurfaceLayout(uint32_t w, uint32_t h, GkSurfaceFormat f, uint32_t& pitch,
                                  uint32_t& size) override {
        if (GkStatus s = record("query2DSurfaceLayout", dims(w, h, f))) return s;
        pitch = layoutPitch;
        size = layoutSize;
        return 0;
    }
    GkStatus createHost2DSurface(uint32_t w, uint32_t h, GkSurfaceFormat f, void* host,
                                 GkHostSurface2D*& out) override {
        if (GkStatus s = record("createHost2DSurface", dims(w, h, f) + aligned(host))) return s;
        auto* surface = make<HostSurface2D>();
        surface->host = host;
        out = surface;
        return 0;
    }
    GkStatus destroyHost2DSurface(GkHostSurface2D*& s) override { return destroy("destroyHost2DSurface", s); }
    GkStatus createThreadGroupSpace(uint32_t tx, uint32_t ty, uint32_t gx, uint32_t gy,
                                    GkThreadGroupSpace*& out) override {
        std::string d = std::to_string(tx) + "," + std::to_string(ty) + "," + std::to_string(gx) + "," +
                        std::to_string(gy);
        if (GkStatus s = record("createThreadGroupSpace", d)) return s;
        out = make<ThreadGroupSpace>();
        return 0;
    }
    GkStatus destroyThreadGroupSpace(GkThreadGroupSpace*& g) override {
        return destroy("destroyThreadGroupSpace", g);
    }
    // Clears only the caller's pointer. The object that holds the index stays in owned_ and in
    // liveObjects.
    GkStatus destroySamplerSurface(SurfaceIndex*& index) override {
        if (GkStatus s = record("destroySamplerSurface")) return s;
        index = nullptr;
        return 0;
    }
    GkStatus initPrintBuffer(size_t size) override { return record("initPrintBuffer", std::to_string(size)); }
    GkStatus flushPrintBuffer() override { return record("flushPrintBuffer"); }
    GkStatus createSamplerSurface(GkHostSurface2D*, SurfaceIndex*& index) override {
        if (GkStatus s = record("createSamplerSurface")) return s;
        // A Sampler is made just to have an index with a stable address; the caller sees only the
        // index.
        index = &make<Sampler>()->index;
        return 0;
    }

    // Used by the queue's two enqueue methods. The event counts in liveEvents and, through make(),
    // in liveObjects as well.
    Event* newEvent() {
        auto* e = make<Event>();
        e->device = this;
        e->ns = executionNs;
        ++liveEvents;
        return e;
    }

private:
    // Creates an object that lives as long as the device. Types constructible from a uint32_t get
    // the next number, so buffers, surfaces and samplers of one device never share one until the
    // counter wraps.
    template <typename T>
    T* make() {
        std::shared_ptr<T> object;
        // The choice has to be made at compile time, because make_shared with a number would not
        // compile for types such as Task or Queue.
        if constexpr (std::is_constructible_v<T, uint32_t>)
            object = std::make_shared<T>(nextIndex_++);
        else
            object = std::make_shared<T>();
        T* raw = object.get();
        owned_.push_back(object);
        ++liveObjects;
        return raw;
    }
    // Ends the object's life only as the test sees it: the handle becomes null and the count
    // drops, but the memory remains with owned_. On an injected failure both handle and count are
    // left alone.
    template <typename T>
    GkStatus destroy(const char* op, T*& object) {
        if (GkStatus s = record(op)) return s;
        object = nullptr;
        --liveObjects;
        return 0;
    }
    // For example, 8 by 4 with a format whose value is 1 gives "8x4 f1".
    static std::string dims(uint32_t w, uint32_t h, GkSurfaceFormat f) {
        return std::to_string(w) + "x" + std::to_string(h) + " f" + std::to_string(uint32_t(f));
    }
    // Starts with a space so that it can be appended to a size. Alignment is to 4096 bytes:
    // address 0x2000 is " aligned", 0x2010 is " unaligned".
    static std::string aligned(void* host) {
        return host == nullptr ? " null" : (reinterpret_cast<uintptr_t>(host) % 4096 == 0 ? " aligned" : " unaligned");
    }

    // A shared_ptr<void> remembers how to delete the type it was made from, so unrelated types can
    // share one list and still be destroyed correctly with the device.
    std::vector<std::shared_ptr<void>> owned_;
    std::vector<Kernel*> freeKernels_;
    uint32_t nextIndex_ = 1;
};

inline GkStatus Kernel::setArg(uint32_t index, uint64_t size, const void* value) {
    if (GkStatus s = device->record("setArg", std::to_string(index) + ":" + std::to_string(size))) return s;
    const auto* bytes = static_cast<const unsigned char*>(value);
    // Copies the bytes at once, so the caller's variable may change or go away afterwards. Setting
    // the same index again replaces the earlier bytes, even when the size differs.
    device->args[this][index].assign(bytes, bytes + size);
    return 0;
}
inline GkStatus Kernel::bindThreadSpace(GkThreadSpace*) { return device->record("bindThreadSpace"); }
inline GkStatus Task::addKernel(GkKernel*) { return device->record("task.addKernel"); }
inline GkStatus Task::reset() { return device->record("task.reset"); }
inline GkStatus Task::addSync() { return device->record("task.addSync"); }
inline GkStatus Event::wait(uint32_t timeoutMs) { return device->record("event.wait", std::to_string(timeoutMs)); }
inline GkStatus Event::getExecutionTime(uint64_t& out) {
    if (GkStatus s = device->record("event.getExecutionTime")) return s;
    out = ns;
    return 0;
}
inline GkStatus Queue::enqueue(GkTask*, GkEvent*& event, const GkThreadSpace* threadSpace) {
    // event is input as well as output: GK_NO_EVENT on entry asks for no event. It is read first
    // because the log entry depends on it.
    const bool noEvent = event == GK_NO_EVENT;
    if (GkStatus s = device->record("enqueue", std::string(noEvent ? "no-event" : "event") +
                                                   (threadSpace ? " space" : ""))) return s;
    if (!noEvent && !device->enqueueMakesNoEvent) event = device->newEvent();
    return 0;
}
inline GkStatus Queue::destroyEvent(GkEvent*& event) {
    if (GkStatus s = device->record("destroyEvent")) return s;
    // Null and GK_NO_EVENT stand for no real event, so they are accepted but must not lower the
    // count.
    if (event != nullptr && event != GK_NO_EVENT) --device->liveEvents;
    event = nullptr;
    return 0;
}
// Unlike enqueue, this does not look at the incoming value of event: a new one is made unless
// enqueueMakesNoEvent is set.
inline GkStatus Queue::enqueueWithGroup(GkTask*, GkEvent*& event, const GkThreadGroupSpace*) {
    if (GkStatus s = device->record("enqueueWithGroup")) return s;
    if (!device->enqueueMakesNoEvent) event = device->newEvent();
    return 0;
}

}  // namespace fake
