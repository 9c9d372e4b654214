// Emergency consumer and the error history 0x1003.
#include "network_fixture.h"

#include <tuple>

namespace {

using namespace nettest;

using Emergency = std::tuple<uint8_t, uint16_t, uint8_t>;  // node id, error code, register
// Checks what the master does with emergencies in both directions and how it keeps the history at
// 0x1003. Incoming frames go through the fake port to a hook that appends node id, code and
// register to this list. The history tests fill the entries directly, write the count through the
// dictionary and read the sub-indexes back. The last test raises the master's own errors and steps
// the clock through the inhibit time to see which frames leave.
std::vector<Emergency> emergencies;

class Emcy : public NetworkTest {
protected:
    // The base SetUp comes first because it resets the port and attaches the master; the hook is
    // added on top.
    void SetUp() override {
        NetworkTest::SetUp();
        TestMaster.emcy.onEmergency = [](MasterNode*, uint8_t id, uint16_t code, uint8_t reg) {
            emergencies.emplace_back(id, code, reg);
        };
    }
    // Writes all eight entries whatever the count, so sub-index n holds 0x1000 + n - 1 even beyond
    // it.
    static void fillHistory(uint8_t count) {
        for (int i = 0; i < 8; ++i) TestMaster.errorCodes[i] = 0x1000u + i;
        *TestMaster.errorCount = count;
    }
    static uint32_t writeCount(uint8_t value) {
        uint32_t size = 1;
        StackLock lock;
        // The last argument turns on the access check that the fixture's write helper leaves out,
        // and the result is the code returned to the writer.
        return writeEntry(&TestMaster, 0x1003, 0, &value, &size, true);
    }
};

TEST_F(Emcy, WritingZeroClearsTheHistory) {
    startMaster();
    // Has to follow startMaster, which resets the count.
    fillHistory(8);
    EXPECT_EQ(writeCount(0), 0u);
    EXPECT_EQ(read<uint8_t>(0x1003, 0), 0);
    for (uint8_t sub = 1; sub <= 8; ++sub) EXPECT_EQ(read<uint32_t>(0x1003, sub), 0u) << int(sub);
}

TEST_F(Emcy, WritingOtherValuesIsRefused) {
    startMaster();
    fillHistory(3);
    // 3 is the current count, so even writing back the same value is refused.
    for (uint8_t value : {3, 1, 255}) EXPECT_EQ(writeCount(value), 0x06090030u) << int(value);
    EXPECT_EQ(read<uint8_t>(0x1003, 0), 3);
    for (uint8_t sub = 1; sub <= 8; ++sub) EXPECT_EQ(read<uint32_t>(0x1003, sub), 0x1000u + sub - 1) << int(sub);
}

TEST_F(Emcy, StartResetsTheCountButKeepsTheEntries) {
    fillHistory(5);
    startMaster();
    EXPECT_EQ(read<uint8_t>(0x1003, 0), 0);
    EXPECT_EQ(read<uint32_t>(0x1003, 1), 0x1000u);
    EXPECT_EQ(read<uint32_t>(0x1003, 8), 0x1007u);
}

TEST_F(Emcy, ClearingHonoursTheHistorySize) {
    startMaster();
    fillHistory(2);
    TestMaster.emcy.errorHistorySize = 3;
    EXPECT_EQ(writeCount(0), 0u);
    EXPECT_EQ(read<uint32_t>(0x1003, 3), 0u);
    // 0x1003 here is the fill value of the fourth entry, 0x1000 + 3, which is untouched because
    // the size is 3.
    EXPECT_EQ(read<uint32_t>(0x1003, 4), 0x1003u);
    TestMaster.emcy.errorHistorySize = 255;  // never beyond the eight entries
    EXPECT_EQ(writeCount(0), 0u);
    EXPECT_EQ(read<uint32_t>(0x1003, 8), 0u);
}

TEST_F(Emcy, EightByteFramesReachTheHook) {
    startMaster();
    // The node id is the low seven bits of the identifier, 0x085 giving 5, and the code is
    // little-endian: bytes 00 10 are 0x1000. An all-zero frame is reported as well.
    receive("085#0010010000000000");
    receive("0FF#3412FF0102030405");
    receive("081#0000000000000000");
    EXPECT_EQ(emergencies, (std::vector<Emergency>{{5, 0x1000, 0x01}, {127, 0x1234, 0xFF}, {1, 0, 0}}));
}

TEST_F(Emcy, TheDetailHookGetsTheManufacturerBytesToo) {
    using Detail = std::tuple<uint8_t, uint16_t, uint8_t, std::vector<uint8_t>>;
    static std::vector<Detail> details;
    TestMaster.emcy.onEmergencyDetail = [](MasterNode*, uint8_t id, uint16_t code, uint8_t reg, const uint8_t* m) {
        // Copies the five bytes that follow code and register, so the record does not depend on
        // the frame's buffer afterwards.
        details.emplace_back(id, code, reg, std::vector<uint8_t>(m, m + 5));
    };
    startMaster();
    receive("0FF#3412FF0102030405");
    receive("085#00100100000000");  // seven bytes: neither hook
    EXPECT_EQ(details, (std::vector<Detail>{{127, 0x1234, 0xFF, {0x01, 0x02, 0x03, 0x04, 0x05}}}));
    EXPECT_EQ(emergencies, (std::vector<Emergency>{{127, 0x1234, 0xFF}}));
}

TEST_F(Emcy, OtherLengthsDropped) {
    startMaster();
    for (const char* frame : {"085#00100100000000", "085#", "085#0010", "085#R"}) receive(frame);
    EXPECT_TRUE(emergencies.empty());
}

TEST_F(Emcy, ProcessedOnlyInPreOperationalAndOperational) {
    // Each state gets its own node id, 5 to 8, so the resulting list shows directly which states
    // let a frame through.
    receive("085#0010010000000000");  // not started
    startMaster();
    receive("086#0010010000000000");
    enter(NS_OPERATIONAL);
    receive("087#0010010000000000");
    enter(NS_STOPPED);
    receive("088#0010010000000000");
    EXPECT_EQ(emergencies, (std::vector<Emergency>{{6, 0x1000, 0x01}, {7, 0x1000, 0x01}}));
}

}  // namespace

