// The kernel container: the library's container holds the 44 listed kernels in
// order with contiguous bodies; a malformed container is refused, never a crash.
#include "runtime_fixture.h"

#include "gk/gk_container_format.h"
#include "kernel_program.h"

#include <fstream>
#include <random>

namespace gkrt_test {
namespace {

// Checks the kernel container against its byte layout and then checks that loadProgram refuses
// damaged copies. readTable walks the kernel table on its own and records in each Entry where the
// fields sit; the layout tests compare those values, and the corruption tests use them to aim
// their edits. CorruptContainer parses one good image in SetUp, and each test changes a copy, so
// the recorded positions stay valid. Numbers are little-endian throughout, read by le and written
// by put32.
uint32_t le(const uint8_t* p, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        // The lowest byte comes first: D6 05 gives 0x05D6, which is 1494. n may be at most 4,
        // since a shift by 32 bits would be undefined.
        v |= uint32_t(p[i]) << (8 * i);
    }
    return v;
}

// Offsets count from the start of the container, including declOffset, which is not relative to
// the body. nameAt is the first character of the name, so its length byte is at nameAt - 1.
struct Entry {
    std::string name;
    uint32_t nameAt, bodyOffset, bodySize, declOffset;
    uint32_t fieldsAt;  // where the body offset field is
};

// Reads the table the way the layout says, with no help from the runtime.
std::vector<Entry> readTable(const std::vector<uint8_t>& c, uint32_t& tableEnd)
{
    std::vector<Entry> entries;
    // The count is in bytes 6 and 7 and the table starts at byte 8. Nothing is bounds-checked
    // here, so the input must be well formed; the tests call this before they make any edit.
    uint32_t count = le(&c[6], 2);
    uint32_t at = 8;
    for (uint32_t i = 0; i < count; ++i) {
        Entry e;
        // A name is stored as one length byte and its characters, with no terminator.
        uint32_t n = c[at];
        e.nameAt = at + 1;
        e.name.assign(reinterpret_cast<const char*>(&c[at + 1]), n);
        at += 1 + n;
        e.fieldsAt = at;
        e.bodyOffset = le(&c[at], 4);
        e.bodySize = le(&c[at + 4], 4);
        e.declOffset = le(&c[at + 8], 4);
        // These are EXPECT checks because ASSERT can only be used in a function returning void.
        EXPECT_EQ(le(&c[at + 12], 2), 0u);
        EXPECT_EQ(le(&c[at + 14], 2), 0u);
        EXPECT_EQ(c[at + 16], 0u);
        // The fixed part is 17 bytes: three 4-byte fields, two 2-byte counts and one single byte.
        // With "test_fill" as the first entry, the name starts at 9, the fields at 18 and the next
        // entry at 35.
        at += 17;
        entries.push_back(e);
    }
    // This is the position just after the last entry, where two more 2-byte counts follow.
    tableEnd = at;
    return entries;
}

std::vector<uint8_t> bytesOf(const unsigned char* p, uint32_t n) { return std::vector<uint8_t>(p, p + n); }

std::vector<std::string> listedNames()
{
    std::ifstream in(GKRT_LIBRARY_KERNEL_LIST);
    std::vector<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines and lines starting with # are not kernel names. The order of the file is
        // kept, because the layout test compares it position by position.
        if (!line.empty() && line[0] != '#') {
            names.push_back(line);
        }
    }
    return names;
}

