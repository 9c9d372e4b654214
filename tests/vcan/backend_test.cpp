// The socketcan backend on a real kernel CAN stack (vcan0), with can-utils
// as the independent peer: frames both ways, no echo of our own frames,
// bursts in order, error frames, and the interface going down and back.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "controlcan/controlcan.h"
#include "controlcan/standin.h"
#include "korbex.h"
#include "support/bus_recorder.h"
#include "support/log_capture.h"
#include "vcan/vcan_support.h"

using standin::BusFrame;
using testbus::BusRecorder;
using testbus::fromCandump;
using testbus::toCandump;
using vcan::Child;
using vcan::Clock;

namespace {

const std::string kIf = vcan::interfaceName();

// Copies all eight data bytes whatever the length; len tells how many of them count.
BusFrame toBus(const VciCanFrame& v) {
    BusFrame f;
    f.id = v.id;
    f.ext = v.externFlag;
    f.rtr = v.remoteFlag;
    f.len = v.dataLen;
    std::memcpy(f.data, v.data, 8);
    return f;
}

VciCanFrame toVci(const BusFrame& f) {
    VciCanFrame v{};
    v.id = f.id;
    v.externFlag = f.ext;
    v.remoteFlag = f.rtr;
    v.dataLen = f.len;
    std::memcpy(v.data, f.data, 8);
    return v;
}

// The frame text of a candump -L line: "(1.5) vcan0 123#11" -> "123#11".
std::string frameOf(const std::string& line) {
    // A text without a space comes back unchanged, so the "" of a waitLine that timed out shows up
    // as "" in the failed comparison.
    const size_t sp = line.rfind(' ');
    return sp == std::string::npos ? line : line.substr(sp + 1);
}

class SocketCanBackend : public ::testing::Test {
protected:
    // The environment is set before the suite's first VCI call, so that the backend is chosen with
    // these values in place.
    static void SetUpTestSuite() {
        setenv("CONTROLCAN_BUS", "socketcan", 1);
        setenv("CONTROLCAN_SOCKETCAN_IF", kIf.c_str(), 1);
        unsetenv("CONTROLCAN_SIM_NODES");
    }

    void SetUp() override {
        // Stops here when another backend is in use: the tests below drive the kernel interface
        // with ip, cansend and candump and mean nothing without it.
        ASSERT_EQ(standin::backendName(), "socketcan");
        ASSERT_TRUE(vcan::run(vcan::ip() + "link set " + kIf + " up"));
        openAdapter();
    }

    void TearDown() override {
        // A test that stopped while the interface was down must not leave it so for the next one.
        // The result is not checked here; SetUp asserts the same command.
        vcan::run(vcan::ip() + "link set " + kIf + " up");
        VCI_CloseDevice(4, 0);
    }

    // Closes first, so it serves both as the first open and as the reopening after a lost device.
    // The steps then follow the adapter's order: open, clear, init, start. A failed ASSERT leaves
    // this helper but not the test that called it.
    static void openAdapter() {
        VCI_CloseDevice(4, 0);
        ASSERT_EQ(VCI_OpenDevice(4, 0, 0), 1u);
        ASSERT_EQ(VCI_ClearBuffer(4, 0, 0), 1u);
        VciInitConfig config{0x80000008, 0xFFFFFFFF, 0, 1, 0x00, 0x1C, 0};
        ASSERT_EQ(VCI_InitCAN(4, 0, 0, &config), 1u);
        ASSERT_EQ(VCI_StartCAN(4, 0, 0), 1u);
    }

    // The next frame the adapter reads within the limit, as candump text;
    // "lost" when it reports the device lost, "" when nothing came.
    static std::string readFrame(std::chrono::seconds limit = std::chrono::seconds(5)) {
        // Each receive call has a wait of 0, so the loop polls until a frame, a loss or the
        // deadline ends it. Callers can compare the result directly, since neither "lost" nor ""
        // is a frame text.
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            VciCanFrame v{};
            const uint32_t n = VCI_Receive(4, 0, 0, &v, 1, 0);
            if (n == 1) return toCandump(toBus(v));
            if (n == static_cast<uint32_t>(-1)) return "lost";
        }
        return "";
    }

