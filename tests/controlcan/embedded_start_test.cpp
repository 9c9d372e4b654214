// Participants that live in the adapter's process: the functions registered
// to create them run once, on the first open of the adapter, in order of
// registration; the simulated drive registers itself in every program that
// loads the stand-in.
#include <gtest/gtest.h>
#include <atomic>
#include <cstdlib>
#include "controlcan/controlcan.h"
#include "controlcan/standin.h"
#include "sim/drive.h"

namespace {

std::atomic<int> startCalls{0};
std::atomic<bool> driveBeforeUs{false};

// Registered while the program's static objects are built, after the
// stand-in's own (the library is loaded first).
struct Registration {
    Registration() {
        standin::addEmbeddedStart([] {
            startCalls.fetch_add(1);
            driveBeforeUs = sim::embeddedDrive(1) != nullptr;
        });
    }
} registration;

TEST(EmbeddedStart, RunsOnceOnFirstOpenAfterTheDrives) {
    unsetenv("CONTROLCAN_SIM_NODES");  // the default: drive 1
    unsetenv("CONTROLCAN_BUS");
    EXPECT_EQ(startCalls.load(), 0);
    EXPECT_EQ(sim::embeddedDrive(1), nullptr);

    ASSERT_EQ(VCI_OpenDevice(4, 0, 0), 1u);
    EXPECT_EQ(startCalls.load(), 1);
    EXPECT_TRUE(driveBeforeUs.load());
    sim::SimDrive* drive = sim::embeddedDrive(1);
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(drive->nodeId(), 1);

    std::atomic<int> lateCalls{0};
    standin::addEmbeddedStart([&lateCalls] { lateCalls.fetch_add(1); });
    standin::addEmbeddedStart(nullptr);  // ignored
    ASSERT_EQ(VCI_CloseDevice(4, 0), 1u);
    ASSERT_EQ(VCI_OpenDevice(4, 0, 0), 1u);
    EXPECT_EQ(startCalls.load(), 1);
    EXPECT_EQ(lateCalls.load(), 0);
    EXPECT_EQ(sim::embeddedDrive(1), drive);
    EXPECT_EQ(VCI_CloseDevice(4, 0), 1u);
}

}  // namespace
