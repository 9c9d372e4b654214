// The TestMaster dictionary entry by entry: every index, sub-index, access,
// type, size and initial value, checked through the node record the way the
// services reach it. The expectations are written in the compact form of the
// dictionary's documentation ("1-8 U32 ro 0"), apart from master/'s data.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "canopen/node.h"
#include "master/test_master.h"
#include "support/fake_port.h"

namespace {

// Compares the table, lookup, callback slots and service bindings of the shared TestMaster record
// with three hand-written row tables. expand() turns a row into one Expected per sub-index,
// lookup() fetches the matching record, and stored values are compared byte by byte with bytesOf()
// or zero-padded text. The record is one global object, so a write in one test stays visible to
// the tests after it in the same run: NodeRecordBindsTheServiceEntries changes 0x1016 sub 2, after
// the initial values have been compared in definition order.
struct Row {
    uint16_t index;
    // Items are split at each ';' before anything else is parsed, so a text value cannot contain
    // one. A range gives all its sub-indices the same type, access and value: "2-17 U16 rw 0"
    // stands for sixteen entries.
    const char* entries;  // "sub type access initial; ..." sub may be a range a-b
};

// clang-format off
const Row communication[] = {
    {0x1000, "0 U32 ro 0x04020192"},
    {0x1001, "0 U8 ro 0"},
    {0x1002, "0 U32 ro 0"},
    {0x1003, "0 U8r rw 0; 1-8 U32 ro 0"},
    {0x1005, "0 U32 rw 0x80"},
    {0x1006, "0 U32 rw 1000000"},
    {0x1007, "0 U32 rw 1000000"},
    {0x1008, "0 STR20 ro \"Stravon Servo Driver\""},
    {0x1009, "0 STR10 ro \"1.00\""},
    {0x100A, "0 STR10 ro \"1.00\""},
    {0x1010, "0 U8 ro 1; 1 U32 rw 0"},
    {0x1011, "0 U8 ro 1; 1 U32 rw 0"},
    {0x1014, "0 U32 rw 0x80"},
    {0x1015, "0 U16 rw 0"},
    {0x1016, "0 U8 ro 4; 1-4 U32 rw 0"},
    {0x1017, "0 U16 rw 0"},
    {0x1018, "0 U8 ro 4; 1 U32 ro 0xEEEE; 2 U32 ro 0x1234; 3 U32 ro 0x00010001; 4 U32 ro 0"},
    {0x1019, "0 U8 rw 10"},
    {0x1029, "0 U8 ro 6; 1-2 U8 rw 0; 3 U8 rw 1; 4-6 U8 rw 0"},
    {0x1200, "0 U8 ro 2; 1 U32 ro 0x600; 2 U32 ro 0x580"},
    {0x1201, "0 U8 ro 3; 1-2 U32 ro 0; 3 U8 ro 0"},
    {0x1202, "0 U8 ro 3; 1-2 U32 ro 0; 3 U8 ro 0"},
    {0x1203, "0 U8 ro 3; 1-2 U32 ro 0; 3 U8 ro 0"},
    {0x1204, "0 U8 ro 3; 1-2 U32 ro 0; 3 U8 ro 0"},
    {0x1205, "0 U8 ro 3; 1-2 U32 ro 0; 3 U8 ro 0"},
    {0x1206, "0 U8 ro 3; 1-2 U32 ro 0; 3 U8 ro 0"},
    {0x1207, "0 U8 ro 3; 1-2 U32 ro 0; 3 U8 ro 0"},
    {0x1208, "0 U8 ro 3; 1-2 U32 ro 0; 3 U8 ro 0"},
    {0x1280, "0 U8 ro 3; 1 U32 rw 0x600; 2 U32 rw 0x580; 3 U8 rw 0"},
    {0x1281, "0 U8 ro 3; 1-2 U32 rw 0; 3 U8 rw 0"},
    {0x1282, "0 U8 ro 3; 1-2 U32 rw 0; 3 U8 rw 0"},
    {0x1283, "0 U8 ro 3; 1-2 U32 rw 0; 3 U8 rw 0"},
    {0x1284, "0 U8 ro 3; 1-2 U32 rw 0; 3 U8 rw 0"},
    {0x1285, "0 U8 ro 3; 1-2 U32 rw 0; 3 U8 rw 0"},
    {0x1286, "0 U8 ro 3; 1-2 U32 rw 0; 3 U8 rw 0"},
    {0x1287, "0 U8 ro 3; 1-2 U32 rw 0; 3 U8 rw 0"},
    {0x1288, "0 U8 ro 3; 1-2 U32 rw 0; 3 U8 rw 0"},
    {0x1400, "0 U8 ro 6; 1 U32 rw 0x200; 2 U8 rw 0; 3 U16 rw 0; 4 U8 rw 0; 5 U16 rw 0; 6 U8 rw 0"},
    {0x1401, "0 U8 ro 6; 1 U32 rw 0x300; 2 U8 rw 0; 3 U16 rw 0; 4 U8 rw 0; 5 U16 rw 0; 6 U8 rw 0"},
    {0x1402, "0 U8 ro 6; 1 U32 rw 0x400; 2 U8 rw 0; 3 U16 rw 0; 4 U8 rw 0; 5 U16 rw 0; 6 U8 rw 0"},
    {0x1403, "0 U8 ro 6; 1 U32 rw 0x500; 2 U8 rw 0; 3 U16 rw 0; 4 U8 rw 0; 5 U16 rw 0; 6 U8 rw 0"},
    {0x1600, "0 U8 rw 8; 1-8 U32 rw 0"},
    {0x1601, "0 U8 rw 8; 1-8 U32 rw 0"},
    {0x1602, "0 U8 rw 8; 1-8 U32 rw 0"},
    {0x1603, "0 U8 rw 8; 1-8 U32 rw 0"},
    {0x1800, "0 U8 ro 6; 1 U32 rw 0x180; 2 U8 rw 0; 3 U16 rw 0; 4 U8 rw 0; 5 U16 rw 0; 6 U8 rw 0"},
    {0x1801, "0 U8 ro 6; 1 U32 rw 0x280; 2 U8 rw 0; 3 U16 rw 0; 4 U8 rw 0; 5 U16 rw 0; 6 U8 rw 0"},
    {0x1802, "0 U8 ro 6; 1 U32 rw 0x380; 2 U8 rw 0; 3 U16 rw 0; 4 U8 rw 0; 5 U16 rw 0; 6 U8 rw 0"},
    {0x1803, "0 U8 ro 6; 1 U32 rw 0x480; 2 U8 rw 0; 3 U16 rw 0; 4 U8 rw 0; 5 U16 rw 0; 6 U8 rw 0"},
    {0x1A00, "0 U8 rw 0; 1-8 U32 rw 0"},
    {0x1A01, "0 U8 rw 0; 1-8 U32 rw 0"},
    {0x1A02, "0 U8 rw 0; 1-8 U32 rw 0"},
    {0x1A03, "0 U8 rw 0; 1-8 U32 rw 0"},
    {0x1F80, "0 U32 rw 0"},
};

// Continues the ascending order at table position 54, right after 0x1F80, and ends with 0x3000 at
// position 86.
const Row maker[] = {
    {0x2000, "0 U8 ro 5; 1 U16 rw 0x6721; 2-5 U16 rw 0"},
    {0x2001, "0 U8 ro 9; 1-3 U32 rw 0; 4 U8 rw 0; 5-9 U32 rw 0"},
    {0x2002, "0 U8 ro 10; 1 U8 ro 20; 2-3 U8 rw 10; 4 U8 rw 0; 5 U16 rw 200; 6 U16 rw 10; 7 U16 rw 500; 8-9 U8 rw 0; 10 U16 rw 500"},
    {0x2003, "0 U8 ro 6; 1 U32 rw 0; 2 U8 rw 0; 3 U32 rw 0; 4-6 U8 rw 0"},
    {0x2004, "0 U8 ro 7; 1-2 U8 rw 0; 3 U16 rw 0; 4 U8 rw 0; 5 U16 rw 0; 6 U8 rw 0; 7 U16 rw 0"},
    {0x2005, "0 U8 ro 8; 1-5 U16 rw 0; 6 U32 rw 0; 7 U16 rw 0; 8 U32 rw 0"},
    {0x2006, "0 U8 ro 6; 1 U8 rw 0; 2-3 U16 rw 0; 4 U32 rw 0; 5-6 U16 rw 0"},
    {0x2007, "0 U8 ro 5; 1-5 U16 rw 0"},
    {0x2008, "0 U8 ro 17; 1 U8 rw 0; 2-17 U16 rw 0"},
    {0x200B, "0 U8 ro 11; 1 U8 rw 0; 2 U16 rw 3000; 3 U16 rw 12; 4 U32 rw 182; 5 U32 rw 0x1AAAA; 6 U16 rw 1000; 7 U8 rw 0; 8 U16 rw 3000; 9 U16 rw 56; 10 U16 rw 52; 11 U16 ro 0"},
    {0x200C, "0 U8 ro 12; 1 U8 rw 0; 2-4 U16 rw 0; 5 U8 ro 0; 6-12 U32 ro 0"},
    {0x200D, "0 U32 rw 0"},
    {0x200E, "0 U8 ro 10; 1-5 I16 ro 0; 6-8 U16 ro 0; 9-10 I32 ro 0"},
    {0x200F, "0 U32 rw 0x4000"},
    {0x2010, "0 U8 ro 32; 1-32 I16 rw 0"},
    {0x2020, "0 U8 ro 3; 1-2 I32 rw 0; 3 U16 rw 0"},
    {0x2030, "0 U8 ro 6; 1-6 U8 rw 0"},
    {0x2031, "0 U16 rw 0"},
    {0x2040, "0 I16 ro 0"},
    {0x2041, "0 I16 rw 0"},
    {0x2042, "0 U8 ro 3; 1 U8 rw 0; 2 U16 rw 3000; 3 U16 rw 1000"},
    {0x2050, "0 U8 ro 2; 1 U16 rw 10; 2 U16 rw 402"},
    {0x2060, "0 U8 ro 2; 1-2 U32 rw 1"},
    {0x2070, "0 U8 ro 2; 1-2 U16 rw 500"},
    {0x2100, "0 STR10 ro \"0\""},
    {0x2101, "0 U8 rw 2"},
    {0x2102, "0 U16 rw 1000"},
    {0x2103, "0 U16 rw 0"},
    {0x2104, "0 U16 ro 0"},
    {0x2105, "0 U8 rw 1"},
    {0x2106, "0 U16 rw 1152"},
    {0x2107, "0 U8 rw 2"},
    {0x3000, "0 U8 ro 8; 1-8 U16 rw 0"},
};

// Takes table positions 87 to 145. A row placed out of index order here fails the position check
// even when its content is right.
const Row profile[] = {
    {0x6040, "0 U16 rw 0"},
    {0x6041, "0 U16 ro 0"},
    {0x605A, "0 I16 rw 2"},
    {0x605B, "0 I16 rw 0"},
    {0x605C, "0 I16 rw 1"},
    {0x605D, "0 I16 rw 1"},
    {0x605E, "0 I16 rw 2"},
    {0x6060, "0 I8 rw 0"},
    {0x6061, "0 I8 ro 0"},
    {0x6062, "0 I32 ro 0"},
    {0x6063, "0 I32 ro 0"},
    {0x6064, "0 I32 ro 0"},
    {0x6065, "0 U32 rw 182"},
    {0x6066, "0 U16 rw 10"},
    {0x6067, "0 U32 rw 182"},
    {0x6068, "0 U16 rw 10"},
    {0x606B, "0 I32 ro 0"},
    {0x606C, "0 I32 ro 0"},
    {0x606D, "0 U16 rw 0x8000"},
    {0x606E, "0 U16 rw 10"},
    {0x606F, "0 U16 rw 0x8000"},
    {0x6070, "0 U16 rw 10"},
    {0x6071, "0 I16 rw 0"},
    {0x6072, "0 I16 rw 3000"},
    {0x6073, "0 U16 rw 3000"},
    {0x6074, "0 I16 ro 0"},
    {0x6077, "0 I16 ro 0"},
    {0x6078, "0 I16 ro 0"},
    {0x6079, "0 U32 ro 0"},
    {0x607A, "0 I32 rw 0"},
    {0x607B, "0 U8 ro 2; 1 I32 rw -2147483648; 2 I32 rw 2147483647"},
    {0x607C, "0 I32 rw 0"},
    {0x607D, "0 U8 ro 2; 1 I32 rw -2147483648; 2 I32 rw 2147483647"},
    {0x607E, "0 U8 rw 0"},
    {0x607F, "0 U32 rw 3276800"},
    {0x6080, "0 U32 rw 3000"},
    {0x6081, "0 U32 rw 655360"},
    {0x6083, "0 U32 rw 3276800"},
    {0x6084, "0 U32 rw 3276800"},
    {0x6085, "0 U32 rw 3276800"},
    {0x6086, "0 I16 rw 0"},
    {0x6087, "0 U32 rw 3000"},
    {0x6088, "0 I16 rw 0"},
    {0x608F, "0 U8 ro 2; 1 U32 rw 65536; 2 U32 rw 1"},
    {0x6091, "0 U8 ro 2; 1 U32 rw 1; 2 U32 rw 1"},
    {0x6098, "0 I8 rw 0"},
    {0x6099, "0 U8 ro 2; 1 U32 rw 655360; 2 U32 rw 65536"},
    {0x609A, "0 U32 rw 0"},
    {0x60B0, "0 I32 rw 0"},
    {0x60B1, "0 I32 rw 0"},
    {0x60B2, "0 I16 rw 0"},
    {0x60C1, "0 U8 ro 0; 1 I32 rw 0"},
    {0x60C2, "0 U8 ro 2; 1 U8 rw 1; 2 I8 rw -3"},
    {0x60C5, "0 U32 rw 417215134"},
    {0x60C6, "0 U32 rw 417215134"},
    {0x60F4, "0 I32 ro 0"},
    {0x60FC, "0 I32 ro 1000"},
    {0x60FF, "0 I32 rw 0"},
    {0x6502, "0 U32 ro 0x000F002D"},
};
// clang-format on

struct Expected {
    uint16_t index;
    uint8_t sub;
    // 2 for "ro"; any other word in the row gives 0, so a misspelt access is compared as "rw".
    uint8_t access;
    uint8_t type;
    // Bytes of storage, not characters used: the "1.00" at 0x1009 has size 10.
    uint32_t size;
    // Signed and 64 bits wide so that one field holds both the I32 minimum -2147483648 and the
    // full U32 range. It stays 0 for text entries.
    int64_t number;    // numeric initial value
    std::string text;  // text initial value
};

// Returns the type code the dictionary stores and writes the byte size through size. "U8r" has a
// code of its own, 0x9F, but the same single byte as "U8".
uint8_t typeOf(const std::string& name, uint32_t* size) {
    struct T { const char* name; uint8_t code; uint32_t size; };
    static const T types[] = {
        {"I8", 0x02, 1}, {"I16", 0x03, 2}, {"I32", 0x04, 4}, {"U8", 0x05, 1},
        {"U16", 0x06, 2}, {"U32", 0x07, 4}, {"U8r", 0x9F, 1},
    };
    // The whole name must match, so "U8" does not also catch "U8r" and the order of the table does
    // not matter.
    for (const T& t : types)
        if (name == t.name) {
            *size = t.size;
            return t.code;
        }
    // Searching backwards from position 0 makes this a pure prefix test. The digits after it are
    // the size: "STR20" gives type 0x09 and 20 bytes.
    if (name.rfind("STR", 0) == 0) {
        *size = static_cast<uint32_t>(std::stoul(name.substr(3)));
        return 0x09;
    }
    // Reports a typo in a row without stopping the test. The size is left as the caller set it,
    // which is 0 for an Expected from expand().
    ADD_FAILURE() << "unknown type " << name;
    return 0;
}

// Parses the compact notation. "0 U8r rw 0; 1-8 U32 ro 0" yields nine elements: sub 0 with type
// 0x9F, then subs 1 to 8 sharing type 0x07, access 2 and number 0. The result is in the order
// written, and its size is the entry count expected of the record.
std::vector<Expected> expand(const Row& row) {
    std::vector<Expected> out;
    std::stringstream items(row.entries);
    std::string item;
    while (std::getline(items, item, ';')) {
        std::stringstream in(item);
        std::string subs, type, access, value;
        in >> subs >> type >> access;
        // Takes the rest of the item instead of one more word, because a text value may contain
        // spaces, as "Stravon Servo Driver" does. Skipping whitespace first puts the opening quote
        // at position 0, where the text branch below expects it.
        std::getline(in >> std::ws, value);
        const auto dash = subs.find('-');
        const int first = std::stoi(subs.substr(0, dash));
        // Without a dash the range is a single sub-index. For "4-6", first is 4 and last is 6,
        // both included.
        const int last = dash == std::string::npos ? first : std::stoi(subs.substr(dash + 1));
        for (int s = first; s <= last; ++s) {
            // Zeroed for each sub-index, so the field that does not apply to the type, number or
            // text, stays empty.
            Expected e{};
            e.index = row.index;
            e.sub = static_cast<uint8_t>(s);
            e.access = access == "ro" ? 2 : 0;
            e.type = typeOf(type, &e.size);
            // Text loses its first and last character, the quotes. Numbers are read with base 0,
            // so 0x80, 1000000 and -3 all work as written; a leading zero would make a
            // decimal-looking value octal.
            if (e.type == 0x09)
                e.text = value.substr(1, value.size() - 2);
            else
                e.number = std::stoll(value, nullptr, 0);
            out.push_back(e);
        }
    }
    return out;
}

// Sub-index 0 counts as an entry like the others: the row for 0x1003 contributes nine elements and
// the one for 0x1000 contributes one.
std::vector<Expected> allEntries() {
    std::vector<Expected> out;
    for (const Row& r : communication) for (const Expected& e : expand(r)) out.push_back(e);
    for (const Row& r : maker) for (const Expected& e : expand(r)) out.push_back(e);
    for (const Row& r : profile) for (const Expected& e : expand(r)) out.push_back(e);
    return out;
}

// The order of the three tables is significant, since element i is compared with table position i.
// A row added before 0x1200 shifts the service positions behind it, and any added row changes the
// totals of 146 indices and 512 entries that the tests state.
std::vector<uint16_t> allIndices() {
    std::vector<uint16_t> out;
    for (const Row& r : communication) out.push_back(r.index);
    for (const Row& r : maker) out.push_back(r.index);
    for (const Row& r : profile) out.push_back(r.index);
    return out;
}

// Goes through the lookup that the node record itself carries. The tests hold it to two outcomes:
// a record with code 0, or nullptr with code 0x06020000 and null callbacks.
const ObjectIndex* lookup(uint16_t index, uint32_t* code, WriteCallback** callbacks) {
    return TestMaster.lookupIndex(index, code, callbacks);
}

// Little-endian bytes of a value of the given size, as stored.
std::vector<uint8_t> bytesOf(int64_t v, uint32_t size) {
    std::vector<uint8_t> b(size);
    // The conversion to unsigned keeps the two's complement bits, so negative values shift
    // cleanly. -3 in one byte becomes FD; 0x04020192 in four bytes becomes 92 01 02 04.
    for (uint32_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    return b;
}

}  // namespace

TEST(Dictionary, HoldsTheListedIndicesInAscendingOrder) {
    const std::vector<uint16_t> indices = allIndices();
    // Both sizes are fatal checks because the loop below runs to indexCount and uses the same
    // position in indices; a mismatch would read past its end.
    ASSERT_EQ(indices.size(), 146u);
    ASSERT_EQ(TestMaster.indexCount, 146);
    for (uint16_t i = 0; i < TestMaster.indexCount; ++i)
        EXPECT_EQ(TestMaster.indexTable[i].index, indices[i]) << "position " << i;
    EXPECT_EQ(TestMaster.indexTable[0].index, 0x1000);
    EXPECT_EQ(TestMaster.indexTable[145].index, 0x6502);
}

TEST(Dictionary, EveryEntryHasItsAccessTypeSizeAndInitialValue) {
    const std::vector<Expected> entries = allEntries();
    ASSERT_EQ(entries.size(), 512u);
    // The loop over the expected entries cannot notice one the table has in excess. Comparing the
    // sum of all record counts with 512 does.
    uint32_t total = 0;
    for (uint16_t i = 0; i < TestMaster.indexCount; ++i) total += TestMaster.indexTable[i].count;
    EXPECT_EQ(total, 512u);

    for (const Expected& e : entries) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << e.index << " sub " << int(e.sub));
        // Starts at a value other than success, so the 0 expected below must have been written by
        // the lookup.
        uint32_t code = 1;
        WriteCallback* callbacks = nullptr;
        const ObjectIndex* record = lookup(e.index, &code, &callbacks);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(record->index, e.index);
        // Fatal, because the next line indexes the entries array with this sub-index.
        ASSERT_LT(e.sub, record->count);
        const ObjectEntry& entry = record->entries[e.sub];
        EXPECT_EQ(entry.access, e.access);
        EXPECT_EQ(entry.type, e.type);
        EXPECT_EQ(entry.size, e.size);
        ASSERT_NE(entry.value, nullptr);
        const uint8_t* stored = static_cast<const uint8_t*>(entry.value);
        if (e.type == 0x09) {
            // Text is stored padded with zeros to its full size: "1.00" is followed by six zero
            // bytes. The text in a row may not be longer than its STR size; "Stravon Servo Driver"
            // fills its 20 bytes exactly and leaves no terminator.
            std::vector<uint8_t> want(e.size, 0);
            std::memcpy(want.data(), e.text.data(), e.text.size());
            EXPECT_EQ(std::vector<uint8_t>(stored, stored + entry.size), want);
        } else {
            EXPECT_EQ(std::vector<uint8_t>(stored, stored + entry.size), bytesOf(e.number, e.size));
        }
    }
}