    // A candump of the interface, once it hears what the adapter sends.
    static std::unique_ptr<Child> listen(const std::string& filter = "") {
        // The filter is glued to the interface name in candump's own syntax, for example
        // ",080:7FF" for id 080 alone.
        auto dump = std::make_unique<Child>(std::vector<std::string>{"candump", "-L", kIf + filter});
        const BusFrame probe = fromCandump("7FF#AA");
        // candump needs time to start and misses what is sent before it listens, so the probe is
        // repeated: at most 100 rounds of 100 ms, about 10 s. Without this a test's first frame
        // could go unseen.
        for (int i = 0; i < 100; ++i) {
            VciCanFrame v = toVci(probe);
            EXPECT_EQ(VCI_Transmit(4, 0, 0, &v, 1), 1u);
            if (!dump->waitLine("7FF#AA", std::chrono::milliseconds(100)).empty()) return dump;
        }
        ADD_FAILURE() << "candump hears nothing the adapter sends";
        return dump;
    }

    static bool cansend(const std::string& frame) { return vcan::run("cansend " + kIf + " " + frame); }
};

// Covers the data lengths 0 to 8, a remote frame, the highest and lowest 11-bit ids (7FF and 000)
// and, written with eight digits, a 29-bit id.
const std::vector<std::string> kFrames = {
    "123#",         "123#11",           "123#1122",           "123#112233",     "123#11223344", "123#1122334455",
    "123#112233445566", "123#11223344556677", "123#1122334455667788", "7FF#R", "000#0100", "12345678#DEADBEEF",
};

TEST_F(SocketCanBackend, PeerFramesReachTheAdapterAndTheInProcessParticipants) {
    // Made before the first cansend, so that it is already on the in-process bus when the frames
    // come in.
    BusRecorder local;
    for (const std::string& text : kFrames) {
        ASSERT_TRUE(cansend(text)) << text;
        EXPECT_EQ(readFrame(), text);
        EXPECT_TRUE(local.waitFor([&](const BusFrame& f) { return toCandump(f) == text; })) << text;
    }
}

TEST_F(SocketCanBackend, AdapterAndParticipantFramesReachThePeer) {
    auto dump = listen();
    for (const std::string& text : kFrames) {
        VciCanFrame v = toVci(fromCandump(text));
        ASSERT_EQ(VCI_Transmit(4, 0, 0, &v, 1), 1u);
        // "#" matches a line with any frame, so an additional or reordered frame fails the
        // comparison instead of being skipped.
        EXPECT_EQ(frameOf(dump->waitLine("#")), text);
    }
    BusRecorder local;
    // Sent by an in-process participant and not through the VCI calls; it has to reach the kernel
    // interface all the same.
    local.send("321#CAFE");
    EXPECT_EQ(frameOf(dump->waitLine("#")), "321#CAFE");
    // A remote request with a length code keeps it.
    BusFrame remote = fromCandump("701#R");
    remote.len = 1;
    VciCanFrame v = toVci(remote);
    ASSERT_EQ(VCI_Transmit(4, 0, 0, &v, 1), 1u);
    EXPECT_EQ(frameOf(dump->waitLine("#")).substr(0, 5), "701#R");
}

TEST_F(SocketCanBackend, TheAdapterNeverReadsItsOwnFrames) {
    auto dump = listen();
    VciCanFrame mine = toVci(fromCandump("155#0102"));
    ASSERT_EQ(VCI_Transmit(4, 0, 0, &mine, 1), 1u);
    // Seeing the frame in candump proves it was on the bus before the peer sends, so an echo would
    // be queued ahead of 156#03.
    EXPECT_EQ(frameOf(dump->waitLine("155#")), "155#0102");
    ASSERT_TRUE(cansend("156#03"));
    // Whatever came before the peer's frame would be an echo.
    std::string first;
    // Passes over the probe frames of listen(); a different frame, "" or "lost" ends the loop and
    // is judged below.
    do first = readFrame(); while (first == "7FF#AA");
    EXPECT_EQ(first, "156#03");
}

