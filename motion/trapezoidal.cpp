#include "motion/trapezoidal.h"

#include <cmath>

Trapezoidal::Trapezoidal(QObject* parent) : QObject(parent) {}

Trapezoidal& Trapezoidal::instance() {
    static Trapezoidal planner;
    return planner;
}

void Trapezoidal::plan(float E, float S, float Vs, float Vmax, float A, float D) {
    const float d = E - S;
    // Distance needed to stop from Vs, signed like Vs.
    const float b = sign(Vs) * (square(Vs) / (2.0f * D));
    // Moving toward or past the target without room to stop sends us the
    // other way; NaN counts as negative.
    const float s = sign(d - b);

    float cv = s * Vmax;
    const float dec = -s * D;
    // Starting faster than the cruise speed: phase 1 brakes.
    const float acc = (s * Vs > Vmax) ? -s * A : s * A;

    float t1 = (cv - Vs) / acc;
    float t2 = 0.0f;
    float t3 = -cv / dec;
    const float d1 = (Vs + cv) * (t1 * 0.5f);
    const float d3 = (t3 * 0.5f) * cv;

    if (s * (d1 + d3) <= s * d) {
        t2 = (d - (d1 + d3)) / cv;
    } else {
        // Triangle: the peak where the phase 1 and phase 3 parabolas meet.
        const float v2 = (d * (2.0f * acc) * dec + square(Vs) * dec) / (dec - acc);
        float vp = v2 >= 0.0f ? std::sqrt(v2) : 0.0f;
        vp = s * vp;
        cv = vp;
        t1 = maxOf(0.0f, (vp - Vs) / acc);
        t3 = maxOf(0.0f, -vp / dec);
    }

    startPos = S;
    endPos = E;
    startVel = Vs;
    accel = acc;
    cruiseVel = cv;
    decel = dec;
    accelTime = t1;
    cruiseTime = t2;
    decelTime = t3;
    totalTime = t1 + t2 + t3;
    cruiseStartPos = (Vs * t1 + S) + (0.5f * acc) * square(t1);
}

ProfilePoint Trapezoidal::sampleAt(float t) const {
    ProfilePoint p{0.0f, 0.0f, 0.0f};
    if (t < 0.0f) {
        p.position = startPos;
        p.velocity = startVel;
    } else if (t < accelTime) {
        p.position = startVel * t + startPos + 0.5f * accel * square(t);
        p.velocity = t * accel + startVel;
        p.acceleration = accel;
    } else if (t < accelTime + cruiseTime) {
        p.position = (t - accelTime) * cruiseVel + cruiseStartPos;
        p.velocity = cruiseVel;
    } else if (t < totalTime) {
        // Phase 3 runs backwards from the target so the motion ends exactly
        // there, whatever rounding phases 1 and 2 collected.
        const float tau = t - totalTime;
        p.position = 0.5f * decel * square(tau) + endPos;
        p.velocity = tau * decel;
        p.acceleration = decel;
    } else if (t >= totalTime) {
        p.position = endPos;
    }
    return p;
}
