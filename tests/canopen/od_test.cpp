// Dictionary access rules: order of checks, abort codes, strings, range test,
// write callbacks and the store hook. Runs on the TestMaster dictionary and,
// for what it does not contain (write-only entries, the store bit), on a
// small dictionary of the test's own.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "canopen/node.h"
#include "master/test_master.h"
#include "support/fake_port.h"

namespace {

// The tests share this dictionary and write to it directly, so values and callbacks set by one
// test stay in place for whatever runs later in the same process. Expected contents such as "1.00"
// in 0x1009 or 0x04020192 in 0x1000 hold only while nothing has overwritten them.
MasterNode* const master = &TestMaster;

// Reads a string entry through readEntry with the access check on. On entry *size is set to the
// buffer capacity; afterwards it holds the text length, which is what bounds the returned string.
std::string readText(MasterNode* node, uint16_t index, uint32_t* size) {
    char buf[64];
    // The filler makes a stray terminator visible: a zeroed buffer would look the same whether or
    // not readEntry had written a NUL.
    std::memset(buf, 'X', sizeof buf);
    *size = sizeof buf;
    uint8_t type = 0;
    EXPECT_EQ(readEntry(node, index, 0, buf, size, &type, true), SDO_OK);
    EXPECT_EQ(type, TC_VISIBLE_STRING);
    // No terminator is written: the byte after the text keeps its filler.
    if (*size < sizeof buf) {
        EXPECT_EQ(buf[*size], 'X');
    }
    return std::string(buf, *size);
}

// Copies the raw storage of an entry, bypassing readEntry, so bytes behind a string's NUL and the
// host byte order of numbers can be checked. The index and sub-index must exist, because neither
// the record nor the sub-index is tested before use.
std::vector<uint8_t> stored(uint16_t index, uint8_t sub) {
    uint32_t code;
    WriteCallback* callbacks;
    const ObjectIndex* record = master->lookupIndex(index, &code, &callbacks);
    const ObjectEntry& e = record->entries[sub];
    const uint8_t* p = static_cast<const uint8_t*>(e.value);
    return std::vector<uint8_t>(p, p + e.size);
}

// Passes writeEntry a local copy of the size, since that parameter is both input and output. The
// value left in it is handed back through sizeOut, on failure as well as on success.
uint32_t write(uint16_t index, uint8_t sub, const void* data, uint32_t size, bool check = true,
               uint32_t* sizeOut = nullptr) {
    const uint32_t code = writeEntry(master, index, sub, data, &size, check);
    if (sizeOut) *sizeOut = size;
    return code;
}

// ---- a small dictionary for what TestMaster does not have -------------------

struct Calls {
    std::vector<std::string> log;
    uint32_t callbackResult = 0;
};
// Shared by the hook and callback below, and kept until a test clears it. Tests that compare the
// whole log count on it being empty when they begin.
Calls calls;

uint8_t writeOnly = 7;
uint16_t stored2001 = 0;
uint16_t stored2002 = 0;
// The only entry of the small dictionary without the store bit, so it also serves as the
// counter-example for the store hook.
ObjectEntry e2000[] = {{ACCESS_WO, TC_UNSIGNED8, 1, &writeOnly}};
ObjectEntry e2001[] = {{ACCESS_RW | ACCESS_STORE, TC_UNSIGNED16, 2, &stored2001}};
ObjectEntry e2002[] = {{ACCESS_RW | ACCESS_STORE, TC_UNSIGNED16, 2, &stored2002}};
const ObjectIndex smallTable[] = {{e2000, 1, 0x2000}, {e2001, 1, 0x2001}, {e2002, 1, 0x2002}};
// One slot, matching the single sub-index of 0x2002. An installed callback stays here until
// nullptr is installed over it, even when the node used to install it is gone.
WriteCallback callbacks2002[1] = {};

// Clears *callbacks before searching, so an unknown index and a record without callbacks both
// report no array. Only 0x2002 has one, which lets the tests compare the two kinds of record.
const ObjectIndex* smallLookup(uint16_t index, uint32_t* code, WriteCallback** callbacks) {
    *callbacks = nullptr;
    for (const ObjectIndex& r : smallTable)
        if (r.index == index) {
            *code = 0;
            if (index == 0x2002) *callbacks = callbacks2002;
            return &r;
        }
    *code = SDO_NO_OBJECT;
    return nullptr;
}

void recordStore(MasterNode*, uint16_t index, uint8_t sub) {
    // Indexes are logged in decimal: 0x2001 appears as 8193 and 0x2002 as 8194.
    calls.log.push_back("store " + std::to_string(index) + "/" + std::to_string(sub));
}

uint32_t recordCallback(MasterNode*, const ObjectIndex* record, uint8_t sub) {
    calls.log.push_back("callback " + std::to_string(record->index) + "/" + std::to_string(sub));
    // The test chooses this result in advance: 0 accepts the write, and an abort code makes the
    // callback refuse it.
    return calls.callbackResult;
}

// Value initialisation leaves the members not set here zero or null. Each call gives a new node,
// but the entries, values and callback slots behind smallLookup are globals shared by all such
// nodes.
MasterNode makeSmallNode() {
    MasterNode n{};
    n.lookupIndex = smallLookup;
    n.rangeTest = rangeTest;
    n.storeHook = recordStore;
    return n;
}

}  // namespace