// Finds the record whose count is off, where the total of 512 only tells that some count is. The
// count is the number of entries, not the value in sub-index 0: 0x1003 holds 0 there but has nine
// entries.
TEST(Dictionary, RecordCountsMatchTheListedSubIndices) {
    std::vector<Row> rows(std::begin(communication), std::end(communication));
    rows.insert(rows.end(), std::begin(maker), std::end(maker));
    rows.insert(rows.end(), std::begin(profile), std::end(profile));
    for (const Row& r : rows) {
        uint32_t code = 1;
        WriteCallback* callbacks = nullptr;
        const ObjectIndex* record = lookup(r.index, &code, &callbacks);
        ASSERT_NE(record, nullptr) << std::hex << r.index;
        EXPECT_EQ(record->count, expand(r).size()) << std::hex << r.index;
    }
}

// Tries all 65536 index values except the 146 listed, so the gaps between neighbours are covered
// as well as both ends.
TEST(Dictionary, AbsentIndicesAreRefused) {
    const std::set<uint16_t> present = [] {
        const std::vector<uint16_t> v = allIndices();
        return std::set<uint16_t>(v.begin(), v.end());
    }();
    // The counter is wider than an index on purpose: a uint16_t would wrap from 0xFFFF to 0 and
    // the loop would not end.
    for (uint32_t index = 0; index <= 0xFFFF; ++index) {
        if (present.count(static_cast<uint16_t>(index))) continue;
        uint32_t code = 0;
        // Any non-null address serves here; it is not dereferenced. It shows that a refused lookup
        // resets the callbacks instead of leaving the caller's old pointer.
        WriteCallback* callbacks = reinterpret_cast<WriteCallback*>(&code);
        EXPECT_EQ(lookup(static_cast<uint16_t>(index), &code, &callbacks), nullptr) << std::hex << index;
        // The CANopen SDO abort code for an object that does not exist in the dictionary.
        EXPECT_EQ(code, 0x06020000u);
        EXPECT_EQ(callbacks, nullptr);
        // Ends at the first wrong index; a broken lookup could otherwise report tens of thousands
        // of failures.
        if (testing::Test::HasFailure()) return;
    }
}

