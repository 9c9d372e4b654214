// A profile command succeeds only when the drive took its mode and its
// target: with either refused the drive would run some other motion.
#include "e2e/drive_fixture.h"

namespace e2e {
namespace {

using ProfileResultTest = EnabledDriveTest;

TEST_F(ProfileResultTest, RefusedModeOrTargetFailsTheCommand) {
    struct Case {
        const char* name;
        uint16_t index;  // object the drive refuses
        int32_t (*command)();
    } cases[] = {
        {"position, mode refused", 0x6060,
         [] { return tav_profilePositionControl(kNode, 1000, 20000, 100000, 100000, false, false, true); }},
        {"position, target refused", 0x607A,
         [] { return tav_profilePositionControl(kNode, 1000, 20000, 100000, 100000, false, false, true); }},
        {"velocity, mode refused", 0x6060, [] { return tav_profileVelocityControl(kNode, 500, 1000, 1000, true); }},
        {"velocity, target refused", 0x60FF, [] { return tav_profileVelocityControl(kNode, 500, 1000, 1000, true); }},
        {"torque, mode refused", 0x6060, [] { return tav_profileTorqueControl(kNode, 50, 100.0f, true); }},
        {"torque, target refused", 0x6071, [] { return tav_profileTorqueControl(kNode, 50, 100.0f, true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drive().clearAborts();
        EXPECT_EQ(c.command(), 1) << "the drive answering every write";
        drive().abortObject(c.index, 0, 0x08000022);
        EXPECT_EQ(c.command(), 0);
        tav_stopControl(kNode);
    }
    drive().clearAborts();
}

}  // namespace
}  // namespace e2e
