// Profile position, velocity and torque, and stop, against the simulated
// drive: what the drive is sent, and that it then moves as asked.
#include "e2e/drive_fixture.h"

namespace e2e {
namespace {

using ProfileTest = EnabledDriveTest;

// Around the commands' sequence: the statusword read before anything is
// written (a faulted drive is left alone), and after the reset the read-back
// of the mode, the power state and the parameters the command set.
const std::string kStatus = r(0x6041, 0);
std::vector<std::string> readBack(std::initializer_list<unsigned> parameters) {
    std::vector<std::string> e = {r(0x6061, 0)};
    for (unsigned index : parameters) e.push_back(r(index, 0));
    return e;
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct PositionCase {
    bool relative, immediate;
    uint16_t first, second;  // controlwords before and after the target
};

void PrintTo(const PositionCase& c, std::ostream* os) {
    *os << (c.relative ? "relative" : "absolute") << (c.immediate ? "_immediate" : "");
}

class ProfilePosition : public ProfileTest, public ::testing::WithParamInterface<PositionCase> {};

TEST_P(ProfilePosition, SendsTheSequenceAndTheDriveReachesTheTarget) {
    const PositionCase& c = GetParam();
    const int32_t target = 3000;
    EXPECT_EQ(tav_profilePositionControl(kNode, target, 20000, 100000, 100000, c.relative, c.immediate, false), 1);
    // Mode and parameters, read back, then Operation enabled from Switched
    // on (no Shutdown, no reset), then the set-point handshake: bit 12 clear
    // before the new set-point, set after it, then bit 4 released.
    const std::vector<std::string> expected =
        std::vector<std::string>{kStatus,
                                 w(0x6060, 0, 1, 1), w(0x1019, 0, 0, 1), w(0x6081, 0, 20000, 4),
                                 w(0x6083, 0, 100000, 4), w(0x6084, 0, 100000, 4)} +
        readBack({0x6081, 0x6083, 0x6084}) +
        std::vector<std::string>{controlword(15), controlword(c.first), kStatus, w(0x607A, 0, target, 4),
                                 controlword(c.second), kStatus, controlword(c.first)};
    expectInOrder(trace(), expected);
    EXPECT_EQ(getLocalTargetPos(), target);
    ASSERT_TRUE(eventually([&] { return drive().position() == target && (drive().statusword() & 0x0400); }))
        << "at " << drive().position();
    EXPECT_EQ(drive().modeDisplay(), 1);
    EXPECT_EQ(drive().powerState(), sim::PowerState::OperationEnabled);
}

INSTANTIATE_TEST_SUITE_P(Controlwords, ProfilePosition,
                         ::testing::Values(PositionCase{false, false, 15, 31}, PositionCase{false, true, 47, 63},
                                           PositionCase{true, false, 79, 95}, PositionCase{true, true, 111, 127}),
                         [](const ::testing::TestParamInfo<PositionCase>& info) {
                             std::string n = info.param.relative ? "Relative" : "Absolute";
                             return n + (info.param.immediate ? "Immediate" : "");
                         });

TEST_F(ProfileTest, RelativeMoveAddsToTheTarget) {
    ASSERT_EQ(tav_profilePositionControl(kNode, 2000, 20000, 100000, 100000, false, false, true), 1);
    ASSERT_TRUE(eventually([&] { return drive().position() == 2000 && (drive().statusword() & 0x0400); }));
    ASSERT_EQ(tav_profilePositionControl(kNode, -500, 20000, 100000, 100000, true, false, true), 1);
    EXPECT_TRUE(eventually([&] { return drive().position() == 1500 && (drive().statusword() & 0x0400); }))
        << "at " << drive().position();
}

// The drive's own power state decides the transitions, whatever
// alreadyEnabled says: from Switched on only Enable operation.
TEST_F(ProfileTest, AlreadyEnabledChangesNothingTheDriveDoesNotNeed) {
    EXPECT_EQ(tav_profilePositionControl(kNode, 100, 1000, 1000, 1000, false, false, true), 1);
    const std::vector<std::string> expected =
        std::vector<std::string>{kStatus, w(0x6060, 0, 1, 1), w(0x1019, 0, 0, 1), w(0x6081, 0, 1000, 4),
                                 w(0x6083, 0, 1000, 4), w(0x6084, 0, 1000, 4)} +
        readBack({0x6081, 0x6083, 0x6084}) +
        std::vector<std::string>{controlword(15), kStatus, w(0x607A, 0, 100, 4), controlword(31), kStatus,
                                 controlword(15)};
    expectInOrder(trace(), expected);
    for (const auto& line : trace()) EXPECT_NE(line, controlword(7));
}

TEST_F(ProfileTest, VelocityRunsAtTheTargetVelocityUntilStopped) {
    EXPECT_EQ(tav_profileVelocityControl(kNode, -4000, 40000, 40000, false), 1);
    // The drive's target velocity at 0 before the mode changes (it stands),
    // then the mode, the rates, Operation enabled, the target.
    const std::vector<std::string> expected =
        std::vector<std::string>{kStatus, w(0x60FF, 0, 0, 4), w(0x6060, 0, 3, 1), w(0x1019, 0, 0, 1),
                                 w(0x6083, 0, 40000, 4), w(0x6084, 0, 40000, 4)} +
        readBack({0x6083, 0x6084}) +
        std::vector<std::string>{controlword(15), w(0x60FF, 0, static_cast<uint32_t>(-4000), 4), controlword(15)};
    expectInOrder(trace(), expected);
    EXPECT_EQ(getLocalTargetVelocity(), -4000);
    ASSERT_TRUE(eventually([&] { return drive().velocity() == -4000; })) << drive().velocity();
    EXPECT_EQ(drive().modeDisplay(), 3);
    const int32_t p0 = drive().position();
    EXPECT_TRUE(eventually([&] { return drive().position() < p0; })) << "still moving";

    clearTrace();
    EXPECT_EQ(tav_stopControl(kNode), 1);
    // Halt on the profile deceleration, then Disable operation: Switched on.
    expectInOrder(trace(), {controlword(0x010F), controlword(7)});
    EXPECT_EQ(drive().velocity(), 0) << "stopped before it returned";
    EXPECT_EQ(drive().powerState(), sim::PowerState::SwitchedOn);
}

TEST_F(ProfileTest, TorqueSendsTheTruncatedSlopeAndTheDriveFollows) {
    EXPECT_EQ(tav_profileTorqueControl(kNode, 300, 150.7f, false), 1);
    // The drive's target torque at the torque it gives (0 at rest) before the
    // mode changes.
    const std::vector<std::string> expected =
        std::vector<std::string>{kStatus, w(0x6071, 0, 0, 2), w(0x6060, 0, 4, 1), w(0x1019, 0, 0, 1),
                                 w(0x6087, 0, 150, 4)} +
        readBack({0x6087}) + std::vector<std::string>{controlword(15), w(0x6071, 0, 300, 2), controlword(15)};
    expectInOrder(trace(), expected);
    EXPECT_EQ(getLocalTargetTorque(), 300);
    EXPECT_EQ(drive().modeDisplay(), 4);
    EXPECT_TRUE(eventually([&] { return drive().torque() == 300; })) << drive().torque();
}

// 0x6071 holds 16 bits: a torque beyond them is limited to the range, not
// cut to its low 16 bits (which could flip its sign).
TEST_F(ProfileTest, TorqueTargetIsLimitedToSixteenBits) {
    EXPECT_EQ(tav_profileTorqueControl(kNode, 0x12345 - 0x20000, 1000.0f, true), 1);
    EXPECT_EQ(static_cast<int16_t>(getLocalTargetTorque()), -32768);
    EXPECT_EQ(drive().getI32(0x6071, 0), -32768);
    EXPECT_EQ(tav_profileTorqueControl(kNode, 40000, 1000.0f, true), 1);
    EXPECT_EQ(drive().getI32(0x6071, 0), 32767);
}

TEST_F(ProfileTest, StopEndsAProfileMoveInSwitchedOnWithoutSync) {
    ASSERT_EQ(tav_profilePositionControl(kNode, 1000000, 5000, 50000, 50000, false, false, true), 1);
    ASSERT_TRUE(eventually([&] { return drive().velocity() == 5000; }));
    EXPECT_EQ(tav_stopControl(kNode), 1);
    EXPECT_TRUE(eventually([&] { return drive().velocity() == 0; }));
    EXPECT_LT(drive().position(), 1000000);
    EXPECT_EQ(getLocalSyncCOBID(), 0x80u);
    EXPECT_EQ(drive().powerState(), sim::PowerState::SwitchedOn);
}

TEST_F(ProfileTest, CommandsReportAFailedFinalWrite) {
    drive().setSilent(true);
    EXPECT_EQ(tav_profileVelocityControl(kNode, 100, 100, 100, true), 0);
    EXPECT_EQ(tav_getLastError(), 4);  // the first transfer, the statusword read, failed
    EXPECT_EQ(tav_stopControl(kNode), 0);
}

}  // namespace
}  // namespace e2e