// The services address their records by table position instead of index. Each range must begin and
// end at the listed positions, with both ends included, and must hold consecutive indices.
TEST(Dictionary, ServiceRangesPointAtTheirRecords) {
    struct R { uint16_t ServicePositions::*member; uint16_t first, last, firstIndex, lastIndex; };
    const R ranges[] = {
        {&ServicePositions::sdoServer, 19, 27, 0x1200, 0x1208},
        {&ServicePositions::sdoClient, 28, 36, 0x1280, 0x1288},
        {&ServicePositions::rpdoComm, 37, 40, 0x1400, 0x1403},
        {&ServicePositions::rpdoMap, 41, 44, 0x1600, 0x1603},
        {&ServicePositions::tpdoComm, 45, 48, 0x1800, 0x1803},
        {&ServicePositions::tpdoMap, 49, 52, 0x1A00, 0x1A03},
    };
    for (const R& r : ranges) {
        const uint16_t first = TestMaster.firstOfService->*r.member;
        const uint16_t last = TestMaster.lastOfService->*r.member;
        EXPECT_EQ(first, r.first);
        EXPECT_EQ(last, r.last);
        EXPECT_EQ(TestMaster.indexTable[first].index, r.firstIndex);
        EXPECT_EQ(TestMaster.indexTable[last].index, r.lastIndex);
        // The offset in the range equals the offset in the index: position 22 is 3 after the first
        // SDO server at 19, so it must hold 0x1203.
        for (uint16_t p = first; p <= last; ++p)
            EXPECT_EQ(TestMaster.indexTable[p].index, r.firstIndex + (p - first));
    }
}

