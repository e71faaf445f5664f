// The cache-size query on which the memory functions base their use of
// non-temporal stores, and the leaf-2 descriptor tables.
#include <atomic>

#include "internal/cache_info.h"
#include "internal/spx_state.h"

namespace {

// Unsigned, so the largest table entry, 24 * MiB = 25165824, is computed without sign trouble.
constexpr uint32_t KiB = 1024, MiB = 1024 * 1024;

// Stored status 1 means "not asked yet". The size is published before the
// status, so that a reader that sees an answer's status also sees its size.
std::atomic<int32_t> g_cache_size{-1};
std::atomic<int32_t> g_cache_status{1};

// Candidate descriptor bytes of CPUID leaf 2 (EAX bytes 1 to 3 and every byte
// of EBX, ECX, EDX, skipping registers with bit 31 set); false when none.
bool leaf2_descriptors(uint8_t bytes[15], int* count) {
    uint32_t r[4];
    spx_cpuid(r, 2, 0);
    // The low byte of EAX is the number of times leaf 2 must be run for a full answer; anything
    // but a single run is treated as no answer. It is not a descriptor, which is why EAX starts at
    // byte 1, giving at most 3 + 3 * 4 = 15 bytes.
    if ((r[0] & 0xFF) != 1) return false;
    int n = 0;
    for (int reg = 0; reg < 4; ++reg) {
        if (r[reg] & 0x80000000u) continue;
        for (int b = reg == 0 ? 1 : 0; b < 4; ++b) bytes[n++] = uint8_t(r[reg] >> (8 * b));
    }
    *count = n;
    return n > 0;
}

bool contains(const uint8_t* bytes, int count, uint8_t d) {
    for (int i = 0; i < count; ++i)
        if (bytes[i] == d) return true;
    return false;
}

// Publishes an answer and hands the status back, so callers can return it directly. The release
// store pairs with the acquire load in spx_get_cache_size().
SpxStatus store(int32_t status, int32_t size, int32_t* bytes) {
    g_cache_size.store(size, std::memory_order_relaxed);
    g_cache_status.store(status, std::memory_order_release);
    *bytes = size;
    return status;
}

} // namespace

// Second- and third-level cache descriptors of 128 KiB to 24 MiB, largest first.
const SpxCacheDescriptor spx_cache_descriptor_table[] = {
    {0xEC, 24 * MiB}, {0xEB, 18 * MiB}, {0x4D, 16 * MiB}, {0x4C, 12 * MiB}, {0xEA, 12 * MiB},
    {0x47, 8 * MiB}, {0x4B, 8 * MiB}, {0xE4, 8 * MiB}, {0x4A, 6 * MiB}, {0x4E, 6 * MiB}, {0xDE, 6 * MiB},
    {0x29, 4 * MiB}, {0x46, 4 * MiB}, {0x49, 4 * MiB}, {0xD8, 4 * MiB}, {0xE3, 4 * MiB}, {0x48, 3 * MiB},
    {0xDD, 3 * MiB}, {0x25, 2 * MiB}, {0x45, 2 * MiB}, {0x7D, 2 * MiB}, {0x85, 2 * MiB}, {0xD2, 2 * MiB},
    {0xD7, 2 * MiB}, {0xE2, 2 * MiB}, {0xDC, 1536 * KiB}, {0x23, 1 * MiB}, {0x24, 1 * MiB}, {0x44, 1 * MiB},
    {0x78, 1 * MiB}, {0x7C, 1 * MiB}, {0x84, 1 * MiB}, {0x87, 1 * MiB}, {0xD1, 1 * MiB}, {0xD6, 1 * MiB},
    {0x22, 512 * KiB}, {0x3E, 512 * KiB}, {0x43, 512 * KiB}, {0x7B, 512 * KiB}, {0x7F, 512 * KiB},
    {0x80, 512 * KiB}, {0x83, 512 * KiB}, {0x86, 512 * KiB}, {0xD0, 512 * KiB}, {0x3D, 384 * KiB},
    {0x21, 256 * KiB}, {0x3C, 256 * KiB}, {0x42, 256 * KiB}, {0x7A, 256 * KiB}, {0x82, 256 * KiB},
    {0x3A, 192 * KiB}, {0x39, 128 * KiB}, {0x3B, 128 * KiB}, {0x41, 128 * KiB}, {0x79, 128 * KiB}, {0, 0}};

// Walks the table, not the processor's bytes, so with rows sorted largest first the first hit is
// the largest cache reported. A processor listing 0x43 and 0x7D gets 2 MiB, since 0x7D stands
// earlier. The row with descriptor 0 ends the walk.
int32_t spx_cache_descriptor_lookup(const SpxCacheDescriptor* table) {
    uint8_t bytes[15];
    int count = 0;
    if (!table || !leaf2_descriptors(bytes, &count)) return -1;
    for (const SpxCacheDescriptor* row = table; row->descriptor != 0; ++row)
        if (contains(bytes, count, uint8_t(row->descriptor))) return int32_t(row->bytes);
    return -1;
}

