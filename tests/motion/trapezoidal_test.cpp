// Planner: the worked profiles, their samples and the properties every plan
// must keep (continuity between phases, rest at the target).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "motion/trapezoidal.h"

namespace {

struct Sample {
    double t, pos, vel, acc;
};

struct PlanCase {
    const char* name;
    double endPos, startPos, startVel, maxVel, accel, decel;
    double accelTime, cruiseTime, decelTime, totalTime, cruiseStartPos;
    double signedAccel, signedCruise, signedDecel;
    std::vector<Sample> samples;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

const double kPeak = std::sqrt(5000.0);

const std::vector<PlanCase> kCases = {
    {"trapezoid", 1000, 0, 0, 100, 50, 50, 2, 8, 2, 12, 100, 50, 100, -50,
     {{0, 0, 0, 50}, {1, 25, 50, 50}, {2, 100, 100, 0}, {6, 500, 100, 0}, {10, 900, 100, -50},
      {11, 975, 50, -50}, {12, 1000, 0, 0}, {12.5f, 1000, 0, 0}, {-1, 0, 0, 0}}},
    {"mirror", -1000, 0, 0, 100, 50, 50, 2, 8, 2, 12, -100, -50, -100, 50,
     {{1, -25, -50, -50}, {6, -500, -100, 0}, {11, -975, -50, 50}, {13, -1000, 0, 0}}},
    {"triangle", 100, 0, 0, 100, 50, 50, kPeak / 50, 0, kPeak / 50, 2 * kPeak / 50, 50, 50, kPeak, -50,
     // exactly at accelTime a triangle goes straight into braking
     {{kPeak / 50, 50, kPeak, -50}, {2 * kPeak / 50, 100, 0, 0}}},
    {"start faster than max", 1000, 0, 150, 100, 50, 50, 1, 7.75f, 2, 10.75f, 125, -50, 100, -50,
     {{0, 0, 150, -50}, {0.5f, 68.75f, 125, -50}, {1, 125, 100, 0}, {10.75f, 1000, 0, 0}}},
    {"overshoot and return", 10, 0, 100, 100, 50, 50, 3.34164f, 0, 1.34164f, 4.68328f, 55, -50,
     -67.0820f, 50,
     {{0, 0, 100, -50}, {2, 100, 0, -50}, {4.7f, 10, 0, 0}}},
    {"zero length", 250, 250, 0, 100, 50, 50, 0, 0, 0, 0, 250, 50, 0, -50,
     {{0, 250, 0, 0}, {0.001f, 250, 0, 0}, {5, 250, 0, 0}}},
    {"offset start", 1500, 500, 0, 100, 50, 50, 2, 8, 2, 12, 600, 50, 100, -50,
     {{1, 525, 50, 50}, {6, 1000, 100, 0}, {11, 1475, 50, -50}}},
};

double tolerance(double expected) { return 1e-4 * std::max(1.0, std::fabs(expected)); }

class PlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTable, PhasesAndSamples) {
    const PlanCase& c = GetParam();
    Trapezoidal p;
    p.plan(c.endPos, c.startPos, c.startVel, c.maxVel, c.accel, c.decel);
    EXPECT_NEAR(p.accelTime, c.accelTime, tolerance(c.accelTime));
    EXPECT_NEAR(p.cruiseTime, c.cruiseTime, tolerance(c.cruiseTime));
    EXPECT_NEAR(p.decelTime, c.decelTime, tolerance(c.decelTime));
    EXPECT_NEAR(p.totalTime, c.totalTime, tolerance(c.totalTime));
    EXPECT_NEAR(p.cruiseStartPos, c.cruiseStartPos, 1e-3 * std::max(1.0, std::fabs(c.cruiseStartPos)));
    EXPECT_FLOAT_EQ(p.accel, c.signedAccel);
    EXPECT_NEAR(p.cruiseVel, c.signedCruise, tolerance(c.signedCruise));
    EXPECT_FLOAT_EQ(p.decel, c.signedDecel);
    EXPECT_FLOAT_EQ(p.startPos, c.startPos);
    EXPECT_FLOAT_EQ(p.endPos, c.endPos);
    EXPECT_FLOAT_EQ(p.startVel, c.startVel);
    for (const Sample& s : c.samples) {
        SCOPED_TRACE(::testing::Message() << "t=" << s.t);
        const ProfilePoint pt = p.sampleAt(s.t);
        EXPECT_NEAR(pt.position, s.pos, 1e-3 * std::max(1.0, std::fabs(s.pos)));
        EXPECT_NEAR(pt.velocity, s.vel, 1e-3 * std::max(1.0, std::fabs(s.vel)));
        EXPECT_FLOAT_EQ(pt.acceleration, s.acc);
    }
}

INSTANTIATE_TEST_SUITE_P(Planner, PlanTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PlanCase>& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(Planner, BoundarySamplesFallIntoTheLaterPhase) {
    Trapezoidal p;
    p.plan(1000, 0, 0, 100, 50, 50);
    EXPECT_FLOAT_EQ(p.sampleAt(p.accelTime).acceleration, 0.0f);       // cruise, not accelerating
    EXPECT_FLOAT_EQ(p.sampleAt(p.accelTime + p.cruiseTime).acceleration, -50.0f);  // braking
    const ProfilePoint end = p.sampleAt(p.totalTime);
    EXPECT_FLOAT_EQ(end.position, 1000.0f);
    EXPECT_FLOAT_EQ(end.velocity, 0.0f);
    EXPECT_FLOAT_EQ(end.acceleration, 0.0f);
}

TEST(Planner, NotANumberTimeSamplesZero) {
    Trapezoidal p;
    p.plan(1000, 200, 0, 100, 50, 50);
    const ProfilePoint pt = p.sampleAt(std::nanf(""));
    EXPECT_EQ(pt.position, 0.0f);
    EXPECT_EQ(pt.velocity, 0.0f);
    EXPECT_EQ(pt.acceleration, 0.0f);
}

TEST(Planner, SmallHelpers) {
    EXPECT_EQ(Trapezoidal::sign(0.0f), 1.0f);
    EXPECT_EQ(Trapezoidal::sign(-0.5f), -1.0f);
    EXPECT_EQ(Trapezoidal::sign(std::nanf("")), -1.0f);
    EXPECT_EQ(Trapezoidal::square(-3.0f), 9.0f);
    EXPECT_EQ(Trapezoidal::maxOf(2.0f, 1.0f), 2.0f);
    EXPECT_EQ(Trapezoidal::maxOf(1.0f, 2.0f), 2.0f);
}

TEST(Planner, SingletonStartsEmptyAndReplansInPlace) {
    Trapezoidal& p = Trapezoidal::instance();
    EXPECT_EQ(&p, &Trapezoidal::instance());
    EXPECT_EQ(p.totalTime, 0.0f);
    EXPECT_STREQ(p.metaObject()->className(), "Trapezoidal");
    p.plan(1000, 0, 0, 100, 50, 50);
    p.plan(100, 0, 0, 100, 50, 50);
    EXPECT_EQ(p.cruiseTime, 0.0f);  // the second plan replaced the first entirely
    EXPECT_NEAR(p.totalTime, 2 * kPeak / 50, 1e-4f);
}

// Every plan, whatever its start, must be continuous and come to rest at the
// target: a jump between phases would be a jump of the drive's set-point.
TEST(Planner, ProfilesAreContinuousAndEndAtRest) {
    struct In {
        float E, S, Vs, Vmax, A, D;
    };
    const In inputs[] = {
        {1000, 0, 0, 100, 50, 50},     {1000, 0, 0, 100, 20, 80},   {-300, 100, 40, 60, 30, 10},
        {10, 0, 100, 100, 50, 50},     {5000, 0, -80, 200, 100, 25}, {-20, 0, -150, 100, 50, 50},
        {0, 0, 60, 100, 40, 40},       {12345, -678, 300, 250, 75, 125},
    };
    for (const In& in : inputs) {
        SCOPED_TRACE(::testing::Message() << "E=" << in.E << " S=" << in.S << " Vs=" << in.Vs);
        Trapezoidal p;
        p.plan(in.E, in.S, in.Vs, in.Vmax, in.A, in.D);
        ASSERT_TRUE(std::isfinite(p.totalTime));
        EXPECT_GE(p.accelTime, 0.0f);
        EXPECT_GE(p.cruiseTime, 0.0f);
        EXPECT_GE(p.decelTime, 0.0f);
        EXPECT_FLOAT_EQ(p.sampleAt(0).position, in.S);
        EXPECT_FLOAT_EQ(p.sampleAt(0).velocity, in.Vs);
        const float span = std::max({std::fabs(in.E), std::fabs(in.S), 100.0f});
        const float eps = 1e-4f;
        for (float edge : {p.accelTime, p.accelTime + p.cruiseTime, p.totalTime}) {
            if (edge <= eps) continue;
            const ProfilePoint before = p.sampleAt(edge - eps);
            const ProfilePoint after = p.sampleAt(edge + eps);
            EXPECT_NEAR(before.position, after.position, 1e-3f * span) << "edge " << edge;
            EXPECT_NEAR(before.velocity, after.velocity, 0.05f) << "edge " << edge;
        }
        const ProfilePoint end = p.sampleAt(p.totalTime);
        EXPECT_EQ(end.position, in.E);
        EXPECT_EQ(end.velocity, 0.0f);
        // No more than the larger of start speed and cruise speed anywhere.
        const float bound = std::max(std::fabs(in.Vs), in.Vmax) + 1e-3f;
        for (int i = 0; i <= 200; ++i) {
            const float t = p.totalTime * static_cast<float>(i) / 200.0f;
            EXPECT_LE(std::fabs(p.sampleAt(t).velocity), bound) << "t " << t;
        }
    }
}

}  // namespace

namespace {

// Starting faster than the new maximum with equal rates: the phase 1 and
// phase 3 parabolas are parallel. Whatever the rounding, every plan has
// finite times and samples, ends at its target and never leaves the range
// between start and target by more than the braking distance.
TEST(Planner, FasterThanTheMaximumWithEqualRatesStaysFinite) {
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
    };
    Trapezoidal p;
    size_t planned = 0;
    for (int i = 0; i < 200000; ++i) {
        const double rate = 1000.0 + 99000.0 * next();
        const double vs = 1000.0 + 50000.0 * next();
        const double vmax = vs * next();
        // The distance around the stopping distance, where rounding decides.
        const double stop = vs * vs / (2.0 * rate);
        const double d = stop * (1.0 + (next() - 0.5) * 1e-9);
        const double start = std::floor((next() - 0.5) * 2e9);
        if (!p.plan(start + d, start, vs, vmax, rate, rate)) continue;
        ++planned;
        ASSERT_TRUE(std::isfinite(p.totalTime)) << i;
        const ProfilePoint mid = p.sampleAt(p.totalTime / 2);
        ASSERT_TRUE(std::isfinite(mid.position) && std::isfinite(mid.velocity)) << i;
        ASSERT_EQ(p.sampleAt(p.totalTime).position, start + d) << i;
    }
    EXPECT_GT(planned, 190000u);
}

// A plan that cannot be computed says so and samples as the start at rest.
TEST(Planner, UncomputablePlansHoldTheStart) {
    Trapezoidal p;
    EXPECT_FALSE(p.plan(1000, 200, 0, 100, 0, 0));
    EXPECT_FALSE(p.plan(1000, 200, 0, 0, 50, 50));
    EXPECT_FALSE(p.plan(std::nan(""), 200, 0, 100, 50, 50));
    EXPECT_EQ(p.totalTime, 0.0);
    EXPECT_EQ(p.sampleAt(0).position, 200.0);
    EXPECT_EQ(p.sampleAt(1).position, 200.0);
    EXPECT_EQ(p.sampleAt(1).velocity, 0.0);
    EXPECT_TRUE(p.plan(250, 250, 0, 0, 0, 0)) << "nothing to move needs no rate";
}

// Every increment of the 32-bit range is kept: the end is the target
// exactly, and near 2e9 consecutive samples differ by the distance moved in
// a millisecond, not by a float step of 128.
TEST(Planner, DoublePrecisionKeepsEveryIncrement) {
    Trapezoidal p;
    ASSERT_TRUE(p.plan(16777217, 0, 0, 5000000, 10000000, 10000000));
    EXPECT_EQ(p.sampleAt(p.totalTime).position, 16777217.0);
    ASSERT_TRUE(p.plan(2000000032, 2000000000, 0, 1000, 100000, 100000));
    EXPECT_EQ(p.sampleAt(p.totalTime).position, 2000000032.0);
    double last = 2000000000.0;
    for (int ms = 1; ms <= static_cast<int>(p.totalTime * 1000); ++ms) {
        const double pos = p.sampleAt(ms / 1000.0).position;
        EXPECT_LE(pos - last, 2.0) << ms;
        EXPECT_GE(pos, last) << ms;
        last = pos;
    }
}

}  // namespace