// For the listed indices the lookup must hand out an array with one slot per entry, nine for
// 0x1003, and all slots empty at start. For the other indices it must hand out null.
TEST(Dictionary, EightIndicesCarryEmptyWriteCallbackArrays) {
    const std::set<uint16_t> withArray = {0x1003, 0x1005, 0x1006, 0x1017, 0x1800, 0x1801, 0x1802, 0x1803};
    std::set<WriteCallback*> distinct;
    for (uint16_t index : allIndices()) {
        uint32_t code = 1;
        WriteCallback* callbacks = nullptr;
        const ObjectIndex* record = lookup(index, &code, &callbacks);
        ASSERT_NE(record, nullptr);
        if (!withArray.count(index)) {
            EXPECT_EQ(callbacks, nullptr) << std::hex << index;
            continue;
        }
        ASSERT_NE(callbacks, nullptr) << std::hex << index;
        // Collects the array addresses. If two indices shared an array, a callback set for one
        // would also be found for the other, and the set would have fewer than eight elements.
        distinct.insert(callbacks);
        for (uint8_t s = 0; s < record->count; ++s) EXPECT_EQ(callbacks[s], nullptr) << std::hex << index;
    }
    EXPECT_EQ(distinct.size(), 8u) << "each index has its own slots";
}

