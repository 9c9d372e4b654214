// PDO service: packing and unpacking at any bit position, transmission
// types, timers, remote requests and parameter writes, on the stepped clock.
#include "network_fixture.h"

#include <initializer_list>
#include <tuple>

namespace {

using namespace nettest;

void map(uint16_t mapIndex, std::initializer_list<uint32_t> entries) {
    ASSERT_EQ(write<uint8_t>(mapIndex, 0, 0), 0u);
    uint8_t sub = 1;
    for (uint32_t e : entries) ASSERT_EQ(write<uint32_t>(mapIndex, sub++, e), 0u);
    ASSERT_EQ(write<uint8_t>(mapIndex, 0, static_cast<uint8_t>(entries.size())), 0u);
}

// Frames sent on the PDO identifiers 0x180 to 0x57F.
std::vector<std::string> pdoFrames() {
    std::vector<std::string> out;
    for (const CanFrame& f : fakeport::sent())
        if (f.cobId >= 0x180 && f.cobId <= 0x57F) out.push_back(fakeport::toCandump(f));
    return out;
}

int32_t receiveFrame(const std::string& candump) {
    const CanFrame f = fakeport::fromCandump(candump);
    StackLock lock;
    return receivePdo(&TestMaster, &f);
}

class Pdo : public NetworkTest {
protected:
    // TPDO 1 of the given type carrying controlword (16 bits) and target position (32 bits).
    static void configureTpdo1(uint8_t type) {
        map(0x1A00, {0x60400010, 0x607A0020});
        write<uint16_t>(0x6040, 0, 0x000F);
        write<int32_t>(0x607A, 0, 0x11223344);
        write<uint8_t>(0x1800, 2, type);
    }
    static void operational() {
        startMaster();
        enter(NS_OPERATIONAL);
    }
};

TEST_F(Pdo, PacksMappedObjectsBitExactly) {
    // 3 bits of 0x6060, 12 bits of 0x6040, 1 bit of 0x607E; value bits above
    // each length must not leak into the frame.
    map(0x1A00, {0x60600003, 0x6040000C, 0x607E0001});
    write<int8_t>(0x6060, 0, -3);  // 0xFD, low bits 101
    write<uint16_t>(0x6040, 0, 0xFABC);
    write<uint8_t>(0x607E, 0, 0xFF);
    CanFrame m;
    ASSERT_EQ(buildTpdo(&TestMaster, 0, &m), 0);
    // 101 | 0xABC << 3 | 1 << 15 = 0xD5E5
    EXPECT_EQ(fakeport::toCandump(m), "180#E5D5");

    map(0x1A00, {0x607A0020, 0x60FF0020});
    write<int32_t>(0x607A, 0, -2);
    write<int32_t>(0x60FF, 0, 0x01020304);
    ASSERT_EQ(buildTpdo(&TestMaster, 0, &m), 0);
    EXPECT_EQ(fakeport::toCandump(m), "180#FEFFFFFF04030201");

    map(0x1A00, {0x607E0005});  // 5 bits need one byte
    ASSERT_EQ(buildTpdo(&TestMaster, 0, &m), 0);
    EXPECT_EQ(fakeport::toCandump(m), "180#1F");
}

TEST_F(Pdo, PackingSkipsEmptyEntries) {
    map(0x1A00, {0x607A0020, 0x60400000, 0x60FF0020});
    write<int32_t>(0x607A, 0, 0x0A0B0C0D);
    write<int32_t>(0x60FF, 0, 0x01020304);
    CanFrame m;
    ASSERT_EQ(buildTpdo(&TestMaster, 0, &m), 0);
    EXPECT_EQ(fakeport::toCandump(m), "180#0D0C0B0A04030201");
}

// A mapping of more than 64 bits is refused, whether the count or an entry
// the count takes in would make it so; the mapping stays as it was.
TEST_F(Pdo, MappingBeyondSixtyFourBitsIsRefused) {
    for (uint16_t mapIndex : {uint16_t{0x1A00}, uint16_t{0x1600}}) {
        SCOPED_TRACE(mapIndex);
        ASSERT_EQ(write<uint8_t>(mapIndex, 0, 0), 0u);
        const uint32_t entries[] = {0x607A0020, 0x60400000, 0x60FF0020, 0x60400010};
        for (uint8_t k = 0; k < 4; ++k) ASSERT_EQ(write<uint32_t>(mapIndex, k + 1, entries[k]), 0u);
        EXPECT_EQ(write<uint8_t>(mapIndex, 0, 4), 0x06040042u);  // 80 bits
        EXPECT_EQ(read<uint8_t>(mapIndex, 0), 0u);
        ASSERT_EQ(write<uint8_t>(mapIndex, 0, 3), 0u);  // 64 bits
        EXPECT_EQ(write<uint32_t>(mapIndex, 2, 0x60400010), 0x06040042u);
        EXPECT_EQ(read<uint32_t>(mapIndex, 2), 0x60400000u);
        EXPECT_EQ(write<uint32_t>(mapIndex, 4, 0x60400010), 0u) << "beyond the count: not mapped yet";
    }
}

TEST_F(Pdo, MappingCountZeroPacksNothingAndIsNeverSent) {
    CanFrame m;
    ASSERT_EQ(buildTpdo(&TestMaster, 0, &m), 0);
    EXPECT_EQ(fakeport::toCandump(m), "180#");
    write<uint8_t>(0x1800, 2, 255);
    operational();
    receive("080#");
    EXPECT_EQ(pdoFrames(), std::vector<std::string>{}) << "the shipped TPDOs map nothing either";
}

TEST_F(Pdo, UnreadableMappedObjectSendsNothing) {
    const uint32_t badEntries[] = {
        0x2FFF0008,  // no such index
        0x607A0010,  // a 32-bit object offered 2 bytes
        0x607B0320,  // no such sub-index
    };
    for (uint32_t bad : badEntries) {
        map(0x1A00, {0x60400010, bad});
        CanFrame m;
        EXPECT_EQ(buildTpdo(&TestMaster, 0, &m), -1) << std::hex << bad;
    }
    write<uint8_t>(0x1800, 2, 255);
    operational();
    EXPECT_TRUE(sentOn(0x180).empty());
}

TEST_F(Pdo, MappingCountAboveEightUsesTheEntriesThatExist) {
    map(0x1A00, {0x60600008, 0x607E0008, 0x60600008, 0x607E0008, 0x60600008, 0x607E0008, 0x60600008, 0x607E0008});
    write<uint8_t>(0x1A00, 0, 200);  // the dictionary accepts any count
    write<int8_t>(0x6060, 0, 0x11);
    write<uint8_t>(0x607E, 0, 0x22);
    CanFrame m;
    ASSERT_EQ(buildTpdo(&TestMaster, 0, &m), 0);
    EXPECT_EQ(fakeport::toCandump(m), "180#1122112211221122");

    map(0x1600, {0x60600008, 0x607E0008, 0x60600008, 0x607E0008, 0x60600008, 0x607E0008, 0x60600008, 0x607E0008});
    write<uint8_t>(0x1600, 0, 9);
    operational();
    EXPECT_EQ(receiveFrame("200#0102030405060708"), -1);  // the ninth entry is missing
    EXPECT_EQ(read<int8_t>(0x6060, 0), 7);
    EXPECT_EQ(read<uint8_t>(0x607E, 0), 8);
}

TEST_F(Pdo, UnpacksReceivedPdoBitExactly) {
    map(0x1600, {0x60600003, 0x6040000C, 0x607E0001});
    write<uint16_t>(0x6040, 0, 0xFFFF);
    operational();
    EXPECT_EQ(receiveFrame("200#E5D5"), 0);
    EXPECT_EQ(read<int8_t>(0x6060, 0), 5);
    EXPECT_EQ(read<uint16_t>(0x6040, 0), 0x0ABC);  // bits above the mapped 12 cleared
    EXPECT_EQ(read<uint8_t>(0x607E, 0), 1);

    map(0x1601, {0x607A0020, 0x60FF0020});
    EXPECT_EQ(receiveFrame("300#FEFFFFFF04030201"), 0);
    EXPECT_EQ(read<int32_t>(0x607A, 0), -2);
    EXPECT_EQ(read<int32_t>(0x60FF, 0), 0x01020304);
}

// A PDO shorter than its mapping is not processed at all (a 2-byte frame
// for a 32-bit and a 16-bit object must not put the low bytes meant for the
// first into the second); a longer one is, the extra bytes ignored.
TEST_F(Pdo, ShortFrameIsNotProcessed) {
    map(0x1600, {0x60640020, 0x60770010});
    write<int16_t>(0x6077, 0, 77);
    operational();
    const uint32_t before = shortRpdosReceived();
    for (const char* frame : {"200#3412", "200#3412AA55BB", "200#"}) {
        SCOPED_TRACE(frame);
        EXPECT_EQ(receiveFrame(frame), -1);
        EXPECT_EQ(read<int32_t>(0x6064, 0), 0);
        EXPECT_EQ(read<int16_t>(0x6077, 0), 77);
    }
    EXPECT_EQ(shortRpdosReceived() - before, 3u);
    EXPECT_EQ(receiveFrame("200#44332211BBAA9988"), 0);
    EXPECT_EQ(read<int32_t>(0x6064, 0), 0x11223344);
    EXPECT_EQ(read<int16_t>(0x6077, 0), static_cast<int16_t>(0xAABB));
}

TEST_F(Pdo, ReceptionStopsAtAnObjectThatCannotBeWritten) {
    map(0x1600, {0x60400010, 0x2FFF0008, 0x60710010});
    operational();
    EXPECT_EQ(receiveFrame("200#3412005678"), -1);
    EXPECT_EQ(read<uint16_t>(0x6040, 0), 0x1234);  // written before the failure
    EXPECT_EQ(read<int16_t>(0x6071, 0), 0);
}

TEST_F(Pdo, ReceptionMatchesCobIdAndPdoSwitch) {
    map(0x1601, {0x60400010});
    write<uint32_t>(0x1401, 1, 0x321);
    startMaster();
    receive("321#AA55");  // Pre-operational: PDO off
    EXPECT_EQ(read<uint16_t>(0x6040, 0), 0);
    enter(NS_OPERATIONAL);
    receive("300#0100");  // no RPDO on the shipped COB-ID any more
    EXPECT_EQ(read<uint16_t>(0x6040, 0), 0);
    receive("321#AA55");
    EXPECT_EQ(read<uint16_t>(0x6040, 0), 0x55AA);
    EXPECT_EQ(receiveFrame("3FF#0102"), 0);  // nobody's COB-ID
}

TEST_F(Pdo, OverlongFrameLengthReadsNoMoreThanEightBytes) {
    map(0x1600, {0x607A0020, 0x60FF0020});
    operational();
    CanFrame f = fakeport::fromCandump("200#0102030405060708");
    f.len = 15;
    StackLock lock;
    EXPECT_EQ(receivePdo(&TestMaster, &f), 0);
    EXPECT_EQ(read<int32_t>(0x60FF, 0), 0x08070605);
}

TEST_F(Pdo, SynchronousTypeThreeEveryThirdSync) {
    configureTpdo1(3);
    operational();
    fakeport::clearSent();
    std::vector<int> sentAfter;
    for (int sync = 1; sync <= 9; ++sync) {
        if (sync == 5) write<int32_t>(0x607A, 0, 5);  // no comparison: sent changed or not
        receive("080#");
        if (!sentOn(0x180).empty()) sentAfter.push_back(sync);
        fakeport::clearSent();
    }
    EXPECT_EQ(sentAfter, (std::vector<int>{3, 6, 9}));
}

TEST_F(Pdo, SynchronousTypeCarriesFreshData) {
    configureTpdo1(1);
    operational();
    fakeport::clearSent();
    receive("080#");
    write<int32_t>(0x607A, 0, -1);
    receive("080#");
    receive("080#");
    EXPECT_EQ(sentOn(0x180),
              (std::vector<std::string>{"180#0F0044332211", "180#0F00FFFFFFFF", "180#0F00FFFFFFFF"}));
}

TEST_F(Pdo, AcyclicTypeZeroOnlyOnChange) {
    configureTpdo1(0);
    operational();
    EXPECT_TRUE(sentOn(0x180).empty());  // nothing at start for a synchronous type
    receive("080#");
    receive("080#");
    EXPECT_EQ(sentOn(0x180).size(), 1u);
    write<uint16_t>(0x6040, 0, 0x001F);
    receive("080#");
    receive("080#");
    EXPECT_EQ(sentOn(0x180), (std::vector<std::string>{"180#0F0044332211", "180#1F0044332211"}));
}

TEST_F(Pdo, Type252SamplesOnSyncAndAnswersRemoteRequestWithTheSample) {
    configureTpdo1(252);
    operational();
    fakeport::clearSent();
    receive("180#R");  // nothing sampled yet: built now
    EXPECT_EQ(sentOn(0x180), (std::vector<std::string>{"180#0F0044332211"}));
    fakeport::clearSent();
    write<int32_t>(0x607A, 0, 1);
    receive("080#");  // sampled, not sent
    EXPECT_TRUE(sentOn(0x180).empty());
    write<int32_t>(0x607A, 0, 2);
    receive("180#R");
    EXPECT_EQ(sentOn(0x180), (std::vector<std::string>{"180#0F0001000000"}));
}

struct RemoteCase {
    uint8_t type;
    bool answered;
};

TEST_F(Pdo, RemoteRequestAnsweredByType) {
    const RemoteCase cases[] = {{0, false},   {1, false},  {3, false},  {240, false}, {241, false},
                                {251, false}, {252, true}, {253, true}, {254, true},  {255, true}};
    configureTpdo1(253);
    operational();
    for (const RemoteCase& c : cases) {
        write<uint8_t>(0x1800, 2, c.type);
        fakeport::advance(1);
        fakeport::clearSent();
        const int32_t result = receiveFrame("180#R");
        EXPECT_EQ(sentOn(0x180).size(), c.answered ? 1u : 0u) << int(c.type);
        EXPECT_EQ(result, c.answered ? 0 : -1) << int(c.type);
    }
    EXPECT_EQ(receiveFrame("181#R"), 0);  // no TPDO there
}

TEST_F(Pdo, RemoteRequestForUnreadableMappingFails) {
    write<uint8_t>(0x1800, 2, 253);
    map(0x1A00, {0x2FFF0008});
    operational();
    EXPECT_EQ(receiveFrame("180#R"), -1);
    EXPECT_TRUE(sentOn(0x180).empty());
}

TEST_F(Pdo, InvalidRpdoReceivesNothing) {
    map(0x1600, {0x60400010});
    map(0x1601, {0x60710010});
    write<uint32_t>(0x1400, 1, 0x80000321);
    write<uint32_t>(0x1401, 1, 0x321);  // a valid RPDO further on with the same COB-ID
    operational();
    receive("321#AA55");
    EXPECT_EQ(read<uint16_t>(0x6040, 0), 0) << "an RPDO with bit 31 set does not exist";
    EXPECT_EQ(read<int16_t>(0x6071, 0), 0x55AA);
    write<uint32_t>(0x1401, 1, 0x80000321);
    receive("321#0102");
    EXPECT_EQ(read<int16_t>(0x6071, 0), 0x55AA);
    EXPECT_EQ(read<uint16_t>(0x6040, 0), 0);
}

// TPDO 1 of each transmission type, with an event timer of 50 ms and an
// inhibit time of 10 ms, is made not valid (COB-ID bit 31), empty (mapping
// count 0 or only entries of length 0) or left valid, before the master
// starts or after it has sent it once; then every path that sends a TPDO
// is walked: start, SYNCs, parameter writes, a remote request, the event
// timer and the end of the inhibit time. A TPDO that does not exist or maps
// nothing never reaches the bus; a valid one does.
enum class Kind { Valid, NotValid, NothingMapped, ZeroLengthEntries };
struct DisabledTpdo {
    uint8_t type;
    Kind kind;
    bool afterStart;
};
using DisabledTpdoParam = std::tuple<uint8_t, Kind, bool>;

class DisabledTpdoTest : public Pdo, public ::testing::WithParamInterface<DisabledTpdoParam> {};

TEST_P(DisabledTpdoTest, IsSentByNoPath) {
    const DisabledTpdo c{std::get<0>(GetParam()), std::get<1>(GetParam()), std::get<2>(GetParam())};
    configureTpdo1(c.type);
    write<uint16_t>(0x1800, 3, 100);
    write<uint16_t>(0x1800, 5, 50);
    auto disable = [&c] {
        switch (c.kind) {
        case Kind::Valid: break;
        case Kind::NotValid: write<uint32_t>(0x1800, 1, 0x80000180); break;
        case Kind::NothingMapped: write<uint8_t>(0x1A00, 0, 0); break;
        case Kind::ZeroLengthEntries: map(0x1A00, {0x60400000, 0x607A0000}); break;
        }
    };
    if (!c.afterStart) disable();
    startMaster();
    fakeport::clearSent();
    enter(NS_OPERATIONAL);
    if (c.afterStart) {
        fakeport::advance(1);
        disable();
        fakeport::clearSent();
        write<int32_t>(0x607A, 0, 7);  // a change the inhibit end would send
    }
    for (int i = 0; i < 5; ++i) receive("080#");
    fakeport::advance(20);
    receive("180#R");
    write<uint8_t>(0x1800, 2, c.type);
    write<uint16_t>(0x1800, 5, 50);
    fakeport::advance(310);
    if (c.kind == Kind::Valid)
        EXPECT_FALSE(sentOn(0x180).empty());
    else
        EXPECT_EQ(pdoFrames(), std::vector<std::string>{});
}

std::string disabledTpdoName(const ::testing::TestParamInfo<DisabledTpdoParam>& info) {
    const char* kinds[] = {"Valid", "NotValid", "NothingMapped", "ZeroLengthEntries"};
    return "Type" + std::to_string(std::get<0>(info.param)) + kinds[static_cast<int>(std::get<1>(info.param))] +
           (std::get<2>(info.param) ? "AfterStart" : "BeforeStart");
}

INSTANTIATE_TEST_SUITE_P(AllTypes, DisabledTpdoTest,
                         ::testing::Combine(::testing::Values(uint8_t{0}, uint8_t{1}, uint8_t{3}, uint8_t{252},
                                                              uint8_t{253}, uint8_t{254}, uint8_t{255}),
                                            ::testing::Values(Kind::Valid, Kind::NotValid, Kind::NothingMapped,
                                                              Kind::ZeroLengthEntries),
                                            ::testing::Bool()),
                         disabledTpdoName);

TEST_F(Pdo, EventDrivenSentAtStartThenEveryEventPeriod) {
    configureTpdo1(255);
    write<uint16_t>(0x1800, 5, 100);
    startMaster();
    fakeport::clearSent();
    enter(NS_OPERATIONAL);
    EXPECT_EQ(sendTimes(0x180, 350), (std::vector<uint32_t>{0, 100, 200, 300}));
    EXPECT_EQ(sentOn(0x180).back(), "180#0F0044332211");
}

TEST_F(Pdo, Type254BehavesAsEventDriven) {
    configureTpdo1(254);
    write<uint16_t>(0x1800, 5, 30);
    startMaster();
    fakeport::clearSent();
    enter(NS_OPERATIONAL);
    receive("080#");  // no SYNC work for event-driven types
    EXPECT_EQ(sendTimes(0x180, 100), (std::vector<uint32_t>{0, 30, 60, 90}));
}

struct InhibitCase {
    uint16_t inhibit;  // 100 us
    std::vector<uint64_t> timesUs;
};

// The inhibit time holds a TPDO back by exactly its 100 us units; the 1 ms
// event timer then asks in vain and the TPDO goes out at the inhibit's end.
TEST_F(Pdo, InhibitTimeInHundredsOfMicroseconds) {
    const InhibitCase cases[] = {
        {25, everyUs(2500, 10000)},
        {15, everyUs(1500, 10000)},
        {5, everyUs(1000, 10000)},  // shorter than the event timer: no effect
        {1, everyUs(1000, 10000)},
        {35, everyUs(3500, 10000)},
        {0, everyUs(1000, 10000)},
    };
    configureTpdo1(255);
    write<uint16_t>(0x1800, 5, 1);  // the event timer asks every ms
    operational();
    for (const InhibitCase& c : cases) {
        write<uint16_t>(0x1800, 5, 0);
        write<uint16_t>(0x1800, 3, c.inhibit);
        fakeport::advance(10);
        fakeport::clearSent();
        write<uint16_t>(0x1800, 5, 1);  // restarts the TPDO: sent at once
        EXPECT_EQ(sendTimesUs(0x180, 10000, 100), c.timesUs) << c.inhibit;
    }
}

TEST_F(Pdo, ParameterWriteSendsAtOnceOnlyWhileOperational) {
    configureTpdo1(255);
    startMaster();
    fakeport::clearSent();
    write<uint16_t>(0x1800, 5, 50);  // PDO off: taken, nothing sent
    fakeport::advance(200);
    EXPECT_TRUE(sentOn(0x180).empty());
    enter(NS_OPERATIONAL);
    fakeport::advance(20);
    fakeport::clearSent();
    write<uint16_t>(0x1800, 5, 40);  // restart from the write
    EXPECT_EQ(sendTimes(0x180, 90), (std::vector<uint32_t>{0, 40, 80}));
}

TEST_F(Pdo, LeavingOperationalStopsTimersAndRestartResends) {
    configureTpdo1(255);
    write<uint16_t>(0x1800, 5, 10);
    operational();
    fakeport::advance(25);
    enter(NS_PRE_OPERATIONAL);
    for (const TpdoStatus& s : TestMaster.pdo.tpdo) {
        EXPECT_EQ(s.eventTimer, NO_ALARM);
        EXPECT_EQ(s.inhibitTimer, NO_ALARM);
    }
    fakeport::clearSent();
    fakeport::advance(100);
    EXPECT_TRUE(sentOn(0x180).empty());
    enter(NS_OPERATIONAL);  // unchanged data, but sent again after the restart
    EXPECT_EQ(sendTimes(0x180, 15), (std::vector<uint32_t>{0, 10}));
}

}  // namespace
