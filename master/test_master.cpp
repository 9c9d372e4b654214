// The TestMaster dictionary and node record, built at compile time from
// master/test_master.def.
#include "master/test_master.h"
#include <cstddef>
#include <cstdint>

namespace {

using U8_T = uint8_t;
using U8R_T = uint8_t;
using U16_T = uint16_t;
using U32_T = uint32_t;
using I8_T = int8_t;
using I16_T = int16_t;
using I32_T = int32_t;

// The macros below paste CODE_ and _T onto the type token of a .def line, so U8R is stored in a
// uint8_t like U8 but listed with its own type code.
constexpr uint8_t CODE_U8 = TC_UNSIGNED8;
constexpr uint8_t CODE_U8R = TC_UNSIGNED8_ZERO_ONLY;
constexpr uint8_t CODE_U16 = TC_UNSIGNED16;
constexpr uint8_t CODE_U32 = TC_UNSIGNED32;
constexpr uint8_t CODE_I8 = TC_INTEGER8;
constexpr uint8_t CODE_I16 = TC_INTEGER16;
constexpr uint8_t CODE_I32 = TC_INTEGER32;

// Text storage of exactly N bytes; a text of N characters has no NUL.
template <size_t N>
struct Text {
    char c[N];
};
template <size_t N, size_t M>
constexpr Text<N> makeText(const char (&s)[M]) {
    // M counts the literal's terminator: "abcd" has M = 5 and still fits N = 4.
    static_assert(M - 1 <= N, "text longer than its storage");
    Text<N> t{};
    // Stops before the terminator; with "abc" and N = 5 the last two bytes keep the zeros of t{}.
    for (size_t i = 0; i + 1 < M; ++i) t.c[i] = s[i];
    return t;
}

template <size_t N>
constexpr bool fromZeroWithoutGaps(const int (&subs)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (subs[i] != static_cast<int>(i)) return false;
    return true;
}

// Storage the node record binds as arrays (0x1003 sub 1..8, 0x1016 sub 1..4).
uint32_t errorCodes[8] = {};
uint32_t consumerTimes[4] = {};

// ---- storage -----------------------------------------------------------------
#define KX_INDEX(i)
// The .def is expanded four times, each time with other meanings of the KX_ macros. This pass
// defines one variable per entry, named from index and sub-index: 0x1017 sub 0 becomes o0x1017_0,
// the name the node record binds below.
#define KX_ENTRY(i, s, a, t, v) t##_T o##i##_##s = static_cast<t##_T>(v);
// Defines no variable, because the element already exists in its array; sub-index 3, for instance,
// has to name element 2.
#define KX_ELEM(i, s, a, t, v, arr, k) \
    static_assert((v) == 0 && (k) == (s) - 1, "bound arrays start zeroed, element = sub-index - 1");
#define KX_TEXT(i, s, a, n, text) Text<n> o##i##_##s = makeText<n>(text);
#define KX_END(i)
#include "master/test_master.def"

// ---- sub-index order ----------------------------------------------------------
#define KX_INDEX(i) constexpr int subs##i[] = {
#define KX_ENTRY(i, s, a, t, v) s,
#define KX_ELEM(i, s, a, t, v, arr, k) s,
#define KX_TEXT(i, s, a, n, text) s,
#define KX_END(i) };                            \
    static_assert(fromZeroWithoutGaps(subs##i), "sub-indices of " #i " out of order");
#include "master/test_master.def"

// ---- entries ------------------------------------------------------------------
#define KX_INDEX(i) ObjectEntry e##i[] = {
#define KX_ENTRY(i, s, a, t, v) {ACCESS_##a, CODE_##t, sizeof(t##_T), &o##i##_##s},
#define KX_ELEM(i, s, a, t, v, arr, k) {ACCESS_##a, CODE_##t, sizeof(t##_T), &arr[k]},
// The size is that of the storage, n, not the length of the text.
#define KX_TEXT(i, s, a, n, text) {ACCESS_##a, TC_VISIBLE_STRING, n, o##i##_##s.c},
#define KX_END(i) };
#include "master/test_master.def"

// ---- index table --------------------------------------------------------------
#define KX_INDEX(i) {e##i, static_cast<uint8_t>(sizeof(e##i) / sizeof(ObjectEntry)), i},
// Entry lines expand to nothing here, so an index yields a single record, its count taken from the
// size of its entry array.
#define KX_ENTRY(i, s, a, t, v)
#define KX_ELEM(i, s, a, t, v, arr, k)
#define KX_TEXT(i, s, a, n, text)
#define KX_END(i)
constexpr ObjectIndex indexTable[] = {
#include "master/test_master.def"
};

constexpr uint16_t indexCount = sizeof(indexTable) / sizeof(indexTable[0]);

constexpr int entryCount() {
    int n = 0;
    for (const ObjectIndex& r : indexTable) n += r.count;
    return n;
}

constexpr bool ascending() {
    // Compares with >=, so an index listed twice fails as well as a swapped pair.
    for (uint16_t i = 1; i < indexCount; ++i)
        if (indexTable[i - 1].index >= indexTable[i].index) return false;
    return true;
}

constexpr int positionOf(uint16_t index) {
    for (uint16_t i = 0; i < indexCount; ++i)
        if (indexTable[i].index == index) return i;
    // No asserted position is negative, so a missing index fails the build.
    return -1;
}

// A .def line added or removed has to be matched by the counts in the header.
static_assert(indexCount == TEST_MASTER_INDEX_COUNT, "index count");
static_assert(entryCount() == TEST_MASTER_ENTRY_COUNT, "entry count");
static_assert(ascending(), "the index table is searched by bisection");

// Service ranges: first and last positions in the index table.
constexpr ServicePositions firstPositions = {19, 28, 37, 41, 45, 49};
// An index inserted before a range moves that range and those after it: one more index below
// 0x1200 would make sdoServer 20 to 28.
constexpr ServicePositions lastPositions = {27, 36, 40, 44, 48, 52};
// As the table ascends strictly, the two ends prove a range complete: 0x1200 at 19 and 0x1208 at
// 27 leave room for exactly the seven indices between them.
static_assert(positionOf(0x1200) == firstPositions.sdoServer && positionOf(0x1208) == lastPositions.sdoServer, "");
static_assert(positionOf(0x1280) == firstPositions.sdoClient && positionOf(0x1288) == lastPositions.sdoClient, "");
static_assert(positionOf(0x1400) == firstPositions.rpdoComm && positionOf(0x1403) == lastPositions.rpdoComm, "");
static_assert(positionOf(0x1600) == firstPositions.rpdoMap && positionOf(0x1603) == lastPositions.rpdoMap, "");
static_assert(positionOf(0x1800) == firstPositions.tpdoComm && positionOf(0x1803) == lastPositions.tpdoComm, "");
static_assert(positionOf(0x1A00) == firstPositions.tpdoMap && positionOf(0x1A03) == lastPositions.tpdoMap, "");

// Write-callback arrays, one slot per sub-index, filled by the services.
WriteCallback callbacks1003[9] = {};
WriteCallback callbacks1005[1] = {};
WriteCallback callbacks1006[1] = {};
WriteCallback callbacks1017[1] = {};
// The row is the index minus 0x1800, the column the sub-index 0 to 6.
WriteCallback callbacks1800[4][7] = {};

WriteCallback* callbacksOf(uint16_t index) {
    switch (index) {
    case 0x1003: return callbacks1003;
    case 0x1005: return callbacks1005;
    case 0x1006: return callbacks1006;
    case 0x1017: return callbacks1017;
    case 0x1800:
    case 0x1801:
    case 0x1802:
    case 0x1803: return callbacks1800[index - 0x1800];
    default: return nullptr;
    }
}

// The master's store hook: nothing of this dictionary is persisted.
void storeNothing(MasterNode*, uint16_t, uint8_t) {}

uint8_t masterNodeId = 0;

}  // namespace

// Bisects the index table and so relies on the ascending order asserted above. Either output
// pointer may be null. The callbacks are cleared first, so a miss leaves no old pointer with the
// caller.
const ObjectIndex* lookupTestMasterIndex(uint16_t index, uint32_t* abortCode, WriteCallback** callbacks) {
    if (callbacks) *callbacks = nullptr;
    int lo = 0;
    // The bounds are signed: for an index below the first one hi ends at -1, which ends the loop.
    int hi = indexCount - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const uint16_t at = indexTable[mid].index;
        if (at == index) {
            if (abortCode) *abortCode = SDO_OK;
            if (callbacks) *callbacks = callbacksOf(index);
            return &indexTable[mid];
        }
        if (at < index)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    if (abortCode) *abortCode = SDO_NO_OBJECT;
    return nullptr;
}

MasterNode TestMaster = [] {
    MasterNode n{};
    n.indexTable = indexTable;
    n.firstOfService = &firstPositions;
    n.lastOfService = &lastPositions;
    n.indexCount = indexCount;
    n.rangeTest = rangeTest;
    n.lookupIndex = lookupTestMasterIndex;
    n.storeHook = storeNothing;
    n.checkWrite = checkCommunicationWrite;

    n.nodeId = &masterNodeId;
    n.nodeState = NS_UNKNOWN;
    n.switches = ServiceSwitches{};
    n.initialisation = masterInitialisation;
    n.preOperational = masterPreOperational;
    n.operational = masterOperational;
    n.stopped = masterStopped;

    // These point at the dictionary's own variables, so record and dictionary share one value and
    // need no copying between them.
    n.hbConsumerCount = &o0x1016_0;
    n.hbConsumerTimes = consumerTimes;
    n.producerHbTime = &o0x1017_0;
    n.cobIdSync = &o0x1005_0;
    n.commCyclePeriod = &o0x1006_0;
    n.errorCount = &o0x1003_0;
    n.errorCodes = errorCodes;
    n.errorRegister = &o0x1001_0;
    n.cobIdEmcy = &o0x1014_0;
    n.emcyInhibitTime = &o0x1015_0;
    n.syncCounterOverflow = &o0x1019_0;
    n.errorBehaviour = &o0x1029_1;

    for (SdoLine& line : n.sdo.lines) line.timer = NO_ALARM;
    for (TpdoStatus& t : n.pdo.tpdo) {
        t.eventTimer = NO_ALARM;
        t.inhibitTimer = NO_ALARM;
    }
    n.sync.syncTimer = NO_ALARM;
    for (AlarmHandle& a : n.nmt.consumerAlarms) a = NO_ALARM;
    n.nmt.producerAlarm = NO_ALARM;
    for (uint32_t& s : n.nmt.slaveStates) s = NS_UNKNOWN;
    // Equals the number of elements in errorCodes; the two have to change together.
    n.emcy.errorHistorySize = 8;
    n.emcy.inhibitTimer = NO_ALARM;
    n.board = nullptr;
    return n;
}();