namespace {

// The master's own emergencies: the newest in the history first, at most
// eight; none on SYNC's identifier; the inhibit time 0x1015 holds the next
// back to its end (the newest waiting one goes then), and stopping the
// service drops a waiting one.
TEST_F(Emcy, OwnEmergenciesKeepHistoryIdentifierAndInhibitTime) {
    startMaster();
    {
        StackLock lock;
        EXPECT_EQ(sendEmergency(&TestMaster, 0x8130, 3), 0) << "0x080 is SYNC's identifier";
    }
    EXPECT_TRUE(sentOn(0x080).empty());
    write<uint32_t>(0x1014, 0, 0x85);
    write<uint16_t>(0x1015, 0, 25);  // 2.5 ms
    {
        StackLock lock;
        // Each code gets its own error bit. The first goes out at once and the other nine meet the
        // inhibit time; the history keeps the newest eight, codes 10 down to 3.
        for (uint16_t code = 1; code <= 10; ++code) raiseCommunicationError(&TestMaster, 1u << code, code, 0);
    }
    EXPECT_EQ(read<uint8_t>(0x1003, 0), 8);
    EXPECT_EQ(read<uint32_t>(0x1003, 1), 10u);
    EXPECT_EQ(read<uint32_t>(0x1003, 8), 3u);
    EXPECT_EQ(sentOn(0x085), (std::vector<std::string>{"085#0100110000000000"}));
    fakeport::advanceUs(2499);
    EXPECT_EQ(sentOn(0x085).size(), 1u);
    // Completes 25 units of 100 us, 2500 us in all. Code 10 is sent and codes 2 to 9 never reach
    // the bus.
    fakeport::advanceUs(1);
    EXPECT_EQ(sentOn(0x085).back(), "085#0A00110000000000") << "the newest waiting one";
    {
        StackLock lock;
        // Code 10 has just left, so this one falls into a new inhibit time and is still waiting
        // when the node stops.
        raiseCommunicationError(&TestMaster, 1u << 20, 0x20, 0);
    }
    setNodeState(&TestMaster, NS_STOPPED);
    fakeport::advance(10);
    EXPECT_EQ(sentOn(0x085).size(), 2u) << "stopped: the waiting one is dropped";
    write<uint32_t>(0x1014, 0, 0x80000085);  // not valid
    setNodeState(&TestMaster, NS_PRE_OPERATIONAL);
    StackLock lock;
    EXPECT_EQ(sendEmergency(&TestMaster, 0x1000, 0), 0);
}

}  // namespace
