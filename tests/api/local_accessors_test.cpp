// The master-dictionary accessors against the master's own dictionary: the
// entry each named accessor reaches, its size and widening, the generic
// readLocalData/writeLocalData rules, and the write callbacks a write runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/accessor_rows.h"
#include "korbex.h"
#include "support/bus_recorder.h"

namespace {

using namespace acc;

// Must exist in each numbered group of the table. PDO numbers end at 4, and server SDO 1 would not
// do because it has no sub 3.
constexpr uint32_t kN = 3;  // parameter set / PDO number used by the table
constexpr uint8_t kS = 4;   // mapping entry used by the table

class LocalAccessors : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("CONTROLCAN_SIM_NODES", "none", 1); }
    void SetUp() override {
        ASSERT_TRUE(initDLL(500));
        bus.waitForId(0x700);  // the master's boot-up ends start-up
    }
    void TearDown() override { freeDLL(); }

    // The raw bytes of an entry, read with exactly its size.
    static std::string stored(uint16_t index, uint8_t sub, size_t size) {
        // The size is passed exactly, since a read accepts a larger buffer and would hide a wrong
        // entry size. "unreadable" can never equal a hex string, so a failed read fails the
        // comparison with a readable text.
        std::vector<uint8_t> b(size);
        if (!readLocalData(index, sub, 0, b.data(), uint32_t(size))) return "unreadable";
        return hex(b);
    }

    testbus::BusRecorder bus;
};

// Ties a named accessor to the entry it should reach. Getter results are widened to int64_t so
// that signed and unsigned types share one comparison, and setters take a 32-bit pattern that the
// macros cut to the type.
struct Row {
    const char* name;
    uint16_t index;
    uint8_t sub;
    Kind kind;
    std::function<int64_t()> get;
    std::function<int32_t(uint32_t)> set;  // empty: no setter
};