// ---- reading -------------------------------------------------------------------

TEST(ReadEntry, StringEndsAtFirstNulWithoutTerminator) {
    uint32_t size = 0;
    EXPECT_EQ(readText(master, 0x1009, &size), "1.00");
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(readText(master, 0x2100, &size), "0");
}

TEST(ReadEntry, FullStringWithoutNulStopsAtStorageEnd) {
    uint32_t size = 0;
    EXPECT_EQ(readText(master, 0x1008, &size), "Stravon Servo Driver");
    EXPECT_EQ(size, 20u);
}

TEST(ReadEntry, NumbersComeBackWithSizeAndType) {
    // The size starts larger than the entry needs, so the 4 expected below must have been set by
    // the read.
    uint32_t v = 0, size = 8;
    uint8_t type = 0;
    ASSERT_EQ(readEntry(master, 0x1000, 0, &v, &size, &type, true), SDO_OK);
    EXPECT_EQ(v, 0x04020192u);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(type, TC_UNSIGNED32);
    int32_t min = 0;
    size = 4;
    ASSERT_EQ(readEntry(master, 0x607B, 1, &min, &size, &type, true), SDO_OK);
    EXPECT_EQ(min, INT32_MIN);
    EXPECT_EQ(type, TC_INTEGER32);
}

TEST(ReadEntry, BufferOneByteTooSmallGivesNeededSize) {
    struct Case { uint16_t index; uint8_t sub; uint32_t size; };
    // For strings the needed size is that of the storage, not of the text: 0x1009 asks for 10
    // bytes although "1.00" has only 4 characters. The first case offers a capacity of 0.
    const Case cases[] = {{0x1001, 0, 1}, {0x6040, 0, 2}, {0x1000, 0, 4}, {0x1009, 0, 10}, {0x1008, 0, 20}};
    for (const Case& c : cases) {
        uint8_t buf[32];
        std::memset(buf, 0xEE, sizeof buf);
        uint32_t size = c.size - 1;
        uint8_t type = 0xAA;
        EXPECT_EQ(readEntry(master, c.index, c.sub, buf, &size, &type, true), SDO_OUT_OF_MEMORY) << std::hex << c.index;
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(type, 0xAA);
        EXPECT_EQ(buf[0], 0xEE) << "nothing copied";
    }
}

TEST(ReadEntry, FailuresInOrderOfChecks) {
    uint8_t buf[8] = {};
    uint32_t size = sizeof buf;
    uint8_t type = 0xAA;
    EXPECT_EQ(readEntry(master, 0x100C, 0, buf, &size, &type, true), SDO_NO_OBJECT);
    EXPECT_EQ(readEntry(master, 0x1003, 9, buf, &size, &type, true), SDO_NO_SUBINDEX);
    EXPECT_EQ(readEntry(master, 0x1200, 3, buf, &size, &type, true), SDO_NO_SUBINDEX);
    // A null destination combined with a missing object or sub-index shows that both lookups come
    // before the destination check. Only when the entry exists, two lines on, does the null
    // pointer decide the result.
    EXPECT_EQ(readEntry(master, 0x100D, 0, nullptr, &size, &type, true), SDO_NO_OBJECT);
    EXPECT_EQ(readEntry(master, 0x1000, 1, nullptr, &size, &type, true), SDO_NO_SUBINDEX);
    EXPECT_EQ(readEntry(master, 0x1000, 0, nullptr, &size, &type, true), SDO_GENERAL_ERROR);
    size = 1;
    EXPECT_EQ(readEntry(master, 0x1000, 0, nullptr, &size, &type, true), SDO_GENERAL_ERROR)
        << "a missing destination is reported before the size";
    EXPECT_EQ(type, 0xAA) << "type is stored only once the read goes through";
}