// Compares addresses, not values, since many of these entries start at 0 and equal values would
// prove nothing. The pointer in the node record and the one in the dictionary entry must lead to
// the same storage.
TEST(Dictionary, NodeRecordBindsTheServiceEntries) {
    auto storage = [](uint16_t index, uint8_t sub) {
        uint32_t code;
        WriteCallback* callbacks;
        const ObjectIndex* record = lookup(index, &code, &callbacks);
        return record ? record->entries[sub].value : nullptr;
    };
    EXPECT_EQ(static_cast<void*>(TestMaster.hbConsumerCount), storage(0x1016, 0));
    // Sub-index k belongs to array element k - 1, because sub-index 0 is the separate count. The
    // four values therefore have to lie next to each other in memory.
    for (uint8_t k = 1; k <= 4; ++k) EXPECT_EQ(static_cast<void*>(&TestMaster.hbConsumerTimes[k - 1]), storage(0x1016, k));
    EXPECT_EQ(static_cast<void*>(TestMaster.producerHbTime), storage(0x1017, 0));
    EXPECT_EQ(static_cast<void*>(TestMaster.cobIdSync), storage(0x1005, 0));
    EXPECT_EQ(static_cast<void*>(TestMaster.commCyclePeriod), storage(0x1006, 0));
    EXPECT_EQ(static_cast<void*>(TestMaster.errorCount), storage(0x1003, 0));
    for (uint8_t k = 1; k <= 8; ++k) EXPECT_EQ(static_cast<void*>(&TestMaster.errorCodes[k - 1]), storage(0x1003, k));
    EXPECT_EQ(static_cast<void*>(TestMaster.errorRegister), storage(0x1001, 0));
    EXPECT_EQ(static_cast<void*>(TestMaster.cobIdEmcy), storage(0x1014, 0));
    EXPECT_EQ(static_cast<void*>(TestMaster.emcyInhibitTime), storage(0x1015, 0));
    EXPECT_EQ(static_cast<void*>(TestMaster.syncCounterOverflow), storage(0x1019, 0));
    // Bound to sub-index 1, the first behaviour byte, and not to sub-index 0, which holds the
    // number 6.
    EXPECT_EQ(static_cast<void*>(TestMaster.errorBehaviour), storage(0x1029, 1));

    // A write through the dictionary is what the service sees.
    const uint32_t entry = 0x00030064;
    // The four bytes of a U32. Sub-index 2 must arrive in element 1 of hbConsumerTimes.
    uint32_t size = 4;
    ASSERT_EQ(writeEntry(&TestMaster, 0x1016, 2, &entry, &size, true), 0u);
    EXPECT_EQ(TestMaster.hbConsumerTimes[1], entry);
}