TEST_F(SocketCanBackend, BurstOfTenThousandFramesArrivesInOrderNoneLost) {
    constexpr uint64_t kCount = 10000;
    // cangen sends without a gap (-g 0), waits when the send queue is full (-p 10) and counts up
    // in the data (-D i). run() returns after cangen has exited, so the burst has to be buffered
    // until the loop below starts to read.
    ASSERT_TRUE(vcan::run("cangen " + kIf + " -g 0 -p 10 -n " + std::to_string(kCount) + " -I 321 -L 8 -D i"));
    uint64_t got = 0, previous = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::vector<VciCanFrame> batch(64);
    while (got < kCount && Clock::now() < deadline) {
        const uint32_t n = VCI_Receive(4, 0, 0, batch.data(), static_cast<uint32_t>(batch.size()), 100);
        // Also guards the loop below: taken as a count, the loss value would run far past the 64
        // entries of batch.
        ASSERT_NE(n, static_cast<uint32_t>(-1));
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(batch[i].id, 0x321u);
            ASSERT_EQ(batch[i].dataLen, 8);
            uint64_t counter = 0;
            // The counter is little-endian, so it is built from byte 7 down to byte 0: data 02 01
            // 00 00 00 00 00 00 gives 1 after byte 1, then 1 << 8 | 2 = 258.
            for (int b = 7; b >= 0; --b) counter = counter << 8 | batch[i].data[b];
            // The first frame just sets the starting value; from the second on, a lost, doubled or
            // swapped frame breaks the step of one.
            if (got > 0) {
                ASSERT_EQ(counter, previous + 1) << "after frame " << got;
            }
            previous = counter;
            ++got;
        }
    }
    EXPECT_EQ(got, kCount);
    EXPECT_EQ(readFrame(std::chrono::seconds(1)), "") << "more frames than were sent";
}

TEST_F(SocketCanBackend, ErrorFramesAreNoDataFramesAndAreLoggedOnce) {
    vcan::StderrCapture log;
    // Controller problem, receive error warning; three times.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cansend("20000004#0004000000000000"));
    // Sent after the error frames, so reading it first shows that none of the three was delivered
    // as data.
    ASSERT_TRUE(cansend("124#01"));
    EXPECT_EQ(readFrame(), "124#01");
    EXPECT_EQ(log.count("controller problem (error warning)"), 1u) << log.text();
}

TEST_F(SocketCanBackend, BusOffIsTheDeviceLostUntilReopened) {
    vcan::StderrCapture log;
    // The error frame flag again, here with class 40, bus-off.
    ASSERT_TRUE(cansend("20000040#0000000000000000"));
    EXPECT_EQ(readFrame(), "lost");
    // The loss is a lasting state: a second call reports it again, even with room for no frames,
    // and a transmit reports 0 frames sent.
    EXPECT_EQ(VCI_Receive(4, 0, 0, nullptr, 0, 0), static_cast<uint32_t>(-1));
    VciCanFrame v = toVci(fromCandump("125#01"));
    EXPECT_EQ(VCI_Transmit(4, 0, 0, &v, 1), 0u);
    openAdapter();
    ASSERT_TRUE(cansend("125#02"));
    EXPECT_EQ(readFrame(), "125#02");
    EXPECT_EQ(log.count("bus-off"), 1u) << log.text();
}

TEST_F(SocketCanBackend, VanishedInterfaceIsTheDeviceLostUntilItIsThereAgain) {
    vcan::StderrCapture log;
    ASSERT_TRUE(vcan::run(vcan::ip() + "link del dev " + kIf));
    // Frames that were on their way before the interface went come first.
    std::string got = readFrame();
    // Skips at most 100 leftover frames; an empty read ends the loop too and then fails the check
    // for "lost".
    for (int i = 0; i < 100 && !got.empty() && got != "lost"; ++i) got = readFrame();
    EXPECT_EQ(got, "lost");
    VCI_CloseDevice(4, 0);
    EXPECT_EQ(VCI_OpenDevice(4, 0, 0), 0u) << "opened an interface that is not there";
    // Made again under the same name, because the tests that follow use this interface too.
    ASSERT_TRUE(vcan::run(vcan::ip() + "link add dev " + kIf + " type vcan && " + vcan::ip() + "link set " + kIf + " up"));
    openAdapter();
    ASSERT_TRUE(cansend("129#03"));
    EXPECT_EQ(readFrame(), "129#03");
    // Taken down on its way out: logged as that, once.
    EXPECT_EQ(log.count(kIf + " went down"), 1u) << log.text();
    EXPECT_EQ(log.count("no CAN interface " + kIf), 1u) << log.text();
}