TEST(ReadEntry, WriteOnlyIsRefusedOnlyWithAccessCheck) {
    MasterNode node = makeSmallNode();
    uint8_t v = 0;
    uint32_t size = 1;
    uint8_t type = 0;
    EXPECT_EQ(readEntry(&node, 0x2000, 0, &v, &size, &type, true), SDO_WRITE_ONLY);
    EXPECT_EQ(readEntry(&node, 0x2000, 0, nullptr, &size, &type, true), SDO_WRITE_ONLY)
        << "access is checked before the destination";
    EXPECT_EQ(readEntry(&node, 0x2000, 0, &v, &size, &type, false), SDO_OK);
    EXPECT_EQ(v, 7);
}

// ---- writing -------------------------------------------------------------------

TEST(WriteEntry, ReadOnlyIsRefusedOnlyWithAccessCheck) {
    const uint32_t v = 0x12345678;
    EXPECT_EQ(write(0x1000, 0, &v, 4), SDO_READ_ONLY);
    EXPECT_EQ(stored(0x1000, 0), (std::vector<uint8_t>{0x92, 0x01, 0x02, 0x04}));
    // The library itself writes read-only entries (local writes, PDO copying).
    EXPECT_EQ(write(0x1000, 0, &v, 4, false), SDO_OK);
    EXPECT_EQ(stored(0x1000, 0), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
}

TEST(WriteEntry, FailuresInOrderOfChecks) {
    const uint32_t v = 1;
    EXPECT_EQ(write(0x100C, 0, &v, 4), SDO_NO_OBJECT);
    EXPECT_EQ(write(0x1003, 9, &v, 4), SDO_NO_SUBINDEX);
    // Each call breaks two rules at once, so the code returned shows which check comes first. Here
    // 4 bytes go to a read-only entry of 1 byte; in the next line both the length and the value 1
    // are wrong for 0x1003 sub 0.
    EXPECT_EQ(write(0x1001, 0, &v, 4), SDO_READ_ONLY) << "access before size";
    EXPECT_EQ(write(0x1003, 0, &v, 4), SDO_LENGTH_MISMATCH) << "size before range";
}

TEST(WriteEntry, WrongSizeIsRefusedWithTheEntrySize) {
    const uint8_t four[4] = {0x11, 0x22, 0x33, 0x44};
    struct Case { uint16_t index; uint8_t sub; uint32_t size; uint32_t entrySize; };
    // Numbers are refused when too short as well as too long. The string appears only with 11
    // bytes for 10, because a shorter string is a valid write.
    const Case cases[] = {
        {0x6040, 0, 4, 2}, {0x6040, 0, 1, 2}, {0x607A, 0, 2, 4}, {0x6060, 0, 2, 1}, {0x1009, 0, 11, 10},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> before = stored(c.index, c.sub);
        uint32_t size = 0;
        uint8_t data[16] = {};
        std::memcpy(data, four, sizeof four);
        // With the access check off, the length alone can cause the refusal.
        EXPECT_EQ(write(c.index, c.sub, data, c.size, false, &size), SDO_LENGTH_MISMATCH) << std::hex << c.index;
        EXPECT_EQ(size, c.entrySize);
        EXPECT_EQ(stored(c.index, c.sub), before);
    }
}

TEST(WriteEntry, NumberIsStoredAndSizeReturned) {
    const int32_t target = -123456;
    uint32_t size = 0;
    ASSERT_EQ(write(0x607A, 0, &target, 4, true, &size), SDO_OK);
    EXPECT_EQ(size, 4u);
    int32_t back = 0;
    uint32_t n = 4;
    uint8_t type;
    ASSERT_EQ(readEntry(master, 0x607A, 0, &back, &n, &type, true), SDO_OK);
    EXPECT_EQ(back, target);
}

TEST(WriteEntry, SizeZeroKeepsNumbersAndEmptiesStrings) {
    uint32_t size = 0;
    // Size 0 with no data succeeds on a number, leaves its value alone and reports the entry size.
    // The bytes B8 0B below are 0x0BB8, that is 3000.
    EXPECT_EQ(writeEntry(master, 0x6072, 0, nullptr, &size, true), SDO_OK);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(stored(0x6072, 0), (std::vector<uint8_t>{0xB8, 0x0B}));  // 3000

    size = 0;
    // The size decides, not the pointer: none of "zz" is stored. The returned 10 is the storage
    // size, while reading the text back gives length 0.
    EXPECT_EQ(writeEntry(master, 0x1009, 0, "zz", &size, false), SDO_OK);
    EXPECT_EQ(size, 10u);
    uint32_t len = 0;
    EXPECT_EQ(readText(master, 0x1009, &len), "");
    EXPECT_EQ(len, 0u);
}

TEST(WriteEntry, ShortStringGetsTerminatorFullOneDoesNot) {
    uint32_t size = 0;
    ASSERT_EQ(write(0x1009, 0, "0123456789", 10, false, &size), SDO_OK);
    EXPECT_EQ(size, 10u);
    // Ten characters fill the storage, leaving no room for a NUL; a reader has to stop at the
    // entry size.
    EXPECT_EQ(stored(0x1009, 0), (std::vector<uint8_t>{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    uint32_t len = 0;
    EXPECT_EQ(readText(master, 0x1009, &len), "0123456789");

    ASSERT_EQ(write(0x1009, 0, "abc", 3, false, &size), SDO_OK);
    EXPECT_EQ(size, 10u);
    // NUL after the text; the rest of the old text stays behind it.
    EXPECT_EQ(stored(0x1009, 0), (std::vector<uint8_t>{'a', 'b', 'c', 0, '4', '5', '6', '7', '8', '9'}));
    EXPECT_EQ(readText(master, 0x1009, &len), "abc");
    EXPECT_EQ(len, 3u);
}

TEST(WriteEntry, ErrorCountTakesOnlyZeroAndRunsItsCallback) {
    // Static because a lambda converted to a plain function pointer cannot capture locals. Both
    // are reset below, as statics outlive a single run of the test.
    static int runs;
    static uint8_t seenSub;
    runs = 0;
    // 0xFF stands for "not called", since 0 is the sub-index expected from the real call.
    seenSub = 0xFF;
    WriteCallback cb = [](MasterNode*, const ObjectIndex* record, uint8_t sub) -> uint32_t {
        ++runs;
        seenSub = sub;
        return record->index == 0x1003 ? 0 : 1;
    };
    ASSERT_EQ(setEntryCallback(master, 0x1003, 0, cb), SDO_OK);
    *master->errorCount = 2;  // as if two errors were recorded

    for (uint8_t refused : {1, 5, 0xFF}) {
        EXPECT_EQ(write(0x1003, 0, &refused, 1), SDO_VALUE_RANGE);
        EXPECT_EQ(*master->errorCount, 2);
    }
    // The range test comes before the callback, so a refused value neither changes the count nor
    // reaches the callback.
    EXPECT_EQ(runs, 0);

    const uint8_t zero = 0;
    EXPECT_EQ(write(0x1003, 0, &zero, 1), SDO_OK);
    EXPECT_EQ(*master->errorCount, 0);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seenSub, 0);
}

// The callback runs after the value is stored and a refusal does not roll it back: 0xBEEF stays
// although the write returns SDO_VALUE_RANGE. The store hook comes last and is skipped after a
// refusal, so the order is store value, callback, hook.
TEST(WriteEntry, CallbackRefusalIsReturnedButValueStays) {
    MasterNode node = makeSmallNode();
    ASSERT_EQ(setEntryCallback(&node, 0x2002, 0, recordCallback), SDO_OK);
    calls.callbackResult = SDO_VALUE_RANGE;
    const uint16_t v = 0xBEEF;
    uint32_t size = 2;
    EXPECT_EQ(writeEntry(&node, 0x2002, 0, &v, &size, true), SDO_VALUE_RANGE);
    EXPECT_EQ(stored2002, 0xBEEF);
    EXPECT_EQ(calls.log, (std::vector<std::string>{"callback 8194/0"})) << "no store hook after a refusal";

    // Without this the refused write's entry would still be in the log and the exact comparison
    // below would fail.
    calls.log.clear();
    calls.callbackResult = 0;
    const uint16_t w = 0x0102;
    EXPECT_EQ(writeEntry(&node, 0x2002, 0, &w, &size, true), SDO_OK);
    EXPECT_EQ(calls.log, (std::vector<std::string>{"callback 8194/0", "store 8194/0"}));
}

TEST(WriteEntry, StoreHookRunsAfterSuccessfulWritesOnly) {
    MasterNode node = makeSmallNode();
    const uint16_t v = 0x55AA;
    uint32_t size = 2;
    EXPECT_EQ(writeEntry(&node, 0x2001, 0, &v, &size, true), SDO_OK);
    EXPECT_EQ(stored2001, 0x55AA);
    EXPECT_EQ(calls.log, (std::vector<std::string>{"store 8193/0"}));

    size = 4;
    const uint32_t wide = 1;
    EXPECT_EQ(writeEntry(&node, 0x2001, 0, &wide, &size, true), SDO_LENGTH_MISMATCH);
    // Still the one entry from the first write: a length mismatch ends the write before the hook.
    EXPECT_EQ(calls.log.size(), 1u);

    // An entry without the store bit never calls it.
    const uint8_t b = 1;
    size = 1;
    EXPECT_EQ(writeEntry(&node, 0x2000, 0, &b, &size, true), SDO_OK);
    EXPECT_EQ(calls.log.size(), 1u);
}

TEST(WriteEntry, MasterStoreHookIsHarmless) {
    // TestMaster has no entry with the store bit; its hook does nothing.
    master->storeHook(master, 0x1000, 0);
    EXPECT_EQ(stored(0x1000, 0), (std::vector<uint8_t>{0x92, 0x01, 0x02, 0x04}));
}

// ---- callbacks -----------------------------------------------------------------

TEST(SetEntryCallback, InstallsOnlyWhereAnArrayAndSubIndexExist) {
    MasterNode node = makeSmallNode();
    EXPECT_EQ(setEntryCallback(&node, 0x1234, 0, recordCallback), SDO_NO_OBJECT);
    EXPECT_EQ(setEntryCallback(&node, 0x2001, 0, recordCallback), SDO_OK) << "no array: accepted, no effect";
    // Sub-index 1 equals the entry count, the first one past the end. The call returns SDO_OK all
    // the same, so success alone does not prove that a callback was installed.
    EXPECT_EQ(setEntryCallback(&node, 0x2002, 1, recordCallback), SDO_OK) << "sub-index beyond count: no effect";
    EXPECT_EQ(callbacks2002[0], nullptr);

    // Guard time and life-time factor are not in the master dictionary.
    EXPECT_EQ(setEntryCallback(master, 0x100C, 0, recordCallback), SDO_NO_OBJECT);
    EXPECT_EQ(setEntryCallback(master, 0x100D, 0, recordCallback), SDO_NO_OBJECT);

    ASSERT_EQ(setEntryCallback(&node, 0x2002, 0, recordCallback), SDO_OK);
    const uint16_t v = 1;
    uint32_t size = 2;
    // The access check is off here, yet the callback still runs: the flag does not affect
    // callbacks.
    writeEntry(&node, 0x2002, 0, &v, &size, false);
    EXPECT_EQ(calls.log.front(), "callback 8194/0");

    calls.log.clear();
    // Installing nullptr removes the callback; the write then goes straight on to the store hook.
    ASSERT_EQ(setEntryCallback(&node, 0x2002, 0, nullptr), SDO_OK);
    writeEntry(&node, 0x2002, 0, &v, &size, false);
    EXPECT_EQ(calls.log, (std::vector<std::string>{"store 8194/0"})) << "emptied slot is not called";
}

TEST(SetEntryCallback, TpdoSlotsAreSeparatePerSubIndex) {
    static int hits;
    hits = 0;
    WriteCallback cb = [](MasterNode*, const ObjectIndex*, uint8_t) -> uint32_t {
        ++hits;
        return 0;
    };
    ASSERT_EQ(setEntryCallback(master, 0x1801, 5, cb), SDO_OK);
    const uint8_t type = 1;
    const uint16_t timer = 100;
    // The first write shares the record but not the sub-index, the second the sub-index but not
    // the record. Neither may reach the callback, which belongs to 0x1801 sub 5 alone.
    write(0x1801, 2, &type, 1);
    write(0x1800, 5, &timer, 2);
    EXPECT_EQ(hits, 0);
    write(0x1801, 5, &timer, 2);
    EXPECT_EQ(hits, 1);
}

// ---- range test ----------------------------------------------------------------

TEST(RangeTest, OnlyTheZeroOnlyTypeRestrictsValues) {
    // 0x80 has only its top bit set and is negative as a signed byte, so a test of the low bits or
    // of "greater than zero" on a signed value would let it through.
    const uint8_t zero = 0, one = 1, big = 0x80;
    EXPECT_EQ(rangeTest(TC_UNSIGNED8_ZERO_ONLY, &zero), SDO_OK);
    EXPECT_EQ(rangeTest(TC_UNSIGNED8_ZERO_ONLY, &one), SDO_VALUE_RANGE);
    EXPECT_EQ(rangeTest(TC_UNSIGNED8_ZERO_ONLY, &big), SDO_VALUE_RANGE);
    for (uint8_t t : {TC_INTEGER8, TC_INTEGER16, TC_INTEGER32, TC_UNSIGNED8, TC_UNSIGNED16, TC_UNSIGNED32,
                      TC_VISIBLE_STRING})
        EXPECT_EQ(rangeTest(t, &big), SDO_OK) << int(t);
}