TEST(ContainerLayout, LibraryContainerHoldsTheListedKernelsInOrder)
{
    std::vector<uint8_t> c = bytesOf(gkKernelProgram, gkKernelProgramSize);
    // Must stop the test on failure, since the fixed positions read below lie within the first
    // 1494 bytes.
    ASSERT_GT(c.size(), 1494u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.data()), 4), "PEXO");
    EXPECT_EQ(c[4], 3);
    EXPECT_EQ(c[5], 6);
    ASSERT_EQ(le(&c[6], 2), 44u);
    uint32_t tableEnd = 0;
    std::vector<Entry> entries = readTable(c, tableEnd);
    std::vector<std::string> names = listedNames();
    ASSERT_EQ(names.size(), 44u);
    // Both sizes are asserted before the loop indexes the two lists together.
    ASSERT_EQ(entries.size(), 44u);
    EXPECT_EQ(names.front(), "hello_world");
    EXPECT_EQ(names.back(), "histogram_atomic_32x192");
    for (size_t i = 0; i < 44; ++i) {
        EXPECT_EQ(entries[i].name, names[i]) << i;
    }
    // 44 entries take 18 bytes each besides their names, which is 792; with the 8-byte header that
    // leaves 690 bytes of name characters.
    EXPECT_EQ(tableEnd, 1490u);
    EXPECT_EQ(le(&c[1490], 2), 0u);
    EXPECT_EQ(le(&c[1492], 2), 0u);
    // The two zero counts fill 1490 to 1493, so the first body starts at 1494. From there each
    // body must start exactly where the one before it ended, with no gap or overlap.
    uint32_t expected = 1494;
    for (const Entry& e : entries) {
        EXPECT_EQ(e.bodyOffset, expected) << e.name;
        // Each declaration offset must fall inside the kernel's own body.
        EXPECT_GE(e.declOffset, e.bodyOffset) << e.name;
        EXPECT_LT(e.declOffset, e.bodyOffset + e.bodySize) << e.name;
        expected = e.bodyOffset + e.bodySize;
    }
    // The last body has to end at the container's last byte.
    EXPECT_EQ(expected, gkKernelProgramSize);
}

TEST(ContainerLayout, EveryListedKernelCanBeCreated)
{
    GkDevice* device = newDevice();
    ASSERT_NE(device, nullptr);
    GkProgram* program = nullptr;
    ASSERT_EQ(device->loadProgram(gkKernelProgram, gkKernelProgramSize, program), GK_SUCCESS);
    for (const std::string& name : listedNames()) {
        GkKernel* k = nullptr;
        EXPECT_EQ(device->createKernel(program, name.c_str(), k), GK_SUCCESS) << name;
        EXPECT_EQ(device->destroyKernel(k), GK_SUCCESS) << name;
    }
}

// Argument declarations sit at the declaration offset: count, then kind and size per argument.
TEST(ContainerLayout, DeclarationsOfATestKernel)
{
    std::vector<uint8_t> c = bytesOf(gkTestProgram, gkTestProgramSize);
    uint32_t tableEnd = 0;
    for (const Entry& e : readTable(c, tableEnd)) {
        if (e.name == "test_copy") {
            const uint8_t* d = &c[e.declOffset];
            ASSERT_EQ(le(d, 4), 4u);
            EXPECT_EQ(le(d + 4, 4), 2u);  // surface, 16 bytes
            EXPECT_EQ(le(d + 8, 4), 16u);
            // Records are 8 bytes after the 4-byte count, so argument i starts at 4 + 8 * i; 28 is
            // argument 3.
            EXPECT_EQ(le(d + 28, 4), 1u);  // scalar, 4 bytes
            EXPECT_EQ(le(d + 32, 4), 4u);
        }
        if (e.name == "test_missing") {
            // A kernel without arguments still stores a count, which is zero.
            EXPECT_EQ(le(&c[e.declOffset], 4), 0u);
        }
    }
}

// GoogleTest builds a new fixture for each test, so every test starts with its own device, an
// undamaged image and its parsed table.
class CorruptContainer : public ::testing::Test {
protected:
    void SetUp() override
    {
        device = newDevice();
        ASSERT_NE(device, nullptr);
        good = bytesOf(gkTestProgram, gkTestProgramSize);
        entries = readTable(good, tableEnd);
    }
    // Reports only the status; the program handle is dropped because these tests never use it.
    GkStatus load(const std::vector<uint8_t>& bytes)
    {
        GkProgram* p = nullptr;
        return device->loadProgram(bytes.data(), uint32_t(bytes.size()), p);
    }
    static void put32(std::vector<uint8_t>& c, uint32_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i) {
            c[at + i] = uint8_t(v >> (8 * i));
        }
    }
    GkDevice* device = nullptr;
    std::vector<uint8_t> good;
    std::vector<Entry> entries;
    uint32_t tableEnd = 0;
};

TEST_F(CorruptContainer, TheGoodOneLoads)
{
    EXPECT_EQ(load(good), GK_SUCCESS);
}

