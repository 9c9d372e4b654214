#pragma once
// The drive's CiA 402 device: the power state machine, the modes of
// operation and a motor with a viscous load, stepped once per millisecond.
// It owns its state; the dictionary, the drive's time and its SYNC clock
// are the drive's, frames and the record go through the drive's context.
#include <cstdint>
#include <deque>
#include <utility>
#include "sim/dictionary.h"
#include "sim/drive.h"
#include "sim/drive_service.h"

namespace sim {

// Motor, load and profile generator. Units: increments, increments/s,
// per mille of rated torque.
struct Motion {
    double pos = 0, vel = 0, torque = 0;
    double demandPos = 0, demandVel = 0, demandTorque = 0;
    int8_t mode = 0;            // active mode (0x6061)
    // Profile position.
    bool ppActive = false;
    double ppTarget = 0;
    bool ppBuffered = false;
    double ppNext = 0;
    bool setPointAck = false;
    double ppVelocity = 0;      // profile velocity when the set-point in progress was taken
    // Interpolated / cyclic position: the last set-point.
    double segTarget = 0;
    bool haveSetPoint = false;
    bool cycling = false;       // following cyclic set-points
    // The demand's way: (time in µs, position), the first one passed.
    std::deque<std::pair<double, double>> cyclic;
    double slope = 0;           // of the bridge: between the last two set-points, increments/µs
    double lastCyclic = 0;      // the last set-point
    bool bridged = false;       // the last set-point came after the bridge had passed it
    double clockUs = 0;         // the drive's clock: when the last set-point came, smoothed
    double intervalUs = 0;      // and the interval between set-points it has measured
    bool holding = false;       // back on the last set-point after a gap
    int32_t ipData = 0;         // 0x60C1 sub 1 as taken last
    // Window timers (ms).
    unsigned inPositionMs = 0, atVelocityMs = 0, belowThresholdMs = 0, followingErrorMs = 0;
    bool limitActive = false;
    bool followingError = false;
    // Ramps of quick stop, fault reaction.
    bool stopping = false;
    double stopDecel = 0;
    // Slow-down ramp of Shutdown or Disable operation (option code 1): the
    // power stage stays on until the motor stands, then the state follows.
    bool slowingDown = false;
    PowerState afterSlowDown = PowerState::SwitchedOn;
    double slowDecel = 0;
    // Homing mode.
    enum class Homing : uint8_t { Idle, Running, Interrupted, Attained, Failed } homing = Homing::Idle;
};

class Cia402Device {
public:
    Cia402Device(od::Dictionary& dict, const Options& opts, const uint64_t& nowUs, const SyncClock& sync, DriveContext& ctx)
        : dict(dict), opts(opts), nowUs(nowUs), sync(sync), ctx(ctx) {}

    PowerState powerState() const { return power; }
    const MotionStats& motionStats() const { return stats; }
    void clearMotionStats() { stats = MotionStats{}; }

    // Power-on: motor held where it is, Switch on disabled after the self-test.
    void powerUp();
    // The dictionary is back at its power-on values: the mode from it,
    // the controlword forgotten, the power stage off.
    void resetApplication();
    // Power gone: the motor stops where it is.
    void stopMotor() { m.vel = 0; }

    // Effects of writes (cia402_power.cpp, cia402_motor.cpp).
    void onControlword();
    void onModeWrite();
    void onSetPoint(uint16_t index, uint8_t sub);
    void onSync();  // interpolation data taken on SYNC

    // One 1 ms model step at stepUs, and the values it publishes.
    void step(uint64_t stepUs);
    void publish();
    // Nothing for a step to move (the drive may sleep through steps).
    bool motorAtRest() const;

    // Device fault: EMCY, error register, 0x1003, 0x603F, fault reaction.
    void enterFault(uint16_t code);
    // The master lost: abort connection option code 0x6007 (2, 3).
    void lostConnection();

private:
    void setPower(PowerState s);
    void resetMotion();
    void holdMotor();  // a bumpless start: the demand where the motor is
    bool applyTransition(uint16_t cw);
    void onSetPointEdges(uint16_t cw, uint16_t prev);
    void takeCyclicSetPoint(double target);
    void interpolateCyclic(uint64_t atUs);
    bool cyclicAhead(uint64_t atUs) const;
    void stepHoming();
    void watchLimits();
    bool powerStageDrives() const;  // the motor under torque control
    void watchMotion(double vel0, double vel1, double pos0, double demandPos0, bool drivingBefore);

    od::Dictionary& dict;
    const Options& opts;
    const uint64_t& nowUs;
    const SyncClock& sync;
    DriveContext& ctx;

    PowerState power = PowerState::NotReadyToSwitchOn;
    uint16_t lastControlword = 0;
    Motion m;
    MotionStats stats;
    bool positionRedefined = false;  // homing set the position in this step: no motion
    double lastDemandSpeed = 0;      // position demand's speed in the step before
    uint64_t demandUs = 0;           // time of the step that made the position demand
    uint64_t stepUs = 0;             // time of the step being taken
};

}  // namespace sim
