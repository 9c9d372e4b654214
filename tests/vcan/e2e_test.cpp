// The whole library on a real kernel CAN stack: the simulated drive runs in
// a process of its own (korbex-drive-sim --bus socketcan) on vcan0, candump
// watches the bus. Start, SDO reads and writes, NMT, SYNC at 1 ms and one
// profile-position move; the interface going down and up under both.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "canopen/nmt.h"
#include "korbex.h"
#include "support/eventually.h"
#include "vcan/vcan_support.h"

using vcan::Child;
using vcan::Clock;

namespace {

const std::string kIf = vcan::interfaceName();
constexpr uint8_t kNode = 1;

using testwait::eventually;

std::string driveProgram() {
    const char* v = std::getenv("KORBEX_DRIVE_SIM");
    return v && *v ? v : "korbex-drive-sim";
}

class LibraryOnVcan : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CONTROLCAN_BUS", "socketcan", 1);
        setenv("CONTROLCAN_SOCKETCAN_IF", kIf.c_str(), 1);
        unsetenv("CONTROLCAN_SIM_NODES");
        drive_ = std::make_unique<Child>(
            std::vector<std::string>{driveProgram(), "--bus", "socketcan", "--if", kIf, "--nodes", "1"});
        ASSERT_NE(drive_->waitLine("drive(s) on the socketcan bus"), "") << "the drive program did not start";
        ASSERT_TRUE(tav_initDLL(500)) << "LastError " << tav_getLastError();
        // The reset of all nodes at start: the drive boots up again.
        ASSERT_TRUE(eventually([] { return getSlaveNodeState(kNode) == 0x00; })) << "no boot-up of the drive";
    }

    void TearDown() override {
        tav_freeDLL();
        drive_.reset();
    }

    static uint32_t readU32(uint16_t index, uint8_t sub) {
        uint32_t value = 0;
        EXPECT_EQ(readSDO(kNode, index, sub, 0x07, &value, 4, 1000), 1) << std::hex << index << "." << int(sub);
        return value;
    }

    std::unique_ptr<Child> drive_;
};

TEST_F(LibraryOnVcan, SdoReadsAndWritesReachTheDriveInTheOtherProcess) {
    EXPECT_EQ(readU32(0x1000, 0), 0x04020192u);
    EXPECT_EQ(readU32(0x1018, 1), 0xEEEEu);
    const uint32_t velocity = 123456;
    EXPECT_EQ(writeSDO(kNode, 0x6081, 0, 0x07, &velocity, 4, 1000), 1);
    EXPECT_EQ(readU32(0x6081, 0), velocity);
    uint32_t missing = 0;
    EXPECT_EQ(readSDO(kNode, 0x2FFF, 0x7F, 0x07, &missing, 4, 1000), 0);
}

TEST_F(LibraryOnVcan, NmtCommandsChangeTheDrivesState) {
    const struct {
        uint8_t command;
        uint32_t state;
    } steps[] = {{NMT_START_REMOTE_NODE, NS_OPERATIONAL},
                 {NMT_STOP_REMOTE_NODE, NS_STOPPED},
                 {NMT_ENTER_PRE_OPERATIONAL, NS_PRE_OPERATIONAL},
                 {NMT_START_REMOTE_NODE, NS_OPERATIONAL}};
    for (const auto& s : steps) {
        ASSERT_TRUE(setSlaveNodeState(kNode, s.command));
        ASSERT_TRUE(requestSlaveNodeState(kNode));
        EXPECT_TRUE(eventually([&] { return getSlaveNodeState(kNode) == s.state; }))
            << "command " << int(s.command) << ": state " << std::hex << getSlaveNodeState(kNode);
    }
}

