// Counts of the process's heap allocations (operator new), the library's
// included: the benchmark replaces the global operator new.
#pragma once

namespace bench {

long heapAllocations();
long heapAllocatedBytes();

}  // namespace bench