TEST_F(CorruptContainer, EveryMalformationIsRefused)
{
    using Edit = std::function<void(std::vector<uint8_t>&)>;
    // The edits below capture these references, so entries must not be changed while the cases are
    // in use.
    const Entry& e0 = entries[0];
    const Entry& e1 = entries[1];
    const Entry& last = entries.back();
    // Each edit breaks one rule. Some are subtle: a last body one byte short leaves a byte no body
    // owns, and a first body one byte longer no longer ends where the second begins. Code records
    // start 16 bytes into a body and hold isa, offset and size, 4 bytes each, so the first
    // record's fields are at +16, +20 and +24.
    std::vector<std::pair<const char*, Edit>> cases = {
        {"magic", [](auto& c) { c[0] = 'X'; }},
        {"major version", [](auto& c) { c[4] = 4; }},
        {"minor version", [](auto& c) { c[5] = 5; }},
        {"no kernels", [](auto& c) { c[6] = 0; c[7] = 0; }},
        {"more kernels than the table", [](auto& c) { c[6] += 1; }},
        {"fewer kernels than the table", [](auto& c) { c[6] -= 1; }},
        {"name length 0", [&](auto& c) { c[e0.nameAt - 1] = 0; }},
        {"name length past the end", [&](auto& c) { c[e0.nameAt - 1] = 255; }},
        {"duplicate name", [&](auto& c) { std::copy(e0.name.begin(), e0.name.end(), c.begin() + e1.nameAt); }},
        {"body offset +1", [&](auto& c) { put32(c, e0.fieldsAt, e0.bodyOffset + 1); }},
        {"body offset far out", [&](auto& c) { put32(c, e0.fieldsAt, 0xFFFFFFF0u); }},
        {"body size +1", [&](auto& c) { put32(c, e0.fieldsAt + 4, e0.bodySize + 1); }},
        {"body size huge", [&](auto& c) { put32(c, last.fieldsAt + 4, 0xFFFFFFFFu); }},
        {"body size short", [&](auto& c) { put32(c, last.fieldsAt + 4, last.bodySize - 1); }},
        {"declarations before the body", [&](auto& c) { put32(c, e0.fieldsAt + 8, e0.bodyOffset - 1); }},
        {"declarations past the body", [&](auto& c) { put32(c, e0.fieldsAt + 8, e0.bodyOffset + e0.bodySize); }},
        {"declarations misplaced", [&](auto& c) { put32(c, e0.fieldsAt + 8, e0.declOffset + 4); }},
        {"variable relocations", [&](auto& c) { c[e0.fieldsAt + 12] = 1; }},
        {"function relocations", [&](auto& c) { c[e0.fieldsAt + 14] = 1; }},
        {"precompiled binaries", [&](auto& c) { c[e0.fieldsAt + 16] = 1; }},
        {"file-scope variables", [&](auto& c) { c[tableEnd] = 1; }},
        {"functions", [&](auto& c) { c[tableEnd + 2] = 1; }},
        {"body magic", [&](auto& c) { c[e0.bodyOffset] = 'X'; }},
        {"body version", [&](auto& c) { c[e0.bodyOffset + 4] = 9; }},
        {"kernel kind", [&](auto& c) { c[e0.bodyOffset + 6] = 7; }},
        {"code count", [&](auto& c) { c[e0.bodyOffset + 12] = 200; }},
        {"code offset", [&](auto& c) { put32(c, e0.bodyOffset + 20, e0.bodySize); }},
        {"code size", [&](auto& c) { put32(c, e0.bodyOffset + 24, e0.bodySize); }},
        {"code isa", [&](auto& c) { put32(c, e0.bodyOffset + 16, 2); }},
        {"argument count", [&](auto& c) { put32(c, e0.declOffset, 0x10000); }},
        {"argument kind", [&](auto& c) { put32(c, e0.declOffset + 4, 9); }},
        {"surface argument size", [&](auto& c) { put32(c, e0.declOffset + 8, 8); }},
        {"trailing byte", [](auto& c) { c.push_back(0); }},
        {"missing byte", [](auto& c) { c.pop_back(); }},
    };
    // The edits to the body and the arguments are written for this kernel, so a reordered test
    // program should stop here.
    ASSERT_EQ(e0.name, "test_fill");
    for (auto& [what, edit] : cases) {
        // A fresh copy per case keeps the damage from adding up, so a refusal belongs to the edit
        // named in the message.
        std::vector<uint8_t> c = good;
        edit(c);
        EXPECT_EQ(load(c), GK_INVALID_PROGRAM) << what;
    }
}