TEST(Dictionary, NodeRecordStartsUnconfigured) {
    const MasterNode& n = TestMaster;
    ASSERT_NE(n.nodeId, nullptr);
    EXPECT_EQ(*n.nodeId, 0);
    EXPECT_EQ(n.nodeState, 0x0Fu);
    const ServiceSwitches& s = n.switches;
    // The OR is 0 only when each single switch is 0, so one comparison covers all six.
    EXPECT_EQ(s.bootUp | s.sdo | s.emergency | s.sync | s.lifeGuard | s.pdo, 0);
    EXPECT_EQ(n.board, nullptr);
    // -1 marks a timer or alarm handle that is not in use; 0 would not pass as unset in these
    // checks.
    for (const SdoLine& line : n.sdo.lines) EXPECT_EQ(line.timer, -1);
    for (const TpdoStatus& t : n.pdo.tpdo) {
        EXPECT_EQ(t.eventTimer, -1);
        EXPECT_EQ(t.inhibitTimer, -1);
        EXPECT_EQ(t.state, 0);
        EXPECT_EQ(t.lastMessage.cobId, 0);
    }
    EXPECT_EQ(n.sync.syncTimer, -1);
    for (AlarmHandle a : n.nmt.consumerAlarms) EXPECT_EQ(a, -1);
    EXPECT_EQ(n.nmt.producerAlarm, -1);
    for (uint32_t st : n.nmt.slaveStates) EXPECT_EQ(st, 0x0Fu);
    EXPECT_EQ(n.nmt.guardTime, 0);
    EXPECT_EQ(n.nmt.lifeTimeFactor, 0);
    // Equals the eight error code entries of 0x1003, sub-indices 1 to 8.
    EXPECT_EQ(n.emcy.errorHistorySize, 8);
    EXPECT_NE(n.rangeTest, nullptr);
    EXPECT_NE(n.storeHook, nullptr);
    EXPECT_NE(n.preOperational, nullptr);
}

