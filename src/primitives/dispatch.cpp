// Dispatch of every public entry: a table per entry, indexed by the level + 1.
// Slot 0 holds the entry's first-call stub, which initialises the library and
// calls the entry again with the same arguments; slots 1 to 8 hold the
// variants of levels 0 to 7; slot 9 is null.
#include <atomic>
#include <cstring>

#include "internal/spx_state.h"
#include "spx/spx_primitives.h"
#include "spx/spx_testing.h"

// Each inclusion declares the same variant names inside one level's namespace. The header is read
// eight times with a different SPX_DECL_NS, so an include guard in it would leave only level 0
// declared.
#define SPX_DECL_NS spx::l0
#include "levels/level_decls.h"
#undef SPX_DECL_NS
#define SPX_DECL_NS spx::l1
#include "levels/level_decls.h"
#undef SPX_DECL_NS
#define SPX_DECL_NS spx::l2
#include "levels/level_decls.h"
#undef SPX_DECL_NS
#define SPX_DECL_NS spx::l3
#include "levels/level_decls.h"
#undef SPX_DECL_NS
#define SPX_DECL_NS spx::l4
#include "levels/level_decls.h"
#undef SPX_DECL_NS
#define SPX_DECL_NS spx::l5
#include "levels/level_decls.h"
#undef SPX_DECL_NS
#define SPX_DECL_NS spx::l6
#include "levels/level_decls.h"
#undef SPX_DECL_NS
#define SPX_DECL_NS spx::l7
#include "levels/level_decls.h"
#undef SPX_DECL_NS

// The single variants of the allocation entries (aligned_alloc.cpp).
namespace spx::common {
// Entries with a variant per level expand to nothing here; only single-variant entries are
// declared, and their signatures must match the definitions in spx::common.
#define SPX_ENTRY(ret, name, params, args, slot7)
#define SPX_ENTRY_ONE(ret, name, params, args) ret name params;
#include "spx_entries.def"
#undef SPX_ENTRY
#undef SPX_ENTRY_ONE
} // namespace spx::common

namespace {

using spx::core::g_cpu_level;

// Generic view of a table for the tests' checks.
using AnyFn = void (*)();
// The tables have a different function pointer type per entry, so the address is kept untyped and
// the variants are cast to one common type.
struct TableRef {
    const char* name;
    const void* slots; // the entry's table of 10 pointers
    AnyFn variants[8]; // the variant of each level, as the table should hold it
};

} // namespace

// The variadic part must supply exactly eight variants, for slots 1 to 8. More would not compile;
// fewer would move the null forward into a slot a valid level can read.
#define SPX_TABLE(ret, name, params, ...)                                                                 \
    namespace {                                                                                           \
    using name##_fn = ret(*) params;                                                                      \
    name##_fn const name##_table[10] = {name##_init_stub, __VA_ARGS__, nullptr};                          \
    }

// Generates stub, table and public function for one entry. The stub's second call ends because
// spx_init() has by then stored a level of 0 to 7; while the level is -1, it would come back to
// slot 0. `slot7` names the namespace used for level 7, so 6 reuses the level 6 variant and 7
// takes the entry's own. The acquire load pairs with the release store in spx_init().
#define SPX_ENTRY(ret, name, params, args, slot7)                                                         \
    namespace {                                                                                           \
    ret name##_init_stub params {                                                                         \
        spx_init();                                                                                       \
        return ::name args;                                                                               \
    }                                                                                                     \
    }                                                                                                     \
    SPX_TABLE(ret, name, params, spx::l0::name, spx::l1::name, spx::l2::name, spx::l3::name, spx::l4::name,            \
              spx::l5::name, spx::l6::name, spx::SPX_CAT(l, slot7)::name)                                 \
    ret name params { return name##_table[1 + g_cpu_level.load(std::memory_order_acquire)] args; }

// All eight levels share one function, yet the call still goes through the table, so an allocation
// made as the first library call initialises the library too.
#define SPX_ENTRY_ONE(ret, name, params, args)                                                            \
    namespace {                                                                                           \
    ret name##_init_stub params {                                                                         \
        spx_init();                                                                                       \
        return ::name args;                                                                               \
    }                                                                                                     \
    }                                                                                                     \
    SPX_TABLE(ret, name, params, spx::common::name, spx::common::name, spx::common::name, spx::common::name,           \
              spx::common::name, spx::common::name, spx::common::name, spx::common::name)                 \
    ret name params { return name##_table[1 + g_cpu_level.load(std::memory_order_acquire)] args; }

// Two steps, so that arguments which are macros are expanded before they are pasted: SPX_CAT(l, 7)
// gives l7. Defining this below its users works because their bodies are expanded only where
// spx_entries.def is included.
#define SPX_CAT_(a, b) a##b
#define SPX_CAT(a, b) SPX_CAT_(a, b)

#include "spx_entries.def"
#undef SPX_ENTRY
#undef SPX_ENTRY_ONE

// The tests' view of the tables.
namespace {

// The same entry list is expanded a second time, now into table rows. The variants are spelled out
// again instead of being read from the dispatch table, so the two can be compared.
#define SPX_ENTRY(ret, name, params, args, slot7)                                                         \
    {#name,                                                                                               \
     name##_table,                                                                                        \
     {AnyFn(spx::l0::name), AnyFn(spx::l1::name), AnyFn(spx::l2::name), AnyFn(spx::l3::name),             \
      AnyFn(spx::l4::name), AnyFn(spx::l5::name), AnyFn(spx::l6::name), AnyFn(spx::SPX_CAT(l, slot7)::name)}},
#define SPX_ENTRY_ONE(ret, name, params, args)                                                            \
    {#name,                                                                                               \
     name##_table,                                                                                        \
     {AnyFn(spx::common::name), AnyFn(spx::common::name), AnyFn(spx::common::name),                       \
      AnyFn(spx::common::name), AnyFn(spx::common::name), AnyFn(spx::common::name),                       \
      AnyFn(spx::common::name), AnyFn(spx::common::name)}},
// Rows follow the order of spx_entries.def, and the index taken by the test functions is the
// position in that list.
const TableRef kTables[] = {
#include "spx_entries.def"
};
#undef SPX_ENTRY
#undef SPX_ENTRY_ONE

} // namespace

int32_t spx_testing_entry_count() { return int32_t(sizeof kTables / sizeof kTables[0]); }

// Returns null for an index outside the table.
const char* spx_testing_entry_name(int32_t index) {
    return index >= 0 && index < spx_testing_entry_count() ? kTables[index].name : nullptr;
}

// Returns 0 for an index or level out of range as well as for a mismatch. Level 7 reads slot 8,
// the last one holding a variant.
int32_t spx_testing_dispatch_matches(int32_t index, SpxCpuLevel level) {
    if (index < 0 || index >= spx_testing_entry_count() || level < 0 || level > 7) return 0;
    const TableRef& t = kTables[index];
    AnyFn slots[10];
    // Copies the ten pointers as bytes, since the table's real element type is unknown here; this
    // relies on all function pointers having the same size and representation.
    std::memcpy(slots, t.slots, sizeof slots);
    // The slot the dispatcher reads at this level holds that level's variant,
    // the stub sits in slot 0 and the table ends with null.
    return slots[1 + level] == t.variants[level] && slots[0] != nullptr && slots[9] == nullptr;
}
