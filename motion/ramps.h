#pragma once
// The velocity and torque ramps the set-point feeds sample (the position
// feeds sample the trapezoidal planner).
#include <cmath>
#include <cstdint>

int16_t clampTorque(double value);

// Velocity ramp from v0 to vt: at the acceleration away from zero, at the
// deceleration toward it (through zero: first down to 0, then up), then vt
// held for good.
struct VelocityRamp {
    double v0 = 0, rate1 = 0, t1 = 0;  // phase 1: v0 + rate1 * t
    double v1 = 0, rate2 = 0, t2 = 0;  // phase 2: v1 + rate2 * (t - t1)
    double vt = 0;
    bool ok = false;

    VelocityRamp() = default;
    VelocityRamp(double from, double to, double acc, double dec) : v0(from), vt(to) {
        acc = std::fabs(acc);
        dec = std::fabs(dec);
        auto segment = [](double a, double b, double magnitude, double& rate, double& time) {
            if (a == b) {
                rate = 0;
                time = 0;
                return true;
            }
            rate = b > a ? magnitude : -magnitude;
            time = (b - a) / rate;
            return std::isfinite(time) && time >= 0;
        };
        bool good;
        if ((v0 > 0 && vt < 0) || (v0 < 0 && vt > 0)) {
            v1 = 0;
            good = segment(v0, 0, dec, rate1, t1) && segment(0, vt, acc, rate2, t2);
        } else {
            v1 = vt;
            good = segment(v0, vt, std::fabs(vt) >= std::fabs(v0) ? acc : dec, rate1, t1);
            t2 = 0;
        }
        ok = good && std::isfinite(v0) && std::isfinite(vt);
    }

    double at(double t) const {
        if (t < t1) return t * rate1 + v0;
        if (t < t1 + t2) return (t - t1) * rate2 + v1;
        return vt;
    }
};

struct TorqueRamp {
    TorqueRamp() : start(0), target(0), rate(0), seconds(0), ok(false) {}
    double start, target, rate, seconds;
    bool ok;
    TorqueRamp(double from, double to, double slope)
        : start(clampTorque(from)), target(clampTorque(to)), rate(std::fabs(slope)) {
        seconds = start == target ? 0.0 : std::fabs((target - start) / rate);
        ok = std::isfinite(seconds);
    }
    double at(int64_t ms) const {
        const double step = static_cast<double>(ms) * rate / 1000.0;
        const double v = target > start ? start + step : start - step;
        return target > start ? std::fmin(v, target) : std::fmax(v, target);
    }
};

