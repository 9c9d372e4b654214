// A cyclic position motion starts from where the drive stands. When the
// drive does not say where that is, the motion must not start: a profile
// from the failed read's 0 would send the drive to position 0.
#include "e2e/drive_fixture.h"
#include "motion/axis.h"

namespace e2e {
namespace {

constexpr uint32_t kTargetPos = 0x607A00;
constexpr uint32_t kIpRecord = 0x60C101;

class StartPositionTest : public EnabledDriveTest {
protected:
    bool motionDone() { return korbex_motionState(kNode) != KORBEX_MOTION_RUNNING; }
};

TEST_F(StartPositionTest, UnreadableStartPositionLeavesTheDriveWhereItStands) {
    struct Case {
        const char* name;
        uint32_t setPointObject;
        void (*command)(int32_t target, bool skipSetup);
    } cases[] = {
        {"sync position", kTargetPos,
         [](int32_t target, bool skip) { tav_syncPositionControl(kNode, target, 10000, 40000, 40000, 2, true, skip); }},
        {"interpolated position", kIpRecord,
         [](int32_t target, bool skip) {
             tav_interpolatePositionControl(kNode, target, 10000, 40000, 40000, 2, 0, skip);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drive().clearAborts();
        c.command(3000, false);
        ASSERT_TRUE(eventually([&] { return motionDone() && drive().position() == 3000 && drive().velocity() == 0; }))
            << drive().position();

        // A new motion (not one continuing the feed) needs the start.
        ASSERT_EQ(tav_stopControl(kNode), 1);
        drive().abortObject(0x6064, 0, 0x08000000);
        clearTrace();
        c.command(-5000, true);
        EXPECT_FALSE(feedRunning(kNode)) << "no feed runs without a start position";
        EXPECT_EQ(korbex_motionState(kNode), KORBEX_MOTION_REFUSED);

        // Give a started motion time to show: the drive stays put.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(drive().position(), 3000);
        for (const auto& p : setPoints(c.setPointObject)) EXPECT_EQ(p.second, 3000);
        tav_stopControl(kNode);
    }
}

}  // namespace
}  // namespace e2e
