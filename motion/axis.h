#pragma once
// One record per drive (node 1..127) the motion layer works with: what the
// drive's transmit PDOs last brought, its set-point feed, and the supervisor
// thread that watches every feed and guards every drive set up.
//
// A feed belongs to one node and sends that node's set-point itself, in the
// layout of the drive's receive PDO 1 (0x200 + node), so that several axes
// move at once, each with its own set-points on the same SYNC. A synchronous
// feed sends set-point k right after the k-th SYNC since it started (the
// drive applies it at the next SYNC): the profile advances by SYNCs, not by
// the wall clock. An event-driven feed (interpolated position) sends one
// every period of its own clock.
//
// Feeds are guarded by the node core's lock (the SYNC step runs under it);
// the per-node command mutex serialises the commands of one node, and is
// always taken before that lock.
#include <cstdint>
#include <mutex>

#include "korbex/ext_motion.h"

// Below this speed (increments per second) a drive counts as standing.
constexpr int32_t kStandstillVelocity = 20;
// A finished position feed is done once the drive stands within this many
// increments of the target.
constexpr int32_t kTargetWindow = 10;
// Life guarding the motion layer sets up on each drive it configures: a
// guard request every kGuardTimeMs; the drive reacts (0x6007) after
// kGuardTimeMs * kLifeTimeFactor without one.
constexpr uint16_t kGuardTimeMs = 100;
constexpr uint8_t kLifeTimeFactor = 3;

struct ActualValues {
    int32_t position = 0;
    int32_t velocity = 0;
    int16_t torque = 0;
    uint16_t statusword = 0;
    bool motion = false;  // position and velocity came by PDO
    bool torqueKnown = false;  // torque came by PDO
    bool status = false;  // statusword came by PDO
    uint32_t statusFrames = 0;
};

// What the drive's transmit PDOs 1 (position, velocity) and 2 (torque,
// statusword) last brought; only for drives the layer set up.
ActualValues actualValuesOf(uint8_t node);
// From now on PDOs of node are taken as the layer set them up (or no more).
void trackActualValues(uint8_t node, bool on);

// Commands for one node run one at a time.
std::mutex& axisMutex(uint8_t node);

// The node core's receive tap and SYNC step; idempotent.
void installMotionHooks();

struct FeedRequest {
    uint8_t node = 0;
    int32_t feedMode = 0;  // CalcuThread::FeedMode
    bool syncDriven = true;
    int32_t periodMs = 1;
    double targetPos = 0, startPos = 0, startVel = 0, maxVel = 0, acc = 0, dec = 0;
    double torqueStart = 0, torqueTarget = 0, torqueSlope = 0;
    // A running feed of the same mode goes on from the set-point and
    // velocity it sent last (the start values above are then ignored).
    bool continueFeed = false;
};

// Plans the request and puts it in place of the node's feed at once (a
// running feed goes on from the next SYNC with the new profile); false,
// changing nothing, when it cannot be planned.
bool startFeed(const FeedRequest& request);
// Whether a feed sends for node, and in which feed mode.
bool feedRunning(uint8_t node, int32_t* feedMode = nullptr);
// The set-point and velocity the node's feed sent last; false without a feed.
bool feedPosition(uint8_t node, double& setpoint, double& velocity);
// The node's feed brakes to rest on its own deceleration (a position or
// velocity feed) or ramps its torque to 0; false without a feed.
bool brakeFeed(uint8_t node);
// Waits until the node's feed has finished its profile and the drive
// stands, at most timeoutMs; true when it did.
bool waitFeedAtRest(uint8_t node, int32_t timeoutMs);
// Time the node's feed needs to brake from where it is, ms (0 without one).
int32_t feedBrakingMs(uint8_t node);
// No more set-points for node.
void endFeed(uint8_t node);
// Whether a synchronous feed of another node than node runs, and its period.
bool otherSyncFeed(uint8_t node, int32_t* periodMs);

// A profile move the supervisor watches: done once a statusword that came
// after this call shows target reached with the drive at rest.
void watchProfileMove(uint8_t node);
void stopWatchingProfileMove(uint8_t node);

// The supervisor runs while any drive is guarded or any feed runs.
void guardDrive(uint8_t node, bool on);
// Stops every feed and watch, ends guarding and the supervisor.
void stopAllAxes();
