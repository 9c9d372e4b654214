#pragma once
// The whole library against the simulated drive at node 1 on the stand-in's
// virtual bus, with a recorder of every frame on the bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korbex.h"
#include "motion/calcu_thread.h"
#include "sim/drive.h"
#include "support/bus_recorder.h"
#include "support/eventually.h"
#include "e2e/tsan_qt.h"

namespace e2e {

constexpr int32_t kNode = 1;
constexpr int32_t kT = 300;

// The master's requests as a readable trace: SDO downloads and uploads to the
// drive, and NMT commands. "w 1800.01 80000181/4", "r 6064.00", "nmt 81 01".
inline std::vector<std::string> requestTrace(const std::vector<standin::BusFrame>& frames, uint32_t node) {
    std::vector<std::string> out;
    char buf[64];
    for (const auto& f : frames) {
        if (f.id == 0x000 && f.len == 2) {
            std::snprintf(buf, sizeof buf, "nmt %02X %02X", f.data[0], f.data[1]);
            out.push_back(buf);
            continue;
        }
        if (f.id != 0x600 + node || f.len != 8) continue;
        const uint8_t cmd = f.data[0];
        const unsigned index = f.data[1] | (f.data[2] << 8);
        const unsigned sub = f.data[3];
        if (cmd == 0x40) {
            std::snprintf(buf, sizeof buf, "r %04X.%02X", index, sub);
        } else if ((cmd & 0xF3) == 0x23) {
            const unsigned size = 4 - ((cmd >> 2) & 3);
            uint32_t value = 0;
            for (unsigned i = 0; i < size; ++i) value |= static_cast<uint32_t>(f.data[4 + i]) << (8 * i);
            std::snprintf(buf, sizeof buf, "w %04X.%02X %0*X/%u", index, sub, static_cast<int>(2 * size), value, size);
        } else {
            std::snprintf(buf, sizeof buf, "sdo %02X %04X.%02X", cmd, index, sub);
        }
        out.push_back(buf);
    }
    return out;
}

inline std::string w(unsigned index, unsigned sub, uint32_t value, unsigned size) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "w %04X.%02X %0*X/%u", index, sub, static_cast<int>(2 * size), value, size);
    return buf;
}
inline std::string r(unsigned index, unsigned sub) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "r %04X.%02X", index, sub);
    return buf;
}
inline std::string nmt(unsigned command, unsigned node) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "nmt %02X %02X", command, node);
    return buf;
}
inline std::string controlword(uint16_t value) { return w(0x6040, 0, value, 2); }

using testwait::eventually;

// The trace holds every expected request in order, and no NMT command and
// no Shutdown (the power stage of an enabled drive stays on).
inline void expectInOrder(const std::vector<std::string>& trace, const std::vector<std::string>& expected) {
    size_t at = 0;
    for (const auto& line : trace) {
        if (at < expected.size() && line == expected[at]) ++at;
        EXPECT_NE(line.rfind("nmt", 0), 0u) << "NMT command " << line;
        EXPECT_NE(line, controlword(6));
    }
    EXPECT_EQ(at, expected.size()) << "missing or out of order: " << (at < expected.size() ? expected[at] : "");
}


class DriveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tav_initDLL(500));
        // The stand-in puts its drive on the bus when the bus comes up.
        drive_ = sim::embeddedDrive(kNode);
        if (!drive_) {
            own_ = std::make_unique<sim::SimDrive>(kNode);
            drive_ = own_.get();
        }
        // initDLL resets all nodes; let the drive come back before we talk.
        ASSERT_TRUE(bootedAfterReset()) << "no boot-up of the drive after the reset";
        // ... and the master has taken the boot-up too (a drive that boots
        // after the motion layer set it up is set up again).
        ASSERT_TRUE(masterCaughtUp());
    }

    void TearDown() override {
        CalcuThread::instance().stopAndWait();
        tav_freeDLL();
    }

    // True once the recorder has seen (since clearTrace) the NMT reset of all
    // nodes and after it the drive's boot-up.
    bool bootedAfterReset() {
        return eventually([&] {
            bool reset = false;
            for (const auto& f : bus_.frames()) {
                if (f.id == 0x000 && f.len == 2 && f.data[0] == 0x81 && f.data[1] == 0) reset = true;
                if (reset && f.id == 0x700u + kNode && f.len == 1 && f.data[0] == 0) return true;
            }
            return false;
        });
    }

    sim::SimDrive& drive() { return *drive_; }

    // Returns once the master has taken every frame posted to the bus so far
    // (and every member has been handed them): the bus hands frames on in
    // posting order, so the master's answer to a request of ours posted now
    // comes after them.
    bool masterCaughtUp() {
        const auto answers = [&] {
            size_t n = 0;
            for (const auto& f : bus_.frames()) n += f.id == 0x580;
            return n;
        };
        const size_t before = answers();
        bus_.send("600#4000100000000000");  // read the master's device type
        return eventually([&] { return answers() > before; });
    }

    // Silences the drive and returns once the master has taken every frame
    // the drive sent before. The second round covers a frame the drive had
    // made but not yet posted when it went silent.
    bool silenceDrive() {
        drive_->setSilent(true);
        return masterCaughtUp() && masterCaughtUp();
    }

    std::vector<std::string> trace() const { return requestTrace(bus_.frames(), kNode); }
    void clearTrace() {
        bus_.clear();
        drive_->clearRecord();
    }

    // Set-points the drive took for object (index << 8 | sub), since the
    // last clearTrace(): drive time in ms and value.
    std::vector<std::pair<double, int64_t>> setPoints(uint32_t object) const {
        std::vector<std::pair<double, int64_t>> out;
        for (const auto& e : drive_->record())
            if (e.kind == sim::Event::Kind::SetPoint && e.object == object) out.emplace_back(e.timeUs / 1000.0, e.value);
        return out;
    }

    // Drive times (ms) of the SYNC frames it received since clearTrace().
    std::vector<double> syncTimes() const {
        std::vector<double> out;
        for (const auto& e : drive_->record())
            if (e.kind == sim::Event::Kind::Received && e.frame.id == 0x080 && !e.frame.rtr) out.push_back(e.timeUs / 1000.0);
        return out;
    }

    testbus::BusRecorder bus_;

private:
    sim::SimDrive* drive_ = nullptr;
    std::unique_ptr<sim::SimDrive> own_;
};

// The drive selected and switched on, with nothing recorded yet.
class EnabledDriveTest : public DriveTest {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(tav_setEnabled(kNode, true, kT));  // selects the node
        clearTrace();
    }
};

}  // namespace e2e