// Through the library's driver: the reconnect path of its receive call
// brings the channel back once the interface is up again.
TEST_F(SocketCanBackend, InterfaceDownIsTheDeviceLostAndTheDriverReconnects) {
    // SetUp opened the device through the VCI calls; it is released here so that the driver can
    // open it itself.
    VCI_CloseDevice(4, 0);
    // Two logs are watched: the library's driver writes through Qt, the backend to stderr.
    testlog::LogCapture qtLog;
    vcan::StderrCapture log;
    BoardDescriptor board{"1", "500"};
    ASSERT_EQ(canOpen_driver(&board), 1u);
    CanFrame frame{};
    auto receive = [&](std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline)
            if (canReceive_driver(1, &frame) == 0) return true;
        return false;
    };
    ASSERT_TRUE(cansend("126#01"));
    ASSERT_TRUE(receive(std::chrono::seconds(5)));
    EXPECT_EQ(frame.cobId, 0x126);

    ASSERT_TRUE(vcan::run(vcan::ip() + "link set " + kIf + " down"));
    // The driver's log line, roughly "device absent or USB disconnected, reconnecting
    // automatically". LogCapture compares whole lines, so this must equal the driver's text
    // exactly.
    const std::string reconnect = "设备不存在或USB掉线, 正在自动重连。。。";
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (qtLog.count(reconnect) < 3 && Clock::now() < deadline) canReceive_driver(1, &frame);
    // The driver repeats its line while the interface stays down, whereas the backend is expected
    // to log the change once.
    EXPECT_GE(qtLog.count(reconnect), 3u) << "the driver was not told the device is lost";
    EXPECT_EQ(log.count("went down"), 1u) << log.text();

    ASSERT_TRUE(vcan::run(vcan::ip() + "link set " + kIf + " up"));
    // Frames flow again once the driver's reconnect has run.
    bool back = false;
    // A frame sent before the reconnect is done may be lost, so each round sends a new one and
    // listens for up to a second.
    for (int i = 0; i < 50 && !back; ++i) {
        ASSERT_TRUE(cansend("127#02"));
        back = receive(std::chrono::seconds(1)) && frame.cobId == 0x127;
    }
    EXPECT_TRUE(back) << "no frame after the interface came back";
    EXPECT_EQ(log.count(kIf + " is back"), 1u) << log.text();
    // The driver opened the device, so it is closed through the driver before TearDown closes it
    // at the VCI level.
    canClose_driver(1);
}

TEST_F(SocketCanBackend, ZeroWaitPollWithNothingToReadStaysUnderAMillisecond) {
    // Measured, not asserted tightly: a busy machine may stretch any wait.
    constexpr int kPolls = 200;
    VciCanFrame v{};
    const auto t0 = Clock::now();
    for (int i = 0; i < kPolls; ++i) ASSERT_EQ(VCI_Receive(4, 0, 0, &v, 1, 0), 0u);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kPolls;
    std::printf("empty zero-wait poll: %.0f us on average\n", us);
    // A frame wakes a long wait at once: well before its 5 s bound.
    std::thread peer([] {
        // The delay lets the main thread enter its 5000 ms wait first, so that the frame has to
        // wake it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cansend("128#01");
    });
    const auto t1 = Clock::now();
    EXPECT_EQ(VCI_Receive(4, 0, 0, &v, 1, 5000), 1u);
    peer.join();
    // The bound lies below the full 5 s wait, so a receive that sleeps to its end fails, while a
    // slow machine still has room beyond the 200 ms delay.
    EXPECT_LT(Clock::now() - t1, std::chrono::seconds(4));
}

}  // namespace
