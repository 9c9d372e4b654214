#pragma once
// Single-axis point-to-point trapezoidal profile in double precision (a
// 32-bit position keeps every increment): change
// from the start velocity to the cruise velocity, cruise, brake to rest at the
// target. Too short a distance gives a triangle with a lower peak.
#include <QObject>

struct ProfilePoint {
    double position;
    double velocity;
    double acceleration;
};

class Trapezoidal : public QObject {
    Q_OBJECT
public:
    explicit Trapezoidal(QObject* parent = nullptr);

    // The one planner of the process.
    static Trapezoidal& instance();

    // maxVel, accel and decel are magnitudes; the direction is derived.
    // Returns false when the profile cannot be computed (a zero rate or
    // speed that would have to move, or inputs that are not finite): every
    // time is then 0 and every sample is the start at rest, so a caller
    // that samples anyway holds where it is.
    bool plan(double endPos, double startPos, double startVel, double maxVel, double accel, double decel);
    // t in seconds since the start of the motion.
    ProfilePoint sampleAt(double t) const;

    static double sign(double x) { return x >= 0.0 ? 1.0 : -1.0; }
    static double square(double x) { return x * x; }
    static double maxOf(double a, double b) { return b <= a ? a : b; }

    // The planned profile; written only by plan().
    double startPos = 0.0;
    double endPos = 0.0;
    double startVel = 0.0;
    double accel = 0.0;      // signed, phase 1
    double cruiseVel = 0.0;  // signed; the peak of a triangle
    double decel = 0.0;      // signed, opposite to the direction of motion
    double accelTime = 0.0;
    double cruiseTime = 0.0;
    double decelTime = 0.0;
    double totalTime = 0.0;
    double cruiseStartPos = 0.0;  // position at the end of phase 1
};