// The stem is pasted into both accessor names and also becomes the row's name in failure messages.
// The cast to V_ plus the type cuts the pattern to the width the setter takes.
#define READ_WRITE(stem, idx, sb, T)                                                        \
    Row{#stem, idx, sb, Kind::T, [] { return int64_t(getLocal##stem()); },                  \
        [](uint32_t v) { return int32_t(setLocal##stem(static_cast<V_##T>(v))); }}
// The nullptr becomes an empty std::function, which the setter test recognises and skips.
#define READ_ONLY(stem, idx, sb, T) Row{#stem, idx, sb, Kind::T, [] { return int64_t(getLocal##stem()); }, nullptr}
// The accessors count from 1, so `base` is the index just below the first object: RPDOCobId with
// number 3 is 0x13FF + 3 = 0x1402.
#define NUMBERED(stem, base, sb, T)                                                         \
    Row{#stem, uint16_t(base + kN), sb, Kind::T, [] { return int64_t(getLocal##stem(kN)); }, \
        [](uint32_t v) { return int32_t(setLocal##stem(kN, static_cast<V_##T>(v))); }}
// For accessors that take a sub-index too: RPDOMapped(3, 4) reaches 0x15FF + 3 = 0x1602, sub 4.
#define NUMBERED_SUB(stem, base, T)                                                             \
    Row{#stem, uint16_t(base + kN), kS, Kind::T, [] { return int64_t(getLocal##stem(kN, kS)); }, \
        [](uint32_t v) { return int32_t(setLocal##stem(kN, kS, static_cast<V_##T>(v))); }}

// Built on the first call and kept for the rest of the run, so references to its rows stay valid.
const std::vector<Row>& table() {
    static const std::vector<Row> t = {
    READ_WRITE(SyncCOBID, 0x1005, 0, U32),
    READ_WRITE(SyncCycle, 0x1006, 0, U32),
    READ_WRITE(SyncWindow, 0x1007, 0, U32),
    NUMBERED(ServerSDONumberOfEntries, 0x11FF, 0, U8),
    NUMBERED(ServerSDOCobIdClientToServer, 0x11FF, 1, U32),
    NUMBERED(ServerSDOCobIdServerToClient, 0x11FF, 2, U32),
    NUMBERED(ServerSDONodeIdOfClient, 0x11FF, 3, U8),
    NUMBERED(ClientSDONumberOfEntries, 0x127F, 0, U8),
    NUMBERED(ClientSDOCobIdClientToServer, 0x127F, 1, U32),
    NUMBERED(ClientSDOCobIdServerToClient, 0x127F, 2, U32),
    NUMBERED(ClientSDONodeIdOfSDOServer, 0x127F, 3, U8),
    NUMBERED(RPDOMaxParasCount, 0x13FF, 0, U8),
    NUMBERED(RPDOCobId, 0x13FF, 1, U32),
    NUMBERED(RPDOTransmitType, 0x13FF, 2, U8),
    NUMBERED(RPDOInhibitTime, 0x13FF, 3, U16),
    NUMBERED(RPDOEventTimer, 0x13FF, 5, U16),
    NUMBERED(RPDOSYNCStartValue, 0x13FF, 6, U8),
    NUMBERED(RPDOMaxMappedCount, 0x15FF, 0, U8),
    NUMBERED_SUB(RPDOMapped, 0x15FF, U32),
    NUMBERED(TPDOMaxParasCount, 0x17FF, 0, U8),
    NUMBERED(TPDOCobId, 0x17FF, 1, U32),
    NUMBERED(TPDOTransmitType, 0x17FF, 2, U8),
    NUMBERED(TPDOInhibitTime, 0x17FF, 3, U16),
    NUMBERED(TPDOEventTimer, 0x17FF, 5, U16),
    NUMBERED(TPDOSYNCStartValue, 0x17FF, 6, U8),
    NUMBERED(TPDOMaxMappedCount, 0x19FF, 0, U8),
    NUMBERED_SUB(TPDOMapped, 0x19FF, U32),
    READ_ONLY(ActualPos, 0x6064, 0, I32),
    READ_ONLY(ActualVelocity, 0x606C, 0, I32),
    READ_WRITE(TargetTorque, 0x6071, 0, I16),
    READ_ONLY(ActualTorque, 0x6077, 0, I16),
    READ_WRITE(TargetPos, 0x607A, 0, I32),
    READ_WRITE(InterpolationDataRecord, 0x60C1, 1, I32),
    READ_WRITE(InterpolationTimePeriodValue, 0x60C2, 1, U8),
    READ_WRITE(TargetVelocity, 0x60FF, 0, I32),
    };
    return t;
}

// Every truncation has its top bit set, and bit 30 stays clear so that the
// SYNC COB-ID row does not start SYNC production.
constexpr uint32_t kStoredPattern = 0x8D2E9AF0;
// Differs from kStoredPattern in each of its four bytes, so that a setter that writes nothing
// cannot pass on a value the getter test left behind.
constexpr uint32_t kWrittenPattern = 0x81C3A5F7;

// Objects with value rules get the pattern as a value they take: the SYNC
// COB-ID its 11-bit identifier (and the don't-care top bit), a mapping entry
// a length of 32 bits. Their rules are tested where they are kept.
uint32_t takenValue(const Row& row, uint32_t pattern) {
    // Turns 0x8D2E9AF0 into 0x800002F0: the top bit and the low 11 bits remain.
    if (row.index == 0x1005) return pattern & 0x800007FFu;
    // The two ranges are the mapping objects of receive and transmit PDOs; the table reaches them
    // at 0x1602 and 0x1A02.
    const bool mapping = (row.index >= 0x1600 && row.index <= 0x17FF) || (row.index >= 0x1A00 && row.index <= 0x1BFF);
    // The low byte of a mapping entry is its length in bits, so 0x8D2E9AF0 becomes 0x8D2E9A20. Sub
    // 0 holds the number of entries and keeps the plain pattern.
    if (mapping && row.sub != 0) return (pattern & 0xFFFFFF00u) | 0x20u;
    return pattern;
}

// The tests below loop over the table, so a dropped row would otherwise go unnoticed. A new
// accessor needs a row and a higher number here.
TEST_F(LocalAccessors, TableCoversEveryStem) { EXPECT_EQ(table().size(), 35u); }

TEST_F(LocalAccessors, EveryGetterReadsItsEntryAndWidensByType) {
    for (const Row& row : table()) {
        SCOPED_TRACE(row.name);
        const auto bytes = lowBytes(takenValue(row, kStoredPattern), sizeOf(row.kind));
        // Written by index and read back by name, so a getter aimed at a wrong entry shows. This
        // works for the actual values too, because local writes ignore that they are read-only.
        ASSERT_EQ(writeLocalData(row.index, row.sub, bytes.data(), uint32_t(bytes.size())), 1);
        // The pattern's low 16 bits are 0x9AF0: the I16 TargetTorque must return -25872, the U16
        // RPDOInhibitTime 39664.
        EXPECT_EQ(row.get(), expectedValue(row.kind, bytes));
    }
}

TEST_F(LocalAccessors, EverySetterWritesTheLowBytesOfItsType) {
    // Counted because rows without a setter are skipped silently; a row that lost its setter by
    // mistake would show only in the total.
    size_t setters = 0;
    for (const Row& row : table()) {
        if (!row.set) continue;
        ++setters;
        SCOPED_TRACE(row.name);
        const uint32_t pattern = takenValue(row, kWrittenPattern);
        EXPECT_EQ(row.set(pattern), 1);
        // Read back by index, not through the getter, so that a getter and a setter sharing the
        // same wrong entry cannot agree. A U16 setter given 0x81C3A5F7 leaves "F7A5".
        EXPECT_EQ(stored(row.index, row.sub, sizeOf(row.kind)), hex(lowBytes(pattern, sizeOf(row.kind))));
    }
    EXPECT_EQ(setters, 32u);  // the three actual values have getters only
}

TEST_F(LocalAccessors, InitialValuesOfTheCommunicationArea) {
    // The COB-IDs are the bare base values, such as 0x200 and 0x180, because the master is node 0
    // and adds nothing to them. Each further PDO adds 0x100, so RPDO 4 starts at 0x500.
    struct Case {
        const char* what;
        std::function<int64_t()> get;
        int64_t want;
    } cases[] = {
        {"RPDOCobId(1)", [] { return int64_t(getLocalRPDOCobId(1)); }, 0x200},
        {"RPDOCobId(4)", [] { return int64_t(getLocalRPDOCobId(4)); }, 0x500},
        {"TPDOCobId(1)", [] { return int64_t(getLocalTPDOCobId(1)); }, 0x180},
        {"TPDOCobId(4)", [] { return int64_t(getLocalTPDOCobId(4)); }, 0x480},
        {"RPDOMaxParasCount(2)", [] { return int64_t(getLocalRPDOMaxParasCount(2)); }, 6},
        {"RPDOMaxMappedCount(2)", [] { return int64_t(getLocalRPDOMaxMappedCount(2)); }, 8},
        {"TPDOMaxMappedCount(1)", [] { return int64_t(getLocalTPDOMaxMappedCount(1)); }, 0},
        {"ServerSDONumberOfEntries(1)", [] { return int64_t(getLocalServerSDONumberOfEntries(1)); }, 2},
        {"ServerSDONumberOfEntries(9)", [] { return int64_t(getLocalServerSDONumberOfEntries(9)); }, 3},
        {"ServerSDOCobIdClientToServer(1)", [] { return int64_t(getLocalServerSDOCobIdClientToServer(1)); }, 0x600},
        {"ClientSDOCobIdServerToClient(1)", [] { return int64_t(getLocalClientSDOCobIdServerToClient(1)); }, 0x580},
        {"SyncCOBID()", [] { return int64_t(getLocalSyncCOBID()); }, 0x80},
        {"SyncCycle()", [] { return int64_t(getLocalSyncCycle()); }, 1000000},
        {"InterpolationTimePeriodValue()", [] { return int64_t(getLocalInterpolationTimePeriodValue()); }, 1},
        {"RPDOCobId(0x10001), low 16 bits", [] { return int64_t(getLocalRPDOCobId(0x10001)); }, 0x200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.get(), c.want);
    }
}

// Failure is a plain 0, which a getter also returns for an entry that holds 0, such as
// TPDOMaxMappedCount(1) after start-up. A caller cannot tell the two apart from the value.
TEST_F(LocalAccessors, MissingObjectsFail) {
    struct Case {
        const char* what;
        std::function<int64_t()> call;
    } cases[] = {
        {"getLocalRPDOCobId(5)", [] { return int64_t(getLocalRPDOCobId(5)); }},
        {"getLocalTPDOCobId(0)", [] { return int64_t(getLocalTPDOCobId(0)); }},
        {"getLocalTPDOMapped(5, 1)", [] { return int64_t(getLocalTPDOMapped(5, 1)); }},
        {"getLocalRPDOMapped(1, 9)", [] { return int64_t(getLocalRPDOMapped(1, 9)); }},
        {"getLocalServerSDONumberOfEntries(10)", [] { return int64_t(getLocalServerSDONumberOfEntries(10)); }},
        {"getLocalServerSDONodeIdOfClient(1)", [] { return int64_t(getLocalServerSDONodeIdOfClient(1)); }},  // 0x1200 has no sub 3
        {"getLocalClientSDONodeIdOfSDOServer(10)", [] { return int64_t(getLocalClientSDONodeIdOfSDOServer(10)); }},
        {"setLocalRPDOCobId(5, ..)", [] { return int64_t(setLocalRPDOCobId(5, 0x201)); }},
        {"setLocalTPDOTransmitType(5, ..)", [] { return int64_t(setLocalTPDOTransmitType(5, 1)); }},
        {"setLocalTPDOMapped(1, 9, ..)", [] { return int64_t(setLocalTPDOMapped(1, 9, 0x607A0020)); }},
        {"setLocalRPDOMaxMappedCount(0, ..)", [] { return int64_t(setLocalRPDOMaxMappedCount(0, 1)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), 0);
    }
}

TEST_F(LocalAccessors, SignAndZeroExtension) {
    const int16_t minusFive = -5;
    ASSERT_EQ(writeLocalData(0x6077, 0, &minusFive, 2), 1);  // read-only entries take local writes
    // The stored bytes are FB FF; widened without the sign they would read as 65531.
    EXPECT_EQ(getLocalActualTorque(), -5);
    EXPECT_EQ(setLocalTargetTorque(-300), 1);
    EXPECT_EQ(getLocalTargetTorque(), -300);
    EXPECT_EQ(setLocalTargetPos(-7), 1);
    EXPECT_EQ(getLocalTargetPos(), -7);
    EXPECT_EQ(setLocalInterpolationTimePeriodValue(0xFF), 1);
    // The counterpart for an unsigned type: 0xFF has to stay 255 and not become -1.
    EXPECT_EQ(getLocalInterpolationTimePeriodValue(), 255u);
    EXPECT_EQ(setLocalTPDOEventTimer(2, 0xFFFF), 1);
    EXPECT_EQ(getLocalTPDOEventTimer(2), 0xFFFFu);
    const int32_t velocity = -123456;
    ASSERT_EQ(writeLocalData(0x606C, 0, &velocity, 4), 1);
    EXPECT_EQ(getLocalActualVelocity(), -123456);
}

TEST_F(LocalAccessors, MappingEntryAndCountAreSeparate) {
    EXPECT_EQ(setLocalTPDOMapped(1, 1, 0x607A0020), 1);
    // Stored low byte first: 0x20 is the length of 32 bits, 00 the sub-index and 7A 60 the index
    // 0x607A.
    EXPECT_EQ(stored(0x1A00, 1, 4), "20007A60");
    EXPECT_EQ(getLocalTPDOMapped(1, 1), 0x607A0020u);
    // Filling an entry does not raise the number of mapped objects; that takes the separate write
    // below.
    EXPECT_EQ(getLocalTPDOMaxMappedCount(1), 0u);
    EXPECT_EQ(setLocalTPDOMaxMappedCount(1, 1), 1);
    EXPECT_EQ(getLocalTPDOMaxMappedCount(1), 1u);
}

// The mapping, its count and the value must be in place before the transmit type is written, since
// that write sends the PDO with what is mapped at that moment.
TEST_F(LocalAccessors, TransmitTypeWriteSendsTPDO1InOperational) {
    ASSERT_EQ(setLocalTPDOMapped(1, 1, 0x607A0020), 1);  // target position, 32 bits
    ASSERT_EQ(setLocalTPDOMaxMappedCount(1, 1), 1);
    ASSERT_EQ(setLocalTargetPos(0x11223344), 1);
    // Drops earlier frames, so that a 0x180 seen afterwards belongs to the transmit type write.
    bus.clear();
    EXPECT_EQ(setLocalTPDOTransmitType(1, 255), 1);
    ASSERT_TRUE(bus.waitForId(0x180));
    std::string tpdo;
    for (const auto& t : bus.trace())
        if (t.rfind("180#", 0) == 0) tpdo = t;
    // 0x11223344 travels low byte first, and only the four mapped bytes are sent.
    EXPECT_EQ(tpdo, "180#44332211");
}

TEST_F(LocalAccessors, WriteSizeMustMatchExceptForText) {
    // As long as the largest size in the table, so that an accepted write never reads past it.
    const uint8_t four[4] = {1, 2, 3, 4};
    struct Case {
        const char* what;
        uint16_t index;
        uint8_t sub;
        uint32_t size;
        int32_t want;
    } cases[] = {
        {"U8 with 2", 0x1019, 0, 2, 0},  {"U16 with 4", 0x1017, 0, 4, 0}, {"U16 with 1", 0x1017, 0, 1, 0},
        {"U32 with 2", 0x1006, 0, 2, 0}, {"I16 with 4", 0x6071, 0, 4, 0}, {"I32 with 3", 0x607A, 0, 3, 0},
        {"U32 with 4", 0x1007, 0, 4, 1}, {"I8 with 1", 0x6060, 0, 1, 1},  {"text 20 with 3", 0x1008, 0, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(writeLocalData(c.index, c.sub, four, c.size), c.want);
    }
    // The one U32 write of the table that is accepted; the refused ones go to other objects.
    EXPECT_EQ(stored(0x1007, 0, 4), "01020304");

    const char name[] = "abc";
    EXPECT_EQ(writeLocalData(0x1008, 0, name, 3), 1);
    char text[64] = {};
    // The object starts with a text of 20 characters. Reading exactly "abc" shows that a shorter
    // text replaces the old one and leaves no tail.
    EXPECT_EQ(readLocalData(0x1008, 0, 0x09, text, sizeof text), 1);
    EXPECT_STREQ(text, "abc");
    // One character more than the 20 this text object holds.
    const std::string tooLong(21, 'z');
    EXPECT_EQ(writeLocalData(0x1008, 0, tooLong.data(), 21), 0);
}

TEST_F(LocalAccessors, ReadSizeMayBeLargerNotSmaller) {
    uint8_t buf[8] = {};
    EXPECT_EQ(readLocalData(0x1006, 0, 0x07, buf, 3), 0);
    // The buffer may exceed the entry: the four bytes of the value go to its start, from where
    // they are copied out below.
    EXPECT_EQ(readLocalData(0x1006, 0, 0x07, buf, 8), 1);
    uint32_t cycle;
    std::memcpy(&cycle, buf, 4);
    EXPECT_EQ(cycle, 1000000u);
    EXPECT_EQ(readLocalData(0x1017, 0, 0x06, buf, 1), 0);  // a U16 into one byte
    char text[64] = {};
    EXPECT_EQ(readLocalData(0x1008, 0, 0x09, text, sizeof text), 1);
    EXPECT_EQ(std::string(text), "Stravon Servo Driver");
    // The text is 20 characters long, so 19 is one too few; a text is refused then, not cut.
    EXPECT_EQ(readLocalData(0x1008, 0, 0x09, text, 19), 0);
    EXPECT_EQ(readLocalData(0x100C, 0, 0x07, buf, 8), 0);  // no such object
}

TEST_F(LocalAccessors, NullBuffers) {
    EXPECT_EQ(readLocalData(0x1006, 0, 0x07, nullptr, 4), 0);
    EXPECT_EQ(writeLocalData(0x1006, 0, nullptr, 4), 0);
    EXPECT_EQ(getLocalSyncCycle(), 1000000u);
    // A size of 0 does not excuse the missing buffer on a read, unlike on the write below.
    EXPECT_EQ(readLocalData(0x1006, 0, 0x07, nullptr, 0), 0);
    // an empty write copies nothing and reads nothing of the buffer
    EXPECT_EQ(writeLocalData(0x1006, 0, nullptr, 0), 1);
    EXPECT_EQ(getLocalSyncCycle(), 1000000u);
    // This entry takes no value but 0, yet a write without data is accepted here too.
    EXPECT_EQ(writeLocalData(0x1003, 0, nullptr, 0), 1);
}

TEST_F(LocalAccessors, RangeTestAndCallbacksStillApply) {
    const uint8_t five = 5, zero = 0;
    // One byte is the right size for both writes, so the refusal comes from the value alone.
    EXPECT_EQ(writeLocalData(0x1003, 0, &five, 1), 0);  // error count takes only 0
    EXPECT_EQ(writeLocalData(0x1003, 0, &zero, 1), 1);
}

TEST_F(LocalAccessors, LeaveLastErrorAlone) {
    uint8_t buf[4];
    // Leaves a known error code behind; the calls that follow mix successes, missing objects and a
    // wrong size.
    ASSERT_EQ(readSDO(9, 0x1000, 0, 0x07, buf, 4, 0), 0);  // nobody is node 9
    ASSERT_EQ(getLastError(), 4);
    getLocalRPDOCobId(5);
    setLocalRPDOCobId(5, 1);
    getLocalSyncCycle();
    setLocalTargetPos(1);
    readLocalData(0x100C, 0, 0, buf, 4);
    writeLocalData(0x1006, 0, buf, 2);
    // A success that cleared the code, or a failure that stored a different one, would show here.
    EXPECT_EQ(getLastError(), 4);
}

}  // namespace

namespace {

// What CiA 301 refuses the setters refuse too, and the entry keeps its value.
TEST_F(LocalAccessors, SettersRefuseWhatTheObjectDoesNotTake) {
    // Moves the cycle away from its initial 1000000, so that the check after the refused write
    // proves that this value was kept.
    EXPECT_EQ(setLocalSyncCycle(250), 1);
    EXPECT_EQ(setLocalSyncCycle(99), 0) << "shorter than the scheduler holds";
    EXPECT_EQ(getLocalSyncCycle(), 250u);
    // Bit 29 selects the extended frame. The low bits equal the current 0x80, so the refusal is
    // due to that bit alone.
    EXPECT_EQ(setLocalSyncCOBID(0x20000080), 0) << "29-bit identifier";
    EXPECT_EQ(getLocalSyncCOBID(), 0x80u);
    // Sets the count to 0 before the entries are changed, so that the mapping is built while none
    // of it is active.
    EXPECT_EQ(setLocalTPDOMaxMappedCount(1, 0), 1);
    EXPECT_EQ(setLocalTPDOMapped(1, 1, 0x607A0020), 1);
    EXPECT_EQ(setLocalTPDOMapped(1, 2, 0x60FF0028), 1);
    // The entries are 0x20 = 32 and 0x28 = 40 bits long. A CAN frame carries 64, and the sum is
    // tested when the count is written, not when the second entry is.
    EXPECT_EQ(setLocalTPDOMaxMappedCount(1, 2), 0) << "72 bits";
    EXPECT_EQ(getLocalTPDOMaxMappedCount(1), 0u);
}

}  // namespace
