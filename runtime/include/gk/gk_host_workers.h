// An extension of this project's CPU runtime, outside the Gk interface: the
// device's worker pool lent to a loop that the host runs on its own thread
// (a frame's unpack, the alignment's per-sample rows). The host finds it by
// name in the runtime module, beside CreateGkDevice; a runtime without it
// offers no workers, and the host then runs the loop alone.
#pragma once

#include "gk/gk_runtime.h"

#include <cstdint>

// Called for consecutive ranges [begin, end) of items that together cover
// 0 .. count-1, each item once.
using GkHostRangeFn = void (*)(void* context, uint32_t begin, uint32_t end);

// Runs fn over items 0 .. count-1 on the calling thread and the device's
// workers and returns when every item is done. Ranges run in parallel and in
// no fixed order: fn writes only what its items own, throws nothing and calls
// nothing of the runtime. Calls from several host threads, and their kernel
// launches, run one after another. A count of 0 runs nothing; a null fn is
// GK_NULL_POINTER; a call from a range function or from a kernel would wait on
// itself and is GK_NESTED_CALL, at once.
extern "C" GK_RUNTIME_EXPORT GkStatus GkRunOnHostWorkers(uint32_t count, GkHostRangeFn fn, void* context);
using GkRunOnHostWorkersFn = GkStatus (*)(uint32_t count, GkHostRangeFn fn, void* context);