TEST_F(CorruptContainer, EveryTruncationIsRefused)
{
    // Every length below 2048 is tried, then steps of 997 keep the number of loads down. Length 0
    // is tested separately below.
    for (uint32_t n = 1; n < good.size(); n += (n < 2048 ? 1 : 997)) {
        std::vector<uint8_t> c(good.begin(), good.begin() + n);
        ASSERT_EQ(load(c), GK_INVALID_PROGRAM) << n;
    }
    GkProgram* p = nullptr;
    EXPECT_EQ(device->loadProgram(good.data(), 0, p), GK_INVALID_PROGRAM);
    // A null pointer with a nonzero size has its own status, distinct from a bad container.
    EXPECT_EQ(device->loadProgram(nullptr, 100, p), GK_NULL_POINTER);
}

// Random bytes in the table, the body headers and the declarations: refused or
// loaded, never a crash. (The code records are left alone here: a changed code
// size would load a new code object each round; their damage has its own cases.)
TEST_F(CorruptContainer, RandomDamageOutsideTheCodeNeverCrashes)
{
    // The fixed seed gives the same damage on every run, so a failing round can be repeated.
    std::mt19937 rng(12345);
    std::vector<uint32_t> spots;
    // The extra 4 bytes take in the two counts after the table.
    for (uint32_t i = 0; i < tableEnd + 4; ++i) {
        spots.push_back(i);
    }
    for (const Entry& e : entries) {
        // The first 16 bytes of a body are its header; the code records start right after them.
        for (uint32_t i = e.bodyOffset; i < e.bodyOffset + 16; ++i) {
            spots.push_back(i);
        }
        // Covers the count and up to eight argument records, 68 bytes, cut off at the end of the
        // body.
        for (uint32_t i = e.declOffset; i < e.declOffset + 4 + 8 * 8 && i < e.bodyOffset + e.bodySize; ++i) {
            spots.push_back(i);
        }
    }
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> c = good;
        int flips = 1 + int(rng() % 3);
        for (int f = 0; f < flips; ++f) {
            // XOR with 1 to 255 always changes the chosen byte, though a second hit on the same
            // spot in one round can undo the first.
            c[spots[rng() % spots.size()]] ^= uint8_t(1 + rng() % 255);
        }
        GkStatus s = load(c);
        // Success is allowed because some changes, such as another letter in a name, still leave a
        // valid container.
        ASSERT_TRUE(s == GK_SUCCESS || s == GK_INVALID_PROGRAM || s == GK_LOAD_FAILED) << s;
    }
}

TEST_F(CorruptContainer, ATruncatedCodeObjectFailsToLoad)
{
    // Both code objects of test_fill cut to their first 1000 bytes.
    std::vector<uint8_t> c = good;
    // The size fields of the two code records are at +24 and +36. Both are cut so that the outcome
    // does not depend on which code object gets loaded. The smaller sizes still fit the body, so
    // the failure comes from loading the code and not from the container checks.
    put32(c, entries[0].bodyOffset + 24, 1000);
    put32(c, entries[0].bodyOffset + 36, 1000);
    EXPECT_EQ(load(c), GK_LOAD_FAILED);
}

TEST_F(CorruptContainer, ADamagedCodeObjectFailsToLoad)
{
    std::vector<uint8_t> c = good;
    // Code offsets count from the start of the body, unlike the offsets in the table, so
    // bodyOffset is added before indexing.
    uint32_t codeOffset = le(&c[entries[0].bodyOffset + 20], 4);
    c[entries[0].bodyOffset + codeOffset] ^= 0xFF;  // the ELF magic of test_fill's first code object
    c[entries[0].bodyOffset + le(&c[entries[0].bodyOffset + 32], 4)] ^= 0xFF;  // and of the second
    EXPECT_EQ(load(c), GK_LOAD_FAILED);
}

}  // namespace
}  // namespace gkrt_test