SpxStatus spx_get_cache_size(int32_t* bytes) {
    if (!bytes) return SPX_ERR_NULL_PTR;
    spx::core::g_cache_query_count.fetch_add(1, std::memory_order_relaxed);
    // Once asked, the answer stands, success or failure.
    const int32_t status = g_cache_status.load(std::memory_order_acquire);
    // A remembered failure returns its stored size too: -1 for an unsupported processor, 0 when no
    // cache was described.
    if (status != 1) {
        *bytes = g_cache_size.load(std::memory_order_relaxed);
        return status;
    }

    const uint32_t max_leaf = spx_max_cpuid_leaf();
    if (!spx_cpuid_available() || max_leaf < 2 || !spx_is_maker_cpu())
        return store(SPX_WARN_CPU_UNSUPPORTED, -1, bytes);

    if (max_leaf >= 4) {
        int32_t largest = 0;
        // Each subleaf describes one cache until type 0 ends the list; the bound of 32 ends the
        // loop even if that never comes.
        for (int sub = 0; sub < 32; ++sub) {
            uint32_t r[4];
            spx_cpuid(r, 4, sub);
            const uint32_t type = r[0] & 0x1F;
            if (type == 0) break;
            if (type == 2) continue; // instruction cache
            const uint32_t ways = (r[1] >> 22) + 1, partitions = ((r[1] >> 12) & 0x3FF) + 1;
            const uint32_t line = (r[1] & 0xFFF) + 1, sets = r[2] + 1;
            // CPUID stores each factor minus one. Fields of 15 ways, 0 partitions, 63 line bytes
            // and 8191 sets give 16 * 1 * 64 * 8192 = 8 MiB.
            const int32_t s = int32_t(ways * partitions * line * sets);
            if (s > largest) largest = s;
        }
        if (largest > 0) return store(SPX_OK, largest, bytes);
    } else {
        const int32_t s = spx_cache_descriptor_lookup(spx_cache_descriptor_table);
        if (s >= 0) return store(SPX_OK, s, bytes);
    }
    return store(SPX_WARN_NO_CACHE_INFO, 0, bytes);
}

namespace spx::core {

// The high four bits are a multiplier and the low four a shift above 18: 0x35 means 3 << 23 = 24
// MiB, 0x31 means 3 << 19 = 1536 KiB. Rows run largest first and stop at 512 KiB, so smaller
// caches are not found here.
const CacheCode spx_k_cache_code_table[] = {
    {0xEC, 0x35}, {0xEB, 0x93}, {0x4D, 0x16}, {0x4C, 0x34}, {0xEA, 0x34}, {0x47, 0x15}, {0x4B, 0x15},
    {0xE4, 0x15}, {0x4A, 0x33}, {0x4E, 0x33}, {0xDE, 0x33}, {0x29, 0x14}, {0x46, 0x14}, {0x49, 0x14},
    {0xD8, 0x14}, {0xE3, 0x14}, {0x48, 0x32}, {0xDD, 0x32}, {0x25, 0x13}, {0x45, 0x13}, {0x7D, 0x13},
    {0x85, 0x13}, {0xD2, 0x13}, {0xD7, 0x13}, {0xE2, 0x13}, {0xDC, 0x31}, {0x23, 0x12}, {0x24, 0x12},
    {0x44, 0x12}, {0x78, 0x12}, {0x7C, 0x12}, {0x84, 0x12}, {0x87, 0x12}, {0xD1, 0x12}, {0xD6, 0x12},
    {0x22, 0x11}, {0x3E, 0x11}, {0x43, 0x11}, {0x7B, 0x11}, {0x7F, 0x11}, {0x80, 0x11}, {0x83, 0x11},
    {0x86, 0x11}, {0xD0, 0x11}, {0, 0}};

// Uses leaf 2 even where leaf 4 exists, and neither reads nor changes the remembered answer.
int64_t descriptor_cache_size() {
    if (!spx_is_maker_cpu()) return -1;
    uint8_t bytes[15];
    int count = 0;
    if (!leaf2_descriptors(bytes, &count)) return -1;
    for (const CacheCode* row = spx_k_cache_code_table; row->descriptor != 0; ++row)
        if (contains(bytes, count, row->descriptor))
            return int64_t(row->code >> 4) << ((row->code & 15) + 18);
    return -1;
}

// EAX bits 26 to 31 hold the highest core number of the package, so 7 means 8. This is the range
// of core IDs and can exceed the cores present.
int32_t core_count() {
    if (spx_max_cpuid_leaf() < 4) return 1;
    uint32_t r[4];
    spx_cpuid(r, 4, 0);
    return int32_t(r[0] >> 26) + 1;
}

// Folds every status other than SPX_OK into -1, including the stored size of 0.
int64_t library_cache_size() {
    int32_t c = 0;
    return spx_get_cache_size(&c) == SPX_OK ? c : -1;
}

void note_stream() { g_stream_count.fetch_add(1, std::memory_order_relaxed); }

// Makes the next query ask the processor again; the query and stream counters keep their values.
void reset_cache_size() {
    g_cache_status.store(1, std::memory_order_release);
    g_cache_size.store(-1, std::memory_order_relaxed);
}

} // namespace spx::core