// Covers the entries that depart from the usual pattern, read and written through readEntry and
// writeEntry instead of the raw table.
TEST(Dictionary, OddEntriesReadBackAsDocumented) {
    uint8_t buf[64];
    // Carries the buffer's capacity into readEntry and the length read back out, here 20. It has
    // to be set again before each further call, or the next read would see the previous length as
    // its capacity.
    uint32_t size = sizeof buf;
    uint8_t type = 0;
    ASSERT_EQ(readEntry(&TestMaster, 0x1008, 0, buf, &size, &type, true), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), "Stravon Servo Driver");

    size = sizeof buf;
    ASSERT_EQ(readEntry(&TestMaster, 0x1003, 0, buf, &size, &type, true), 0u);
    EXPECT_EQ(type, 0x9F);
    EXPECT_EQ(buf[0], 0);
    const uint8_t five = 5;
    size = 1;
    // The entry is listed as rw, yet the value 5 is refused: 0x06090030 is the SDO abort code for
    // a value out of range.
    EXPECT_EQ(writeEntry(&TestMaster, 0x1003, 0, &five, &size, true), 0x06090030u);

    size = sizeof buf;
    // 0x1200 ends at sub-index 2, so 3 gives the abort code for a missing sub-index, whereas
    // 0x1201 has a sub-index 3 and reads it without error.
    EXPECT_EQ(readEntry(&TestMaster, 0x1200, 3, buf, &size, &type, true), 0x06090011u);
    size = sizeof buf;
    EXPECT_EQ(readEntry(&TestMaster, 0x1201, 3, buf, &size, &type, true), 0u);

    size = sizeof buf;
    ASSERT_EQ(readEntry(&TestMaster, 0x6060, 0, buf, &size, &type, true), 0u);
    EXPECT_EQ(type, 0x02);

    size = sizeof buf;
    ASSERT_EQ(readEntry(&TestMaster, 0x60C1, 0, buf, &size, &type, true), 0u);
    EXPECT_EQ(buf[0], 0) << "sub-index 0 holds 0 over two entries";
    size = sizeof buf;
    // Succeeds although sub-index 0 has just read as 0, so access is bounded by the record's entry
    // count and not by the value stored in sub-index 0.
    EXPECT_EQ(readEntry(&TestMaster, 0x60C1, 1, buf, &size, &type, true), 0u);
}
