// Set-point worker: what each feed leaves in the master's dictionary while it
// runs and when it ends, stopping, and a second run while one is running.
#include <gtest/gtest.h>

#include <QMetaObject>
#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "e2e/tsan_qt.h"
#include "korbex/local.h"
#include "motion/calcu_thread.h"
#include "motion/trapezoidal.h"

namespace {

using Clock = std::chrono::steady_clock;
using Reader = std::function<int32_t()>;

// The casts give all four getters one signature, so watch() can poll any of these objects with the
// same loop.
const Reader kReadIp = [] { return static_cast<int32_t>(getLocalInterpolationDataRecord()); };
const Reader kReadPos = [] { return static_cast<int32_t>(getLocalTargetPos()); };
const Reader kReadVel = [] { return static_cast<int32_t>(getLocalTargetVelocity()); };
const Reader kReadTorque = [] { return static_cast<int32_t>(getLocalTargetTorque()); };

// Fills only the motion fields; the torque fields keep the defaults of SetpointFeed. Every
// argument passes through float, so large positions are rounded to its step: near 2^31 that step
// is 128, and a start of 2147480000 arrives as 2147480064.
SetpointFeed profileFeed(int32_t mode, float target, float start, float startVel, float maxVel, float acc,
                         float dec) {
    SetpointFeed f;
    f.feedMode = mode;
    f.targetPos = target;
    f.startPos = start;
    f.startVel = startVel;
    f.maxVel = maxVel;
    f.profileAcc = acc;
    f.profileDec = dec;
    return f;
}

// Polls the dictionary from the host's side until pred holds or the worker
// has ended; returns every value seen, in order, without repeats.
std::vector<int32_t> watch(const Reader& read, const std::function<bool(int32_t)>& until,
                           std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::vector<int32_t> seen;
    // Running into the limit is no failure here: the values seen so far are returned, and the
    // caller must check seen.back() itself.
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // Must be sampled before the read. If the worker has ended by now, the read below sees its
        // last write; asked afterwards, a write made between the two would be lost.
        const bool ended = !CalcuThread::instance().isRunning();
        const int32_t v = read();
        if (seen.empty() || seen.back() != v) seen.push_back(v);
        if (ended || until(v)) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return seen;
}

// The predicate never holds, so the watch lasts until the worker ends or the limit passes. The
// extra read comes after wait(), when no further write can follow, so back() is the value the feed
// left behind.
std::vector<int32_t> watchToEnd(const Reader& read) {
    auto seen = watch(read, [](int32_t) { return false; });
    EXPECT_TRUE(CalcuThread::instance().wait(20000));
    const int32_t last = read();
    if (seen.empty() || seen.back() != last) seen.push_back(last);
    return seen;
}

// The values a profile feed may write: the profile at whole milliseconds.
std::set<int32_t> plannedValues(const SetpointFeed& f, bool velocity, int maxMs) {
    Trapezoidal p;
    // A velocity feed may carry its sign in maxVel, while plan() takes the direction from start
    // and target; hence the magnitude.
    p.plan(f.targetPos, f.startPos, f.startVel, std::fabs(f.maxVel), f.profileAcc, f.profileDec);
    std::set<int32_t> values;
    // The cap keeps far targets affordable: a velocity feed towards 2^31 would plan weeks of
    // cruise. A move of 400 at rate 2000 lasts 0.894 s, so it is sampled at 0 to 894 ms.
    const int64_t end = std::min<int64_t>(maxMs, static_cast<int64_t>(p.totalTime * 1000.0));
    for (int64_t ms = 0; ms <= end; ++ms) {
        const ProfilePoint pt = p.sampleAt(static_cast<double>(ms) / 1000.0);
        values.insert(truncToInt32(velocity ? pt.velocity : pt.position));
    }
    return values;
}

// Checks membership only, not order or timing, so a late poll or a skipped millisecond does no
// harm. The preset value is let through because polling may begin before the worker's first write.
void expectOnProfile(const std::vector<int32_t>& seen, const std::set<int32_t>& planned, int32_t before) {
    for (int32_t v : seen) {
        if (v == before) continue;
        EXPECT_TRUE(planned.count(v)) << v << " is not a sample of the planned profile";
    }
}

// Tells a ramp from a jump: {-7, 400} counts 0 and {-7, 0, 3, 400} counts 2. Callers ask for far
// fewer values than the profile has, so that slow polling does not fail the test.
size_t intermediateCount(const std::vector<int32_t>& seen, int32_t from, int32_t to) {
    size_t n = 0;
    for (int32_t v : seen)
        if (v != from && v != to) ++n;
    return n;
}

// Pairs the reader of one dictionary object with the setter of the same object; if they differed,
// the test would watch an object it had not preset.
struct PositionFeedCase {
    const char* name;
    int32_t mode;
    Reader read;
    std::function<void(int32_t)> preset;
};

// GoogleTest finds this by argument-dependent lookup and prints the name on failure; otherwise it
// would dump the bytes of the struct.
void PrintTo(const PositionFeedCase& c, std::ostream* os) { *os << c.name; }

class PositionFeed : public ::testing::TestWithParam<PositionFeedCase> {};

TEST_P(PositionFeed, WritesTheSampledProfileAndEndsAtTheTarget) {
    const PositionFeedCase& c = GetParam();
    // -7 lies outside the path from 0 to 400, so it cannot be mistaken for something the feed
    // wrote.
    c.preset(-7);
    // 0 -> 400 in a triangle of about 0.9 s.
    const SetpointFeed f = profileFeed(c.mode, 400, 0, 0, 1000, 2000, 2000);
    startSetpointFeed(f);
    const auto seen = watchToEnd(c.read);
    EXPECT_EQ(seen.back(), 400);
    EXPECT_FALSE(CalcuThread::instance().running);
    std::set<int32_t> planned = plannedValues(f, false, 100000);
    planned.insert(400);  // the final write
    expectOnProfile(seen, planned, -7);
    // The host saw the motion progress, not a jump to the target.
    EXPECT_GE(intermediateCount(seen, -7, 400), 10u);
    for (size_t i = 1; i < seen.size(); ++i) {
        if (seen[i - 1] != -7) {
            EXPECT_LE(seen[i - 1], seen[i]) << "position went backwards";
        }
    }
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Feeds, PositionFeed,
    ::testing::Values(
        PositionFeedCase{"InterpolationDataRecord", CalcuThread::FeedInterpolatedPosition, kReadIp,
                         [](int32_t v) { setLocalInterpolationDataRecord(v); }},
        PositionFeedCase{"TargetPos", CalcuThread::FeedSyncPosition, kReadPos,
                         [](int32_t v) { setLocalTargetPos(v); }}),
    [](const ::testing::TestParamInfo<PositionFeedCase>& info) { return std::string(info.param.name); });

TEST(VelocityFeed, RampsToTheVelocityAndHoldsItUntilStopped) {
    setLocalTargetVelocity(0);
    // The far target sets the direction in the expected plan. The ramp takes 500 / 2000 = 0.25 s,
    // two units each millisecond.
    const SetpointFeed f = profileFeed(CalcuThread::FeedSyncVelocity, 2147483648.0f, 0, 0, 500, 2000, 2000);
    startSetpointFeed(f);
    const auto seen = watch(kReadVel, [](int32_t v) { return v == 500; });
    ASSERT_EQ(seen.back(), 500);
    EXPECT_GE(intermediateCount(seen, 0, 500), 10u);
    // 2000 ms cover the whole 250 ms ramp and some cruise but no braking, which the plan puts near
    // its distant end.
    expectOnProfile(seen, plannedValues(f, true, 2000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(CalcuThread::instance().isRunning()) << "the cruise phase lasts until the worker is stopped";
    EXPECT_EQ(kReadVel(), 500);
    CalcuThread::instance().stopAndWait();
    // Stopping writes no zero: the last velocity stays in the dictionary.
    EXPECT_EQ(kReadVel(), 500);
}

// Reverse and slow velocities ramp exactly like fast forward ones.
TEST(VelocityFeed, NegativeAndSlowVelocitiesRampInsteadOfJumping) {
    struct Case {
        float farTarget, velocity, acc;
    };
    // The slow case ramps for 6 / 20 = 0.3 s and truncation leaves only 1 to 5 between the ends,
    // each for 50 ms. That is why the test asks for 3 intermediate values here and not 10.
    for (const Case& c : {Case{-2147483648.0f, -300, 1500}, Case{2147483648.0f, 6, 20}}) {
        SCOPED_TRACE(::testing::Message() << "velocity " << c.velocity);
        setLocalTargetVelocity(0);
        const SetpointFeed f = profileFeed(CalcuThread::FeedSyncVelocity, c.farTarget, 0, 0, c.velocity, c.acc, c.acc);
        startSetpointFeed(f);
        const int32_t goal = static_cast<int32_t>(c.velocity);
        const auto seen = watch(kReadVel, [goal](int32_t v) { return v == goal; });
        EXPECT_EQ(seen.back(), goal);
        EXPECT_GE(intermediateCount(seen, 0, goal), 3u) << "the velocity jumped";
        for (int32_t v : seen) {
            EXPECT_LE(std::abs(v), std::abs(goal));
            EXPECT_TRUE(v == 0 || (v < 0) == (goal < 0)) << "wrong direction: " << v;
        }
        EXPECT_TRUE(CalcuThread::instance().isRunning());
        CalcuThread::instance().stopAndWait();
    }
}

TEST(VelocityFeed, ZeroVelocityBrakesAndHolds) {
    // The preset equals the feed's start velocity, so the first write is no jump. Braking from 300
    // at 1000 takes 0.3 s, about one unit each millisecond.
    setLocalTargetVelocity(300);
    // Moving at 300 when told to hold 0: brake along the ramp, then stay.
    startSetpointFeed(profileFeed(CalcuThread::FeedSyncVelocity, -2147483648.0f, 0, 300, 0, 1000, 1000));
    const auto seen = watch(kReadVel, [](int32_t v) { return v == 0; });
    EXPECT_EQ(seen.back(), 0);
    EXPECT_GE(intermediateCount(seen, 300, 0), 10u) << "the velocity jumped";
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i], seen[i - 1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(kReadVel(), 0);
    CalcuThread::instance().stopAndWait();
}

// The velocity holds whatever the position: a target position the old far
// target would have reached at once (or one near the 32-bit end) changes
// nothing, and the feed never ends by itself.
TEST(VelocityFeed, HoldsTheVelocityWhateverThePosition) {
    // With the second start the target of 100 lies far behind, yet +80 is still expected: the
    // target must not decide the sign.
    for (const double start : {0.0, 2147480000.0}) {
        SCOPED_TRACE(::testing::Message() << "start " << start);
        setLocalTargetVelocity(0);
        startSetpointFeed(profileFeed(CalcuThread::FeedSyncVelocity, 100, start, 0, 80, 400, 400));
        const auto seen = watch(kReadVel, [](int32_t v) { return v == 80; });
        ASSERT_EQ(seen.back(), 80);
        // Here false is the wanted result: wait() timed out after 300 ms because the worker was
        // still running.
        EXPECT_FALSE(CalcuThread::instance().wait(300)) << "the velocity feed ended by itself";
        EXPECT_EQ(kReadVel(), 80);
        CalcuThread::instance().stopAndWait();
    }
}

TEST(TorqueFeed, RampsDownAtTheSlopeMagnitude) {
    setLocalTargetTorque(0);
    SetpointFeed f;
    f.feedMode = CalcuThread::FeedSyncTorque;
    f.torqueStart = 100;
    f.torqueTarget = -200;
    f.torqueSlope = -600;  // the sign is ignored: 0.5 s
    startSetpointFeed(f);
    const auto seen = watchToEnd(kReadTorque);
    EXPECT_EQ(seen.back(), -200);
    std::set<int32_t> planned;
    // The ramp covers 300 units at 600 per second, 0.6 each millisecond: 94 after 10 ms, -200
    // after 500 ms.
    for (int ms = 0; ms <= 500; ++ms) planned.insert(truncToInt32(100.0 - ms * 600.0f / 1000.0));
    expectOnProfile(seen, planned, 0);
    EXPECT_GE(intermediateCount(seen, 0, -200), 10u);
    // Starts at 2 because the first change goes up, from the preset 0 to about 100, before the
    // ramp descends.
    for (size_t i = 2; i < seen.size(); ++i) EXPECT_GE(seen[i - 1], seen[i]) << "torque went up";
}

TEST(TorqueFeed, RampsUpAndStoresTheLow16Bits) {
    setLocalTargetTorque(0);
    SetpointFeed f;
    f.feedMode = CalcuThread::FeedSyncTorque;
    f.torqueStart = -50;
    f.torqueTarget = 250;
    f.torqueSlope = 1000;
    startSetpointFeed(f);
    const auto seen = watchToEnd(kReadTorque);
    EXPECT_EQ(seen.back(), 250);
    EXPECT_GE(intermediateCount(seen, 0, 250), 10u);
    // Start and target are equal, so there is no ramp and the limit alone decides the result.
    // Keeping just the low 16 bits of 70000 would read 4464. Reusing f is fine: watchToEnd() has
    // already waited for the first run.
    f.torqueStart = 70000;  // beyond 16 bits: limited, not wrapped
    f.torqueTarget = 70000;
    startSetpointFeed(f);
    ASSERT_TRUE(CalcuThread::instance().wait(20000));
    EXPECT_EQ(kReadTorque(), 32767);
}

// A ramp beyond the 16-bit range runs up to the limit and stays there; it
// never wraps to the other sign.
TEST(TorqueFeed, RampBeyondSixteenBitsIsLimited) {
    for (const double target : {40000.0, -40000.0}) {
        SCOPED_TRACE(::testing::Message() << "target " << target);
        setLocalTargetTorque(0);
        SetpointFeed f;
        f.feedMode = CalcuThread::FeedSyncTorque;
        // Starting close to the limit, the ramp passes 32767 after 767 / 20000 s, about 38 ms, and
        // spends the rest of its 0.4 s beyond it. Unlimited, 40000 would wrap to -25536.
        f.torqueStart = target > 0 ? 32000 : -32000;
        f.torqueTarget = target;
        f.torqueSlope = 20000;
        startSetpointFeed(f);
        const auto seen = watchToEnd(kReadTorque);
        const int32_t limit = target > 0 ? 32767 : -32768;
        EXPECT_EQ(seen.back(), limit);
        for (int32_t v : seen) {
            if (v == 0) continue;
            EXPECT_EQ(v > 0, target > 0) << "torque wrapped to " << v;
        }
    }
}

TEST(SetpointWorker, StoppingLeavesTheLastSampleAndNoFinalWrite) {
    setLocalTargetPos(0);
    // 100 s at 1000 units/s: far from over when stopped.
    startSetpointFeed(profileFeed(CalcuThread::FeedSyncPosition, 100000, 0, 0, 1000, 5000, 5000));
    // Past 200 the motion is cruising: it reaches 1000 units/s after 0.2 s and 100 units.
    const auto seen = watch(kReadPos, [](int32_t v) { return v > 200; });
    ASSERT_GT(seen.back(), 200);
    CalcuThread::instance().stopAndWait();
    EXPECT_FALSE(CalcuThread::instance().isRunning());
    EXPECT_FALSE(CalcuThread::instance().running);
    const int32_t left = kReadPos();
    // A final write would have left 100000 here, so a smaller value shows that the stop skipped
    // it.
    EXPECT_LT(left, 100000);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(kReadPos(), left) << "the worker kept writing after it was stopped";
}

TEST(SetpointWorker, StopRightAfterStartDoesNotHang) {
    // The velocity feed never ends by itself: a stop that missed a worker
    // still starting up would wait forever.
    for (int i = 0; i < 50; ++i) {
        startSetpointFeed(profileFeed(CalcuThread::FeedSyncVelocity, 2147483648.0f, 0, 0, 100, 100, 100));
        // Comes directly after the start, when the worker may not have entered its loop yet. Each
        // round also needs the previous worker to be gone before it starts the next.
        CalcuThread::instance().stopAndWait();
        ASSERT_FALSE(CalcuThread::instance().isRunning());
    }
}

TEST(SetpointWorker, SecondRunWhileRunningDoesNothing) {
    setLocalTargetPos(0);
    startSetpointFeed(profileFeed(CalcuThread::FeedSyncPosition, 100000, 0, 0, 1000, 5000, 5000));
    // Waiting for a first movement proves that the worker is inside its run. Otherwise the direct
    // call below could come first and carry out the 100 s motion on this thread.
    ASSERT_GT(watch(kReadPos, [](int32_t v) { return v > 0; }).back(), 0);
    // Run on this thread: it must return at once rather than run the motion.
    CalcuThread::instance().run();
    // The refused call must not clear the flag that belongs to the first run.
    EXPECT_TRUE(CalcuThread::instance().running);
    EXPECT_TRUE(CalcuThread::instance().isRunning());
    const int32_t a = kReadPos();
    ASSERT_GT(watch(kReadPos, [a](int32_t v) { return v > a; }).back(), a) << "the first motion stopped";
    CalcuThread::instance().stopAndWait();
}

TEST(SetpointWorker, ZeroLengthMotionWritesTheTarget) {
    setLocalTargetPos(-1);
    startSetpointFeed(profileFeed(CalcuThread::FeedSyncPosition, 123, 123, 0, 100, 50, 50));
    ASSERT_TRUE(CalcuThread::instance().wait(20000));
    EXPECT_EQ(kReadPos(), 123);
    EXPECT_FALSE(CalcuThread::instance().running);
}

TEST(SetpointWorker, UnknownFeedWritesNothingAndEnds) {
    // Four different presets, so a write to any of the objects shows up, even one that copies a
    // neighbour's value.
    setLocalTargetPos(4242);
    setLocalTargetVelocity(4243);
    setLocalTargetTorque(4244);
    setLocalInterpolationDataRecord(4245);
    startSetpointFeed(profileFeed(4, 10, 0, 0, 100, 50, 50));
    ASSERT_TRUE(CalcuThread::instance().wait(20000));
    EXPECT_FALSE(CalcuThread::instance().running);
    EXPECT_EQ(kReadPos(), 4242);
    EXPECT_EQ(kReadVel(), 4243);
    EXPECT_EQ(kReadTorque(), 4244);
    EXPECT_EQ(kReadIp(), 4245);
    // and the worker can be used again afterwards
    startSetpointFeed(profileFeed(CalcuThread::FeedSyncPosition, 10, 10, 0, 100, 50, 50));
    ASSERT_TRUE(CalcuThread::instance().wait(20000));
    EXPECT_EQ(kReadPos(), 10);
}

// Rates are magnitudes: a negative acceleration plans like a positive one.
TEST(SetpointWorker, NegativeRatesPlanLikeTheirMagnitudes) {
    setLocalTargetPos(-7);
    startSetpointFeed(profileFeed(CalcuThread::FeedSyncPosition, 400, 0, 0, -1000, -2000, -2000));
    const auto seen = watchToEnd(kReadPos);
    EXPECT_EQ(seen.back(), 400);
    // The expectation is planned from positive rates, since plannedValues() takes the magnitude of
    // maxVel only and passes the accelerations on as they are.
    std::set<int32_t> planned = plannedValues(profileFeed(CalcuThread::FeedSyncPosition, 400, 0, 0, 1000, 2000, 2000),
                                              false, 100000);
    planned.insert(400);
    expectOnProfile(seen, planned, -7);
    EXPECT_GE(intermediateCount(seen, -7, 400), 10u);
}

// Without acceleration, speed or slope nothing can move: the set-point stays
// where it was instead of jumping to the target.
TEST(SetpointWorker, DegenerateProfilesHoldInsteadOfJumping) {
    setLocalTargetPos(4242);
    // The start equals the preset, so holding and writing the start both leave 4242; only a move
    // towards 100000 fails.
    startSetpointFeed(profileFeed(CalcuThread::FeedSyncPosition, 100000, 4242, 0, 1000, 0, 0));
    ASSERT_TRUE(CalcuThread::instance().wait(20000));
    EXPECT_EQ(kReadPos(), 4242);

    setLocalTargetPos(4242);
    // With zero speed the test does not count on the feed ending by itself: it looks after 50 ms,
    // then stops the worker. The zero slope below is treated the same way.
    startSetpointFeed(profileFeed(CalcuThread::FeedSyncPosition, 100000, 4242, 0, 0, 1000, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(kReadPos(), 4242);
    CalcuThread::instance().stopAndWait();
    EXPECT_EQ(kReadPos(), 4242);

    setLocalTargetTorque(30);
    SetpointFeed f;
    f.feedMode = CalcuThread::FeedSyncTorque;
    f.torqueStart = 30;
    f.torqueTarget = 500;
    f.torqueSlope = 0;
    startSetpointFeed(f);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(kReadTorque(), 30);
    CalcuThread::instance().stopAndWait();
    EXPECT_EQ(kReadTorque(), 30);
}

TEST(SetpointWorker, MetaObjectInterface) {
    CalcuThread& w = CalcuThread::instance();
    EXPECT_EQ(&w, &CalcuThread::instance());
    EXPECT_STREQ(w.metaObject()->className(), "CalcuThread");
    // indexOfSignal() matches the normalized signature text and returns -1 if there is none, so a
    // renamed signal or a changed parameter type fails here.
    for (const char* sig : {"setLocalInterpolationDataRecordSignal(int)", "setLocalTargetPosSignal(int)",
                            "setLocalTargetVelocitySignal(int)"})
        EXPECT_GE(w.metaObject()->indexOfSignal(sig), 0) << sig;
    setLocalTargetPos(0);
    setLocalTargetVelocity(0);
    setLocalInterpolationDataRecord(5);
    // A direct connection runs the slot on this thread before invokeMethod() returns, so the reads
    // below need no event loop. The call returns false if no slot matches the name and argument.
    ASSERT_TRUE(QMetaObject::invokeMethod(&w, "setLocalTargetPosSlot", Qt::DirectConnection, Q_ARG(int, 77)));
    ASSERT_TRUE(QMetaObject::invokeMethod(&w, "setLocalTargetVelocitySlot", Qt::DirectConnection, Q_ARG(int, -9)));
    ASSERT_TRUE(
        QMetaObject::invokeMethod(&w, "setLocalInterpolationDataRecordSlot", Qt::DirectConnection, Q_ARG(int, 66)));
    EXPECT_EQ(kReadPos(), 77);
    EXPECT_EQ(kReadVel(), -9);
    EXPECT_EQ(kReadIp(), 5) << "the interpolation slot only logs";
}

}  // namespace
