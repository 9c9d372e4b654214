#include "motion/trapezoidal.h"

#include <cmath>

Trapezoidal::Trapezoidal(QObject* parent) : QObject(parent) {}

Trapezoidal& Trapezoidal::instance() {
    static Trapezoidal planner;
    return planner;
}

namespace {

bool isFinite(double x) { return std::isfinite(x); }

}  // namespace

bool Trapezoidal::plan(double E, double S, double Vs, double Vmax, double A, double D) {
    const double d = E - S;
    // Distance needed to stop from Vs, signed like Vs.
    const double b = sign(Vs) * (square(Vs) / (2.0 * D));
    // Moving toward or past the target without room to stop sends us the
    // other way; NaN counts as negative.
    const double s = sign(d - b);

    double cv = s * Vmax;
    const double dec = -s * D;
    // Starting faster than the cruise speed: phase 1 brakes.
    const bool braking = s * Vs > Vmax;
    const double acc = braking ? -s * A : s * A;

    double t1 = (cv - Vs) / acc;
    double t2 = 0.0;
    double t3 = -cv / dec;
    const double d1 = (Vs + cv) * (t1 * 0.5);
    const double d3 = (t3 * 0.5) * cv;

    if (s * (d1 + d3) <= s * d) {
        t2 = (d - (d1 + d3)) / cv;
    } else if (braking && A == D) {
        // Both phases brake at the same rate: the parabolas never meet, and
        // the distance is (up to rounding) exactly the stopping distance.
        // Brake straight down to rest.
        cv = Vs;
        t1 = 0.0;
        t3 = -cv / dec;
    } else {
        // Triangle: the peak where the phase 1 and phase 3 parabolas meet.
        const double v2 = (d * (2.0 * acc) * dec + square(Vs) * dec) / (dec - acc);
        double vp = v2 >= 0.0 ? std::sqrt(v2) : 0.0;
        vp = s * vp;
        cv = vp;
        t1 = maxOf(0.0, (vp - Vs) / acc);
        t3 = maxOf(0.0, -vp / dec);
    }
    // A zero-length motion from rest needs no rate at all.
    if (d == 0.0 && Vs == 0.0 && isFinite(E) && isFinite(S)) t1 = t2 = t3 = 0.0, cv = 0.0;

    const double total = t1 + t2 + t3;
    const double anchor = (Vs * t1 + S) + (0.5 * acc) * square(t1);
    const bool ok = isFinite(total) && total >= 0.0 && t1 >= 0.0 && t2 >= 0.0 && t3 >= 0.0 && isFinite(anchor) &&
                    isFinite(cv) && (t1 == 0.0 || isFinite(acc)) && (t3 == 0.0 || isFinite(dec)) && isFinite(E) && isFinite(S) &&
                    isFinite(Vs);

    startPos = S;
    endPos = E;
    startVel = Vs;
    if (!ok) {
        // Hold the start: no motion rather than a profile of infinities.
        endPos = S;
        startVel = 0.0;
        accel = cruiseVel = decel = 0.0;
        accelTime = cruiseTime = decelTime = totalTime = 0.0;
        cruiseStartPos = S;
        return false;
    }
    accel = acc;
    cruiseVel = cv;
    decel = dec;
    accelTime = t1;
    cruiseTime = t2;
    decelTime = t3;
    totalTime = total;
    cruiseStartPos = anchor;
    return true;
}

ProfilePoint Trapezoidal::sampleAt(double t) const {
    ProfilePoint p{0.0, 0.0, 0.0};
    if (t < 0.0) {
        p.position = startPos;
        p.velocity = startVel;
    } else if (t < accelTime) {
        p.position = startVel * t + startPos + 0.5 * accel * square(t);
        p.velocity = t * accel + startVel;
        p.acceleration = accel;
    } else if (t < accelTime + cruiseTime) {
        p.position = (t - accelTime) * cruiseVel + cruiseStartPos;
        p.velocity = cruiseVel;
    } else if (t < totalTime) {
        // Phase 3 runs backwards from the target so the motion ends exactly
        // there, whatever rounding phases 1 and 2 collected.
        const double tau = t - totalTime;
        p.position = 0.5 * decel * square(tau) + endPos;
        p.velocity = tau * decel;
        p.acceleration = decel;
    } else if (t >= totalTime) {
        p.position = endPos;
    }
    return p;
}
