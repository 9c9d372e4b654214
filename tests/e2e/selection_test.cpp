// Node selection, presence, enable and the information getters and setters
// of the motion layer against the simulated drive.
#include "e2e/drive_fixture.h"

#include <algorithm>
#include <cstring>

#include "motion/node_selection.h"

namespace e2e {
namespace {

// What the first command for node 1 sends the drive, in order: its transmit
// PDOs 1-4 emptied and disabled, PDO 1 = actual position + velocity and
// PDO 2 = actual torque + statusword on 0x181 / 0x281 every 10 ms, life
// guarding and the reaction to a lost master where the drive has none,
// then start. No reset: the drive keeps whatever the host gave it.
std::vector<std::string> expectedSelection() {
    std::vector<std::string> e;
    for (unsigned k = 1; k <= 4; ++k) {
        const unsigned comm = 0x1800 + k - 1;
        e.push_back(w(comm, 1, 0x80000000u + 1 + 0x180 + 100 * (k - 1), 4));
        e.push_back(w(0x1A00 + k - 1, 0, 0, 1));
        e.push_back(w(comm, 2, 255, 1));
        e.push_back(w(comm, 3, 0, 2));
        e.push_back(w(comm, 5, 10, 2));
        e.push_back(w(comm, 6, 0, 1));
    }
    e.push_back(w(0x1A00, 1, 0x60640020, 4));
    e.push_back(w(0x1A00, 2, 0x606C0020, 4));
    e.push_back(w(0x1A00, 0, 2, 1));
    e.push_back(w(0x1A01, 1, 0x60770010, 4));
    e.push_back(w(0x1A01, 2, 0x60410010, 4));
    e.push_back(w(0x1A01, 0, 2, 1));
    e.push_back(w(0x1800, 1, 0x181, 4));
    e.push_back(w(0x1801, 1, 0x281, 4));
    e.push_back(r(0x100C, 0));
    e.push_back(w(0x100D, 0, 3, 1));
    e.push_back(w(0x100C, 0, 100, 2));
    e.push_back(r(0x6007, 0));
    e.push_back(w(0x6007, 0, 3, 2));
    e.push_back(nmt(0x01, 1));
    return e;
}

// The trace without the velocity read a command may make to learn whether
// the drive moves (none once its PDO has come).
std::vector<std::string> withoutVelocityReads(std::vector<std::string> t) {
    t.erase(std::remove(t.begin(), t.end(), r(0x606C, 0)), t.end());
    return t;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using SelectionTest = DriveTest;

// A getter only reads; the first command sets the drive up, the second does not.
TEST_F(SelectionTest, FirstCommandConfiguresSecondDoesNot) {
    clearTrace();
    EXPECT_EQ(tav_getDeviceType(kNode, kT), drive().getU32(0x1000, 0));
    EXPECT_EQ(trace(), std::vector<std::string>{r(0x1000, 0)});
    clearTrace();
    EXPECT_TRUE(tav_setEnabled(kNode, true, kT));
    EXPECT_EQ(withoutVelocityReads(trace()), concat(expectedSelection(), {controlword(6), controlword(7)}));

    // The master's side of the same configuration.
    for (uint32_t i = 2; i <= 8; ++i) {
        EXPECT_EQ(getLocalClientSDONumberOfEntries(i), 3u);
        EXPECT_EQ(getLocalClientSDOCobIdClientToServer(i), 1 + 0x180 + 100 * (i - 2));
        EXPECT_EQ(getLocalClientSDOCobIdServerToClient(i), 1 + 0x200 + 100 * (i - 2));
        EXPECT_EQ(getLocalClientSDONodeIdOfSDOServer(i), 1u);
    }
    EXPECT_EQ(getLocalRPDOCobId(1), 0x181u);
    EXPECT_EQ(getLocalRPDOCobId(2), 0x281u);
    EXPECT_EQ(getLocalRPDOCobId(3), 0x80000000u + 1 + 0x180 + 200);
    EXPECT_EQ(getLocalRPDOCobId(4), 0x80000000u + 1 + 0x180 + 300);
    EXPECT_EQ(getLocalRPDOMaxMappedCount(1), 2u);
    EXPECT_EQ(getLocalRPDOMapped(1, 1), 0x60640020u);
    EXPECT_EQ(getLocalRPDOMapped(1, 2), 0x606C0020u);
    EXPECT_EQ(getLocalRPDOMaxMappedCount(2), 1u);
    EXPECT_EQ(getLocalRPDOMapped(2, 1), 0x60770010u);
    // The master's transmit PDOs are the host's: set-points go out as each
    // drive's own receive PDO.
    for (uint32_t k = 1; k <= 4; ++k) EXPECT_EQ(getLocalTPDOMaxMappedCount(k), 0u);

    clearTrace();
    EXPECT_EQ(tav_getDeviceType(kNode, kT), drive().getU32(0x1000, 0));
    EXPECT_EQ(trace(), std::vector<std::string>{r(0x1000, 0)});
}

TEST_F(SelectionTest, ActualValuesArriveByPdoAfterSelection) {
    // Selection makes the drive report position, velocity and torque every 10 ms.
    ASSERT_TRUE(tav_setEnabled(kNode, true, kT));
    EXPECT_EQ(drive().getU32(0x1800, 1), 0x181u);
    ASSERT_EQ(tav_profilePositionControl(kNode, 1500, 5000, 20000, 20000, false, false, true), 1);
    ASSERT_TRUE(eventually([&] { return drive().position() == 1500 && drive().velocity() == 0; }));
    EXPECT_TRUE(eventually([&] { return tav_getPosition(kNode) == 1500 && tav_getVelocity(kNode) == 0; }))
        << tav_getPosition(kNode) << " " << tav_getVelocity(kNode);
    // Torque comes in its own PDO.
    EXPECT_TRUE(eventually([&] { return tav_getCurrent(kNode) == static_cast<float>(drive().torque()); }))
        << tav_getCurrent(kNode) << " " << drive().torque();
}

TEST_F(SelectionTest, CurrentIsTheSignExtendedTorque) {
    tav_setEnabled(kNode, true, kT);
    ASSERT_TRUE(silenceDrive());  // no more PDOs of its own, none still on the way
    bus_.send("281#FFFF");
    EXPECT_TRUE(eventually([] { return tav_getCurrent(kNode) == -1.0f; })) << tav_getCurrent(kNode);
    bus_.send("181#78563412F0FFFFFF");
    EXPECT_TRUE(eventually([] { return tav_getPosition(kNode) == 0x12345678; }));
    EXPECT_EQ(tav_getVelocity(kNode), -16);
}

TEST_F(SelectionTest, MinusOneSendsNothing) {
    tav_setEnabled(kNode, true, kT);
    clearTrace();
    tav_getPosition(-1);  // no bus traffic at all
    EXPECT_TRUE(trace().empty());
    EXPECT_EQ(SelectedNode.load(), -1);
}

// The start resets every node: the next command sets the drive up again.
TEST_F(SelectionTest, InitForgetsTheNode) {
    tav_setEnabled(kNode, true, kT);
    clearTrace();
    ASSERT_TRUE(tav_initDLL(500));
    ASSERT_TRUE(bootedAfterReset());
    clearTrace();
    tav_setEnabled(kNode, true, kT);
    // Guarding and the lost-master reaction survive this drive's reset, so
    // they are only read back.
    const auto t = trace();
    const auto e = expectedSelection();
    ASSERT_GE(t.size(), 32u);
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 32), std::vector<std::string>(e.begin(), e.begin() + 32));
    EXPECT_NE(std::find(t.begin(), t.end(), nmt(0x01, 1)), t.end());
    EXPECT_EQ(std::find(t.begin(), t.end(), nmt(0x81, 1)), t.end());
}

TEST_F(SelectionTest, HeartBeatNeedsAFreshAnswer) {
    EXPECT_TRUE(tav_getHeartBeat(kNode, 1000));
    EXPECT_TRUE(tav_getHeartBeat(kNode, 1000));
    // A boot-up or guard reply still on its way would count as an answer.
    ASSERT_TRUE(silenceDrive());
    // The state known from before does not count: the request marks it unknown.
    EXPECT_FALSE(tav_getHeartBeat(kNode, 200));
    EXPECT_EQ(getSlaveNodeState(kNode), 0x0Fu);
    drive().setSilent(false);
    EXPECT_TRUE(tav_getHeartBeat(kNode, 1000));
}

TEST_F(SelectionTest, HeartBeatWithZeroTimeoutStillPolls) {
    ASSERT_TRUE(silenceDrive());
    EXPECT_FALSE(tav_getHeartBeat(kNode, 0));
}

TEST_F(SelectionTest, EnableAndDisable) {
    tav_setEnabled(kNode, false, kT);
    clearTrace();
    EXPECT_TRUE(tav_setEnabled(kNode, true, kT));
    EXPECT_EQ(withoutVelocityReads(trace()), (std::vector<std::string>{controlword(6), controlword(7)}));
    EXPECT_EQ(drive().powerState(), sim::PowerState::SwitchedOn);
    EXPECT_TRUE(tav_getEnabled(kNode, kT));
    drive().setValue(0x6040, 0, 0x000F);  // operation enabled counts as enabled too
    EXPECT_TRUE(tav_getEnabled(kNode, kT));

    clearTrace();
    EXPECT_TRUE(tav_setEnabled(kNode, false, kT));
    EXPECT_EQ(withoutVelocityReads(trace()), std::vector<std::string>{controlword(6)});
    EXPECT_EQ(drive().powerState(), sim::PowerState::ReadyToSwitchOn);
    EXPECT_FALSE(tav_getEnabled(kNode, kT));  // 0x0006 & 7 != 7
}

TEST_F(SelectionTest, EnableFailsWhenTheDriveDoesNotAnswer) {
    tav_setEnabled(kNode, false, kT);
    ASSERT_TRUE(silenceDrive());  // no PDO of its own still on the way either
    clearTrace();
    EXPECT_FALSE(tav_setEnabled(kNode, true, 100));
    // No switch-on after a failed shutdown (nor after a velocity that cannot be read).
    for (const auto& line : trace()) EXPECT_NE(line, controlword(7));
    EXPECT_FALSE(tav_getEnabled(kNode, 100));
    EXPECT_EQ(tav_getLastError(), 4);
}

TEST_F(SelectionTest, IdentityGettersReadTheDrive) {
    EXPECT_EQ(tav_getVendorID(kNode, kT), drive().getU32(0x1018, 1));
    EXPECT_EQ(tav_getProductID(kNode, kT), drive().getU32(0x1018, 2));
    EXPECT_EQ(tav_getSerialNumber(kNode, kT), drive().getU32(0x1018, 4));
    EXPECT_EQ(tav_getLastError(), 0);
    EXPECT_STREQ(tav_getDeviceName(kNode, kT), drive().getString(0x1008, 0).c_str());
    EXPECT_STREQ(tav_getHardwareVersion(kNode, kT), drive().getString(0x1009, 0).c_str());
    EXPECT_STREQ(tav_getSoftwareVersion(kNode, kT), drive().getString(0x100A, 0).c_str());
    EXPECT_GT(std::strlen(tav_getDeviceName(kNode, kT)), 0u);
}

TEST_F(SelectionTest, SettersWriteTheDriveAndGettersReadItBack) {
    EXPECT_EQ(tav_setSyncCycle(kNode, 4000, kT), 1);
    EXPECT_EQ(drive().getU32(0x1006, 0), 4000u);
    EXPECT_EQ(tav_getSyncCycle(kNode, kT), 4000u);

    EXPECT_EQ(tav_setHomeOffset(kNode, -77, kT), 1);
    EXPECT_EQ(drive().getI32(0x607C, 0), -77);
    EXPECT_EQ(tav_getHomeOffset(kNode, kT), -77);

    EXPECT_EQ(tav_setMaxPosition(kNode, 123456, kT), 1);
    EXPECT_EQ(drive().getI32(0x607D, 2), 123456);
    EXPECT_EQ(tav_getMaxPosition(kNode, kT), 123456);

    EXPECT_EQ(tav_setMaxVelocity(kNode, 54321, kT), 1);
    EXPECT_EQ(drive().getU32(0x607F, 0), 54321u);
    EXPECT_EQ(tav_getMaxVelocity(kNode, kT), 54321u);

    drive().setValue(0x6083, 0, 1111);
    drive().setValue(0x6084, 0, 2222);
    EXPECT_EQ(tav_getAcceleration(kNode, kT), 1111u);
    EXPECT_EQ(tav_getDeceleration(kNode, kT), 2222u);
}

TEST_F(SelectionTest, FailuresGiveZeroAndTheErrorCode) {
    tav_getDeviceType(kNode, kT);
    drive().abortObject(0x607F, -1, 0x06010002);
    EXPECT_EQ(tav_setMaxVelocity(kNode, 1, kT), 0);
    EXPECT_EQ(tav_getLastError(), 5);
    EXPECT_EQ(tav_getMaxVelocity(kNode, kT), 0u);
    EXPECT_EQ(tav_getLastError(), 4);
    drive().setSilent(true);
    EXPECT_STREQ(tav_getDeviceName(kNode, 100), "");
    EXPECT_EQ(tav_getLastError(), 4);
}

}  // namespace
}  // namespace e2e
