// The stand-in's timed bus: bits per frame, wire time, arbitration by
// identifier, the bit rate from the adapter's bit timing, and the adapter's
// bounded transmit queue.
#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>
#include "controlcan/controlcan.h"
#include "controlcan/standin.h"
#include "support/bus_recorder.h"

using standin::BusFrame;
using testbus::BusRecorder;
using testbus::fromCandump;
using testbus::toCandump;

namespace {

using Clock = std::chrono::steady_clock;

class TimedBus : public ::testing::Test {
protected:
    void SetUp() override { setenv("CONTROLCAN_SIM_NODES", "none", 1); }
    void TearDown() override {
        standin::setTimedBus(false);
        standin::setBusBitRate(0);
    }
    void openAdapter(uint8_t timing0 = 0x00, uint8_t timing1 = 0x14) {
        ASSERT_EQ(VCI_OpenDevice(4, 0, 0), 1u);
        VciInitConfig config{0x80000008, 0xFFFFFFFF, 0, 1, timing0, timing1, 0};
        ASSERT_EQ(VCI_InitCAN(4, 0, 0, &config), 1u);
        ASSERT_EQ(VCI_StartCAN(4, 0, 0), 1u);
    }
};

BusFrame extended(uint32_t id, bool rtr, std::vector<uint8_t> data) {
    BusFrame f;
    f.id = id;
    f.ext = 1;
    f.rtr = rtr ? 1 : 0;
    for (uint8_t b : data) f.data[f.len++] = b;
    return f;
}

// Counted bit by bit (stuffing over start of frame to CRC, 10 fixed bits to
// the end of frame, 3 of interframe space) by a separate tool.
TEST(FrameBits, KnownFrames) {
    struct Case {
        BusFrame frame;
        unsigned bits;
    };
    const Case cases[] = {
        {fromCandump("000#"), 53},  // 34 zeros: a stuff bit after every fifth
        {fromCandump("080#"), 51},
        {fromCandump("7FF#R"), 50},
        {fromCandump("601#4000100000000000"), 124},
        {fromCandump("181#FFFFFFFFFFFFFFFF"), 124},
        {fromCandump("000#0000000000000000"), 127},
        {fromCandump("701#05"), 58},
        {fromCandump("123#AA55"), 65},
        {extended(0x1FFFFFFF, true, {}), 74},
        {extended(0x12345678, false, {1, 2, 3, 4, 5, 6, 7, 8}), 140},
        {extended(0, false, {}), 74},
    };
    for (const Case& c : cases) EXPECT_EQ(standin::frameBits(c.frame), c.bits) << toCandump(c.frame);
}

TEST(FrameBits, EveryFrameLiesBetweenNoStuffingAndTheMostStuffing) {
    // Standard: 34 + 8n stuffable bits, at most one stuff bit per 4 after the first 5.
    for (uint8_t len = 0; len <= 8; ++len) {
        for (uint32_t id = 0; id < 0x800; id += 37) {
            BusFrame f;
            f.id = id;
            f.len = len;
            for (uint8_t i = 0; i < len; ++i) f.data[i] = static_cast<uint8_t>(id * 31 + i * 97);
            const unsigned stuffable = 34u + 8u * len;
            const unsigned bits = standin::frameBits(f);
            EXPECT_GE(bits, stuffable + 13) << toCandump(f);
            EXPECT_LE(bits, stuffable + 13 + (stuffable - 1) / 4) << toCandump(f);
        }
    }
}

TEST_F(TimedBus, BitRateFollowsTheAdaptersBitTiming) {
    struct Case {
        uint8_t t0, t1;
        uint32_t rate;
    };
    const Case cases[] = {
        {0x31, 0x1C, 10000},  {0x18, 0x1C, 20000},  {0x87, 0xFF, 40000},  {0x09, 0x1C, 50000},
        {0x83, 0xFF, 80000},  {0x04, 0x1C, 100000}, {0x03, 0x1C, 125000}, {0x81, 0xFA, 200000},
        {0x01, 0x1C, 250000}, {0x80, 0xFA, 400000}, {0x00, 0x1C, 500000}, {0x80, 0xB6, 666666},
        {0x00, 0x16, 800000}, {0x00, 0x14, 1000000}, {0x09, 0x6F, 33333}, {0x04, 0x6F, 66666},
        {0x03, 0x6F, 83333},
    };
    EXPECT_EQ(standin::busBitRate(), 1000000u);  // before any set-up
    ASSERT_EQ(VCI_OpenDevice(4, 0, 0), 1u);
    for (const Case& c : cases) {
        VciInitConfig config{0x80000008, 0xFFFFFFFF, 0, 1, c.t0, c.t1, 0};
        ASSERT_EQ(VCI_InitCAN(4, 0, 0, &config), 1u);
        EXPECT_EQ(standin::busBitRate(), c.rate) << std::hex << int(c.t0) << " " << int(c.t1);
    }
    standin::setBusBitRate(125000);
    EXPECT_EQ(standin::busBitRate(), 125000u);
    standin::setBusBitRate(0);
    EXPECT_EQ(standin::busBitRate(), 83333u);
}

TEST_F(TimedBus, OffByDefaultAndSwitchable) {
    EXPECT_FALSE(standin::timedBus());
    standin::setTimedBus(true);
    EXPECT_TRUE(standin::timedBus());
}

// At 2 kbit/s a frame lasts 25 to 70 ms: the frames below all wait while
// the first is on the wire, so arbitration alone decides their order.
TEST_F(TimedBus, WaitingFramesGoLowestIdentifierFirstEachSenderInItsOrder) {
    standin::setBusBitRate(2000);
    standin::setTimedBus(true);
    BusRecorder seen;
    BusRecorder a, b, c, d;
    a.send("001#0102030405060708");
    d.send("300#03");
    d.send("010#04");  // behind d's older frame
    b.send("100#01");
    c.send("04000000#05");  // extended, base identifier 100: loses to the standard 100 only
    c.send("200#02");
    c.send("101#R");
    ASSERT_TRUE(seen.waitForId(0x010, std::chrono::seconds(20)));
    EXPECT_EQ(seen.trace(), (std::vector<std::string>{"001#0102030405060708", "100#01", "04000000#05", "200#02",
                                                      "101#R", "300#03", "010#04"}));
}

TEST_F(TimedBus, FramesTakeAtLeastTheirWireTime) {
    standin::setBusBitRate(10000);
    standin::setTimedBus(true);
    BusRecorder seen;
    BusRecorder sender;
    std::vector<BusFrame> frames;
    unsigned bits = 0;
    for (uint32_t i = 0; i < 10; ++i) {
        frames.push_back(fromCandump("181#" + std::string(i % 2 ? "FFFFFFFFFFFFFFFF" : "00")));
        bits += standin::frameBits(frames.back());
    }
    const auto t0 = Clock::now();
    for (const BusFrame& f : frames) sender.send(f);
    size_t counted = 0;
    ASSERT_TRUE(seen.waitFor([&](const BusFrame&) { return ++counted == frames.size(); }, std::chrono::seconds(20)));
    const auto took = Clock::now() - t0;
    // The last frame arrives at the end of its frame, before its interframe space.
    EXPECT_GE(took, std::chrono::microseconds(100) * (bits - 3)) << bits << " bits";
    EXPECT_EQ(seen.frames().size(), frames.size());
}

TEST_F(TimedBus, AdapterTransmitIsRefusedWhenItsQueueIsFull) {
    openAdapter();
    standin::setBusBitRate(1000);  // 50 ms and more per frame: the queue fills
    standin::setTimedBus(true);
    const uint64_t refusedBefore = standin::busStatistics().adapterTransmitRefused;
    VciCanFrame out{};
    out.id = 0x181;
    out.dataLen = 1;
    BusRecorder seen;
    unsigned taken = 0;
    for (int i = 0; i < 600; ++i) taken += VCI_Transmit(4, 0, 0, &out, 1);
    // 512 waiting, perhaps one on the wire, and as many more as left the
    // queue while the loop ran (a slow loop outlasts a frame).
    const size_t sent = seen.frames().size();
    EXPECT_GE(taken, 512u);
    EXPECT_LE(taken, 513u + sent);
    EXPECT_EQ(standin::busStatistics().adapterTransmitRefused - refusedBefore, 600u - taken);
    VciCanFrame two[2] = {out, out};
    EXPECT_EQ(VCI_Transmit(4, 0, 0, two, 2), 0u);  // nothing taken
}

TEST_F(TimedBus, ReceiveOfTheAdapterStillWakesOnAFrame) {
    openAdapter();
    standin::setTimedBus(true);
    BusRecorder peer;
    peer.send("181#01");
    VciCanFrame in{};
    const uint32_t n = VCI_Receive(4, 0, 0, &in, 1, 10000);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(in.id, 0x181u);
}

}  // namespace
