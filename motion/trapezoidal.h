#pragma once
// Single-axis point-to-point trapezoidal profile in single precision: change
// from the start velocity to the cruise velocity, cruise, brake to rest at the
// target. Too short a distance gives a triangle with a lower peak.
#include <QObject>

struct ProfilePoint {
    float position;
    float velocity;
    float acceleration;
};

class Trapezoidal : public QObject {
    Q_OBJECT
public:
    explicit Trapezoidal(QObject* parent = nullptr);

    // The one planner of the process.
    static Trapezoidal& instance();

    // maxVel, accel and decel are magnitudes; the direction is derived.
    void plan(float endPos, float startPos, float startVel, float maxVel, float accel, float decel);
    // t in seconds since the start of the motion.
    ProfilePoint sampleAt(float t) const;

    static float sign(float x) { return x >= 0.0f ? 1.0f : -1.0f; }
    static float square(float x) { return x * x; }
    static float maxOf(float a, float b) { return b <= a ? a : b; }

    // The planned profile; written only by plan().
    float startPos = 0.0f;
    float endPos = 0.0f;
    float startVel = 0.0f;
    float accel = 0.0f;      // signed, phase 1
    float cruiseVel = 0.0f;  // signed; the peak of a triangle
    float decel = 0.0f;      // signed, opposite to the direction of motion
    float accelTime = 0.0f;
    float cruiseTime = 0.0f;
    float decelTime = 0.0f;
    float totalTime = 0.0f;
    float cruiseStartPos = 0.0f;  // position at the end of phase 1
};