TEST_F(LibraryOnVcan, SyncEveryMillisecondAsCandumpSeesIt) {
    // candump writes to a file, so that reading its output never holds it up.
    const std::string file = "/tmp/kx-sync-" + std::to_string(getpid()) + ".log";
    auto dump = std::make_unique<Child>(
        std::vector<std::string>{"sh", "-c", "exec candump -L " + kIf + ",080:7FF > " + file});
    auto lines = [&file] {
        std::vector<std::string> out;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            if (line.find("080#") != std::string::npos) out.push_back(line);
        return out;
    };
    // candump listens once it hears a frame of its filter.
    bool listening = false;
    for (int i = 0; i < 50 && !listening; ++i) {
        vcan::run("cansend " + kIf + " 080#");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        listening = !lines().empty();
    }
    ASSERT_TRUE(listening) << "candump does not run";
    const size_t probes = lines().size();

    ASSERT_EQ(setLocalSyncCycle(1000), 1);
    ASSERT_EQ(setLocalSyncCOBID(0x40000080u), 1);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(setLocalSyncCOBID(0x80u), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    dump.reset();
    std::vector<double> times;
    const std::vector<std::string> all = lines();
    for (size_t i = probes; i < all.size(); ++i)
        times.push_back(std::atof(all[i].c_str() + 1));  // "(seconds.micros) vcan0 080#"
    std::remove(file.c_str());
    ASSERT_GE(times.size(), 200u) << "SYNC frames on " << kIf;
    // The first and last frames may fall into the switching on and off.
    const double meanMs = (times[times.size() - 2] - times[1]) * 1000.0 / static_cast<double>(times.size() - 3);
    std::vector<double> gaps;
    for (size_t i = 2; i + 1 < times.size(); ++i) gaps.push_back((times[i] - times[i - 1]) * 1000.0);
    const size_t onPeriod = static_cast<size_t>(
        std::count_if(gaps.begin(), gaps.end(), [](double g) { return g >= 0.8 && g <= 1.2; }));
    std::sort(gaps.begin(), gaps.end());
    std::printf("SYNC on %s seen by candump: %zu frames in 2 s, mean period %.4f ms, gaps p10 %.3f, median %.3f, "
                "p90 %.3f, max %.3f ms, %.0f%% within 1 +- 0.2 ms\n",
                kIf.c_str(), times.size(), meanMs, gaps[gaps.size() / 10], gaps[gaps.size() / 2],
                gaps[gaps.size() * 9 / 10], gaps.back(), 100.0 * static_cast<double>(onPeriod) / gaps.size());
    // A producer at another period (2 ms, 10 ms) has next to no gap near
    // 1 ms. Gaps stretch where the machine (an emulated one, here) is busy;
    // how far is measured, not asserted.
    EXPECT_GE(onPeriod * 5, gaps.size()) << "SYNC does not run at 1 ms";
}

// The drive program takes its interface again after each time it went down
// and came back, as the library does: asked by cansend, heard by candump
// (both independent of the library), and then through the library.
TEST_F(LibraryOnVcan, DriveProgramAnswersAgainAfterItsInterfaceWentDownAndUp) {
    // An SDO upload of 0x1000 answered within the limit, asked again until then.
    auto answers = [](std::chrono::seconds limit) {
        // candump ends when the interface goes down: one per attempt.
        Child dump({"candump", "-L", kIf + ",581:7FF"});
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            vcan::run("cansend " + kIf + " 601#4000100000000000");
            if (!dump.waitLine("581#43001000", std::chrono::milliseconds(200)).empty()) return true;
        }
        return false;
    };
    ASSERT_TRUE(answers(std::chrono::seconds(10))) << "the drive program does not answer cansend";
    for (int flap = 1; flap <= 3; ++flap) {
        ASSERT_TRUE(vcan::run(vcan::ip() + "link set " + kIf + " down"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(vcan::run(vcan::ip() + "link set " + kIf + " up"));
        EXPECT_TRUE(answers(std::chrono::seconds(15))) << "no answer after the interface went down and up " << flap
                                                       << " time(s)";
    }
    EXPECT_TRUE(eventually(
        [] {
            uint32_t type = 0;
            return readSDO(kNode, 0x1000, 0, 0x07, &type, 4, 500) == 1 && type == 0x04020192u;
        },
        std::chrono::seconds(20)))
        << "the library does not reach the drive after the flaps";
}

TEST_F(LibraryOnVcan, ProfilePositionMoveReachesItsTarget) {
    ASSERT_TRUE(tav_setEnabled(kNode, true, 1000));
    const int32_t target = 3000;
    ASSERT_EQ(tav_profilePositionControl(kNode, target, 20000, 100000, 100000, false, false, false), 1);
    int32_t position = 0;
    uint16_t status = 0;
    const bool reached = eventually(
        [&] {
            position = static_cast<int32_t>(readU32(0x6064, 0));
            status = static_cast<uint16_t>(readU32(0x6041, 0));
            return position == target && (status & 0x0400);
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(reached) << "at " << position << ", statusword " << std::hex << status;
}

}  // namespace
