/*
 * Feeds drives with cyclic set-points and watches how they follow. A feed holds a planned profile
 * and a period counter; a SYNC, or the supervisor thread for a feed on its own clock, advances it
 * by one period and sends the new set-point. Received PDOs are tapped into atomic actual values,
 * which the supervisor compares with the feed to report its end or to give it up. Feeds and
 * profile watches share the node core's lock, the thread object has its own mutex. The supervisor
 * starts on demand and ends once no feed, watch or guarded node is left.
 */
#include "motion/axis.h"

#include <QDebug>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>
#include <vector>

#include "canopen/nmt.h"
#include "cia402/cia402.h"
#include "canopen/node.h"
#include "canopen/pdo.h"
#include "canopen/sync.h"
#include "frame/log.h"
#include "frame/port.h"
#include "korbex/local.h"
#include "korbex/remote.h"
#include "master/test_master.h"
#include "motion/calcu_thread.h"
#include "motion/motion_state.h"
#include "motion/ramps.h"
#include "motion/trapezoidal.h"

namespace {

using Clock = std::chrono::steady_clock;

// Without SYNC for this many periods a synchronous feed gives up.
constexpr int64_t kSyncPeriodsWithout = 10;
// An interpolated position feed that has had SYNCs goes on by its own clock
// after this many periods without one.
constexpr int64_t kOwnClockAfterSyncPeriods = 5;
// An interpolated position feed whose drive has not moved once its
// set-point is this far away, for this long, is not taken by the drive.
constexpr double kNotFollowingDistance = 200.0;
constexpr int64_t kNotFollowingMs = 100;

using cia402::kCwQuickStop;

// --- actual values -------------------------------------------------------

struct Actuals {
    // While false, pdoTap drops the node's frames.
    std::atomic<bool> tracked{false};
    std::atomic<int32_t> position{0};
    std::atomic<int32_t> velocity{0};
    std::atomic<int32_t> torque{0};
    std::atomic<uint32_t> statusword{0};
    std::atomic<bool> motion{false};
    std::atomic<bool> status{false};
    std::atomic<bool> torqueKnown{false};
    // Lets a feed or watch tell a statusword received since its start from an older one that is
    // still stored.
    std::atomic<uint32_t> statusFrames{0};
    std::atomic<int64_t> motionAtMs{0};  // when position and velocity came last
};
Actuals actuals[128];
// A drive that sends its PDO every 10 ms and has sent none for this long
// (Pre-operational, gone, or its adapter) is not known from its PDO.
constexpr int64_t kActualValuesFreshMs = 100;

// The bytes are widened to unsigned before the shift, so a high top byte does not run into the
// sign bit of an int. 18 FC FF FF gives -1000.
int32_t le32(const uint8_t* d) {
    return static_cast<int32_t>(static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 |
                                static_cast<uint32_t>(d[2]) << 16 | static_cast<uint32_t>(d[3]) << 24);
}
uint16_t le16(const uint8_t* d) { return static_cast<uint16_t>(d[0] | d[1] << 8); }

void pdoTap(const CanFrame* f) {
    if (f->rtr) return;
    // The upper four bits of the 11-bit COB-ID select the PDO, the lower seven the node: 0x285
    // splits into 0x280 and node 5.
    const uint16_t base = f->cobId & 0x780;
    const uint8_t node = static_cast<uint8_t>(f->cobId & 0x7F);
    if (node == 0 || !actuals[node].tracked.load(std::memory_order_relaxed)) return;
    Actuals& a = actuals[node];
    if (base == 0x180 && f->len >= 8) {
        // Values and time are stored before the flag, so a reader that sees motion set does not
        // find values from before the first frame.
        a.position = le32(f->data);
        a.velocity = le32(f->data + 4);
        a.motionAtMs = steadyMs();
        a.motion = true;
    } else if (base == 0x280 && f->len >= 2) {
        // The cast to int16_t keeps the sign: 0xFF9C becomes -100, not 65436.
        a.torque = static_cast<int16_t>(le16(f->data));
        a.torqueKnown = true;
        // The statusword is optional in this frame; with only two bytes the torque is taken alone.
        if (f->len >= 4) {
            a.statusword = le16(f->data + 2);
            a.status = true;
            a.statusFrames.fetch_add(1);
        }
    }
}

// --- feeds ---------------------------------------------------------------

struct Feed {
    bool active = false;
    int32_t feedMode = 0;
    bool syncDriven = true;
    int32_t periodMs = 1;
    Trapezoidal plan;
    VelocityRamp velocityRamp;
    TorqueRamp torqueRamp;
    double target = 0;       // end of the position profile
    double maxVel = 0, acc = 0, dec = 0;
    uint64_t k = 0;          // periods since the profile started
    double setpoint = 0;     // sent last
    double velocity = 0;     // of the profile at the last set-point
    bool complete = false;   // the profile is over
    bool braking = false;    // a brake profile replaced the motion
    bool reported = false;   // the end has been reported as the motion state
    Clock::time_point lastTick;   // last SYNC (or own period) that advanced it
    Clock::time_point nextDue;    // event-driven: when the next set-point is due
    // Set by send() and acted on at the supervisor's next look, since send() also runs inside the
    // SYNC hook.
    bool sendFailed = false;
    double startActual = 0;       // where the drive stood when the motion began
    bool driveMoved = false;
    bool watchFollowing = false;  // interpolated position: check the drive takes the data
    Clock::time_point awaySince;  // since when the set-point is far from where the drive stood
    uint32_t statusFramesAtStart = 0;  // statuswords before the feed are not its own
};

// A field added to Trapezoidal that sampling needs has to be added here too, otherwise a feed
// would keep the value of its previous motion.
void copyProfile(Trapezoidal& p, const Trapezoidal& q) {
    p.startPos = q.startPos, p.endPos = q.endPos, p.startVel = q.startVel, p.accel = q.accel;
    p.cruiseVel = q.cruiseVel, p.decel = q.decel, p.accelTime = q.accelTime, p.cruiseTime = q.cruiseTime;
    p.decelTime = q.decelTime, p.totalTime = q.totalTime, p.cruiseStartPos = q.cruiseStartPos;
}
// Guarded by the node core's lock.
Feed feeds[128];

// Watch on a move without a feed: the supervisor ends it when a new statusword shows a fault or
// the target reached.
struct ProfileWatch {
    bool on = false;
    uint32_t statusFramesAtStart = 0;
};
ProfileWatch watches[128];  // guarded by the node core's lock

// Atomic because guardDrive changes it without the node core's lock.
std::atomic<bool> guarded[128];
std::mutex commandMutexes[128];

double profileDuration(const Feed& f) {
    switch (f.feedMode) {
    case CalcuThread::FeedInterpolatedPosition:
    case CalcuThread::FeedSyncPosition: return f.plan.totalTime;
    case CalcuThread::FeedSyncVelocity: return f.velocityRamp.t1 + f.velocityRamp.t2;
    case CalcuThread::FeedSyncTorque: return f.torqueRamp.seconds;
    default: return 0;
    }
}

// The set-point of period k.
void sample(Feed& f) {
    // Time is derived from the period count instead of being summed up, so rounding does not
    // accumulate: k = 5 at 4 ms is 0.02 s.
    const double t = static_cast<double>(f.k) * f.periodMs / 1000.0;
    switch (f.feedMode) {
    case CalcuThread::FeedInterpolatedPosition:
    case CalcuThread::FeedSyncPosition: {
        const ProfilePoint p = f.plan.sampleAt(t);
        f.setpoint = p.position;
        f.velocity = p.velocity;
        break;
    }
    case CalcuThread::FeedSyncVelocity:
        f.setpoint = f.velocityRamp.at(t);
        f.velocity = f.setpoint;
        break;
    case CalcuThread::FeedSyncTorque:
        // The torque ramp is sampled in milliseconds, the other profiles in seconds.
        f.setpoint = f.torqueRamp.at(static_cast<int64_t>(f.k) * f.periodMs);
        f.velocity = 0;
        break;
    default: break;
    }
    // True from the first period at or past the end: a profile of 10.5 ms fed every 4 ms is
    // complete at k = 3, that is at 12 ms.
    f.complete = t >= profileDuration(f);
}

void send(uint8_t node, Feed& f) {
    CanFrame frame{};
    frame.cobId = static_cast<uint16_t>(0x200 + node);
    if (f.feedMode == CalcuThread::FeedSyncTorque) {
        const int16_t v = clampTorque(f.setpoint);
        frame.len = 2;
        frame.data[0] = static_cast<uint8_t>(v);
        // Going through uint16_t keeps the shift free of sign extension; -2 travels as FE FF.
        frame.data[1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
    } else {
        // Rounded before the conversion, so 999.6 is sent as 1000 and not cut to 999.
        const uint32_t v = static_cast<uint32_t>(truncToInt32(std::round(f.setpoint)));
        frame.len = 4;
        for (int i = 0; i < 4; ++i) frame.data[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    if (sendFrame(TestMaster.board, &frame) != 0) f.sendFailed = true;
    // The master's own set-point object shows the feed of the drive its
    // dictionary follows.
    if (SelectedNode.load(std::memory_order_relaxed) == node) {
        switch (f.feedMode) {
        case CalcuThread::FeedInterpolatedPosition: setLocalInterpolationDataRecord(truncToInt32(f.setpoint)); break;
        case CalcuThread::FeedSyncPosition: setLocalTargetPos(truncToInt32(f.setpoint)); break;
        case CalcuThread::FeedSyncVelocity: setLocalTargetVelocity(truncToInt32(f.setpoint)); break;
        case CalcuThread::FeedSyncTorque: setLocalTargetTorque(clampTorque(f.setpoint)); break;
        default: break;
        }
    }
}

void advance(uint8_t node, Feed& f, Clock::time_point now) {
    // Counts before sampling: startFeed and brakeFeed have already sampled period 0 without
    // sending it, so the first set-point sent is that of period 1.
    ++f.k;
    sample(f);
    f.lastTick = now;
    send(node, f);
}

// A SYNC advances every feed: the synchronous ones by definition, an
// interpolated position feed too while SYNCs come (a drive that takes its
// interpolation data on SYNC then gets exactly one new set-point for each,
// also when a SYNC comes late); that one's own clock takes over only once
// SYNCs have stayed away for kOwnClockAfterSyncPeriods periods, more than a
// loaded host's SYNC is late (its own tick and the late SYNC would
// otherwise both advance the feed: a double step on the drive).
void onSync(MasterNode*) {
    const auto now = Clock::now();
    for (int n = 1; n < 128; ++n) {
        Feed& f = feeds[n];
        if (!f.active) continue;
        advance(static_cast<uint8_t>(n), f, now);
        // Each SYNC pushes the feed's own clock five periods ahead; at 2 ms it steps in only after
        // 10 ms without another SYNC.
        if (!f.syncDriven) f.nextDue = now + std::chrono::milliseconds(kOwnClockAfterSyncPeriods * f.periodMs);
    }
}

// Fills only the profile that belongs to the feed mode and returns false when it cannot be
// planned. For positions the limits are taken as magnitudes; for a velocity feed maxVel is the end
// of the ramp and keeps its sign.
bool plan(Feed& f, const FeedRequest& r) {
    switch (r.feedMode) {
    case CalcuThread::FeedInterpolatedPosition:
    case CalcuThread::FeedSyncPosition:
        return f.plan.plan(r.targetPos, r.startPos, r.startVel, std::fabs(r.maxVel), std::fabs(r.acc),
                           std::fabs(r.dec));
    case CalcuThread::FeedSyncVelocity:
        f.velocityRamp = VelocityRamp(r.startVel, r.maxVel, r.acc, r.dec);
        return f.velocityRamp.ok;
    case CalcuThread::FeedSyncTorque:
        f.torqueRamp = TorqueRamp(r.torqueStart, r.torqueTarget, r.torqueSlope);
        return f.torqueRamp.ok;
    default: return false;
    }
}

// --- supervisor ----------------------------------------------------------

std::mutex supervisorMutex;  // guards the thread object only
// The supervisor runs as long as this is true. It is cleared by the thread itself when its work is
// done, by stopAllAxes or on unloading.
std::atomic<bool> supervising{false};
// Joined when the library is unloaded with the thread still running (a
// host that never stopped the library).
struct SupervisorThread {
    std::thread thread;
    bool joinable() const { return thread.joinable(); }
    void join() { thread.join(); }
    ~SupervisorThread() {
        // Cleared before the join, otherwise a supervisor with work left would loop on and the
        // join would not return.
        supervising = false;
        if (thread.joinable()) thread.join();
    }
} supervisor;

void supervise();

void ensureSupervisor() {
    std::lock_guard<std::mutex> lk(supervisorMutex);
    if (supervising.load()) return;
    // A supervisor that ended by itself is still joinable, and assigning to a joinable std::thread
    // terminates the program. The join is short, since clearing the flag was the thread's last act
    // under this mutex.
    if (supervisor.joinable()) supervisor.join();
    // Set before the thread starts, because supervise() leaves its loop as soon as it reads false.
    supervising = true;
    supervisor.thread = std::thread(supervise);
}

// Called with supervisorMutex held and takes the node core's lock inside it. Hence
// ensureSupervisor must not be called under the node core's lock: the opposite order could
// deadlock.
bool anythingToWatch() {
    for (int n = 1; n < 128; ++n)
        if (guarded[n].load()) return true;
    StackLock lock;
    for (int n = 1; n < 128; ++n)
        if (feeds[n].active || watches[n].on) return true;
    return false;
}

enum class GiveUp { None, Fault, NoSync, SendFailed, NotFollowing };

// One look at a feed, under the lock; what ended it, if anything.
GiveUp check(uint8_t node, Feed& f, Clock::time_point now, KorbexMotionState& done) {
    const ActualValues a = actualValuesOf(node);
    // A fault counts only once a new statusword has arrived, so the one stored before the start
    // cannot end the feed.
    if (a.status && a.statusFrames != f.statusFramesAtStart && (a.statusword & cia402::kSwFault) != 0) return GiveUp::Fault;
    if (f.sendFailed) return GiveUp::SendFailed;
    if (f.syncDriven && now - f.lastTick > std::chrono::milliseconds(kSyncPeriodsWithout * f.periodMs))
        return GiveUp::NoSync;
    if (!f.syncDriven) {
        while (now >= f.nextDue && f.active) {
            advance(node, f, now);
            // Keeps the time grid after a small delay but drops a larger backlog. With a period of
            // 10 ms and a set-point due at 100, a look at 105 sets the next to 110. A look at 137
            // gives max(100, 127) + 10 = 137, so one more set-point goes out at once and the next
            // is due at 147.
            f.nextDue = std::max(f.nextDue, now - std::chrono::milliseconds(f.periodMs)) + std::chrono::milliseconds(f.periodMs);
            if (now - f.nextDue > std::chrono::milliseconds(10 * f.periodMs)) f.nextDue = now;  // a long stall
        }
    }
    // Stays set once the drive has left the window, which ends the check below for the rest of the
    // motion.
    if (a.motion && std::fabs(static_cast<double>(a.position) - f.startActual) > kTargetWindow) f.driveMoved = true;
    // Without a fresh position nothing is concluded. A set-point within 200 of the start keeps
    // restarting the 100 ms.
    if (f.watchFollowing && !f.driveMoved && a.motion) {
        // The set-point has left the drive behind and the drive has not moved.
        if (std::fabs(f.setpoint - f.startActual) <= kNotFollowingDistance) f.awaySince = now;
        else if (now - f.awaySince > std::chrono::milliseconds(kNotFollowingMs)) return GiveUp::NotFollowing;
    }
    if (f.complete && !f.braking && !f.reported) {
        // Stays true for a torque feed, which is done as soon as its ramp is over.
        bool reached = true;
        // The end of the profile is not enough for a position: the drive itself must report,
        // freshly, that it stands within the window around the target.
        if (f.feedMode == CalcuThread::FeedSyncPosition || f.feedMode == CalcuThread::FeedInterpolatedPosition)
            reached = a.motion && std::fabs(static_cast<double>(a.position) - f.target) <= kTargetWindow &&
                      std::abs(a.velocity) <= kStandstillVelocity;
        else if (f.feedMode == CalcuThread::FeedSyncVelocity)
            reached = false;  // a velocity is held until the host stops it
        if (reached) {
            // Makes the end a single report. The feed stays active and goes on sending until it is
            // ended, gives up or all axes are stopped.
            f.reported = true;
            done = KORBEX_MOTION_DONE;
        }
    }
    return GiveUp::None;
}

void supervise() {
    auto nextGuard = Clock::now();
    auto tick = Clock::now();
    for (;;) {
        if (!supervising.load()) break;
        const auto now = Clock::now();
        // Outcomes are collected under the lock and carried out after it is released, so
        // setMotionState and setControlword are not called with it held.
        std::vector<std::pair<uint8_t, GiveUp>> ended;
        std::vector<std::pair<uint8_t, KorbexMotionState>> states;
        {
            StackLock lock;
            for (int n = 1; n < 128; ++n) {
                const uint8_t node = static_cast<uint8_t>(n);
                Feed& f = feeds[n];
                if (f.active) {
                    KorbexMotionState done = KORBEX_MOTION_RUNNING;
                    const GiveUp g = check(node, f, now, done);
                    if (g != GiveUp::None) {
                        f.active = false;
                        ended.emplace_back(node, g);
                    } else if (done != KORBEX_MOTION_RUNNING) {
                        states.emplace_back(node, done);
                    }
                }
                ProfileWatch& w = watches[n];
                if (w.on) {
                    const ActualValues a = actualValuesOf(node);
                    // Only a statusword newer than the start of the watch counts; target reached
                    // may still be set from the move before.
                    if (a.status && a.statusFrames != w.statusFramesAtStart && (a.statusword & cia402::kSwFault) != 0) {
                        w.on = false;
                        states.emplace_back(node, KORBEX_MOTION_STOPPED_DRIVE_FAULT);
                    } else if (a.status && a.statusFrames != w.statusFramesAtStart && (a.statusword & cia402::kSwTargetReached) &&
                               (!a.motion || std::abs(a.velocity) <= kStandstillVelocity)) {
                        w.on = false;
                        states.emplace_back(node, KORBEX_MOTION_DONE);
                    }
                }
            }
            if (now >= nextGuard) {
                for (int n = 1; n < 128; ++n)
                    if (guarded[n].load()) sendGuardRequest(&TestMaster, static_cast<uint8_t>(n));
            }
        }
        // Tests the same now as the block above, so the time moves on exactly when the requests
        // were sent. Counting from now avoids a burst after a delay.
        if (now >= nextGuard) nextGuard = now + std::chrono::milliseconds(kGuardTimeMs);
        for (const auto& s : states) setMotionState(s.first, s.second);
        for (const auto& e : ended) {
            switch (e.second) {
            case GiveUp::Fault: setMotionState(e.first, KORBEX_MOTION_STOPPED_DRIVE_FAULT); break;
            case GiveUp::NoSync: setMotionState(e.first, KORBEX_MOTION_STOPPED_NO_SYNC); break;
            case GiveUp::SendFailed: setMotionState(e.first, KORBEX_MOTION_STOPPED_SEND_FAILED); break;
            case GiveUp::NotFollowing: setMotionState(e.first, KORBEX_MOTION_STOPPED_NOT_FOLLOWING); break;
            case GiveUp::None: break;
            }
            // A feed that gives up leaves no drive running on its last
            // set-point: the drive brakes on its own quick stop deceleration.
            // (A faulted drive runs its own fault reaction.)
            if (e.second != GiveUp::Fault) {
                qCDebug(lcMotion).noquote() << "feed of drive" << e.first << "gave up; quick stop";
                setControlword(e.first, kCwQuickStop, 100);
            }
        }
        {
            // Check and clearing share one hold of the mutex. Whoever activates a feed and then
            // calls ensureSupervisor is either seen here or finds the flag false and starts a new
            // thread, so no feed is left without a supervisor.
            std::lock_guard<std::mutex> lk(supervisorMutex);
            if (!anythingToWatch()) {
                supervising = false;
                break;
            }
        }
        tick += std::chrono::milliseconds(1);
        const auto after = Clock::now();
        // A delay of up to 5 ms is made up by shorter sleeps; after a longer one the 1 ms schedule
        // restarts from the present.
        if (tick < after - std::chrono::milliseconds(5)) tick = after;
        std::this_thread::sleep_until(tick);
    }
}

}  // namespace

ActualValues actualValuesOf(uint8_t node) {
    ActualValues v;
    if (node == 0 || node > 127) return v;
    const Actuals& a = actuals[node];
    v.position = a.position.load();
    v.velocity = a.velocity.load();
    v.torque = static_cast<int16_t>(a.torque.load());
    v.statusword = static_cast<uint16_t>(a.statusword.load());
    // Position and velocity expire after 100 ms without a frame. Statusword and torque do not:
    // they stay known until tracking is switched.
    v.motion = a.motion.load() && steadyMs() - a.motionAtMs.load() <= kActualValuesFreshMs;
    v.status = a.status.load();
    v.torqueKnown = a.torqueKnown.load();
    v.statusFrames = a.statusFrames.load();
    return v;
}

void trackActualValues(uint8_t node, bool on) {
    if (node == 0 || node > 127) return;
    Actuals& a = actuals[node];
    // Frames are shut out before the flags are cleared and let in again last, so old values do not
    // count as known after a restart. The frame counter runs on, as it is only compared for a
    // difference.
    a.tracked = false;
    a.motion = false;
    a.status = false;
    a.torqueKnown = false;
    a.tracked = on;
}

// The mask keeps the index within the 128 mutexes for any node value.
std::mutex& axisMutex(uint8_t node) { return commandMutexes[node & 0x7F]; }

// May run again at each start of a feed, as it sets the same two hooks each time.
void installMotionHooks() {
    setReceivedPdoTap(pdoTap);
    StackLock lock;
    TestMaster.sync.post_sync = onSync;
}

// Starts a feed or replans a running one. It sends nothing itself: the first set-point leaves with
// the next SYNC or when the feed's own clock is due. Returns false when the node or period is out
// of range or the profile cannot be planned.
bool startFeed(const FeedRequest& request) {
    if (request.node == 0 || request.node > 127 || request.periodMs < 1) return false;
    installMotionHooks();
    FeedRequest r = request;
    {
        StackLock lock;
        Feed& f = feeds[r.node];
        const bool continuing = f.active && f.feedMode == r.feedMode;
        // Starts the new profile at the last set-point instead of the requested start, so the
        // drive sees no jump when the target changes on the way.
        if (continuing && r.continueFeed) {
            if (r.feedMode == CalcuThread::FeedSyncVelocity) r.startVel = f.setpoint;
            else if (r.feedMode == CalcuThread::FeedSyncTorque) r.torqueStart = f.setpoint;
            else r.startPos = f.setpoint, r.startVel = f.velocity;
        }
        // Planned in a separate Feed, so a request that cannot be planned leaves a running feed as
        // it was.
        Feed next;
        if (!plan(next, r)) return false;
        copyProfile(f.plan, next.plan);  // a QObject: copied member by member
        f.velocityRamp = next.velocityRamp;
        f.torqueRamp = next.torqueRamp;
        f.feedMode = r.feedMode;
        f.syncDriven = r.syncDriven;
        f.periodMs = r.periodMs;
        f.target = r.feedMode == CalcuThread::FeedSyncTorque ? r.torqueTarget : r.targetPos;
        f.maxVel = std::fabs(r.maxVel);
        f.acc = std::fabs(r.acc);
        f.dec = std::fabs(r.dec);
        f.k = 0;
        f.complete = false;
        f.braking = false;
        f.reported = false;
        f.sendFailed = false;
        const auto now = Clock::now();
        // A replanned feed keeps its clock and its reference for movement; resetting them would
        // shift its next set-point and restart the SYNC time-out.
        if (!continuing) {
            f.lastTick = now;
            f.nextDue = now + std::chrono::milliseconds(r.periodMs);
            const ActualValues a = actualValuesOf(r.node);
            f.startActual = a.motion ? a.position : r.startPos;
            f.driveMoved = false;
            f.awaySince = now;
            f.statusFramesAtStart = a.statusFrames;
        }
        // A replanned feed is not watched, since its set-point may already be far from the old
        // startActual.
        f.watchFollowing = r.feedMode == CalcuThread::FeedInterpolatedPosition && !continuing;
        sample(f);
        f.active = true;
        // The feed takes over from a watched profile move, whose end must no longer be reported
        // for this node.
        watches[r.node].on = false;
    }
    setMotionState(r.node, KORBEX_MOTION_RUNNING);
    ensureSupervisor();
    return true;
}

bool feedRunning(uint8_t node, int32_t* feedMode) {
    if (node == 0 || node > 127) return false;
    StackLock lock;
    // Filled in for an inactive feed too, with the mode it had last.
    if (feedMode) *feedMode = feeds[node].feedMode;
    return feeds[node].active;
}

bool feedPosition(uint8_t node, double& setpoint, double& velocity) {
    if (node == 0 || node > 127) return false;
    StackLock lock;
    const Feed& f = feeds[node];
    if (!f.active) return false;
    setpoint = f.setpoint;
    velocity = f.velocity;
    return true;
}

// Replaces the rest of the motion with a ramp to rest. The feed stays active, because the braking
// set-points still have to be sent; the caller ends it afterwards.
bool brakeFeed(uint8_t node) {
    if (node == 0 || node > 127) return false;
    StackLock lock;
    Feed& f = feeds[node];
    if (!f.active) return false;
    // A second call leaves the brake under way alone instead of starting it afresh.
    if (f.braking) return true;
    FeedRequest r;
    r.node = node;
    r.feedMode = f.feedMode;
    r.periodMs = f.periodMs;
    bool planned = false;
    Feed next;
    if (f.feedMode == CalcuThread::FeedSyncVelocity) {
        r.startVel = f.setpoint;
        r.maxVel = 0;
        r.acc = f.acc;
        r.dec = f.dec;
        planned = plan(next, r);
        if (planned) f.velocityRamp = next.velocityRamp;
    } else if (f.feedMode == CalcuThread::FeedSyncTorque) {
        r.torqueStart = f.setpoint;
        r.torqueTarget = 0;
        r.torqueSlope = f.torqueRamp.rate;
        planned = plan(next, r);
        if (planned) f.torqueRamp = next.torqueRamp;
    } else {
        // Rest where the deceleration brings the drive from its set-point.
        const double v = f.velocity;
        const double d = f.dec > 0 ? f.dec : f.acc;
        // Adds the braking distance v * v / (2 * d) in the direction of travel: from 1000 at a
        // velocity of 200 with d = 400 that is 50, so rest is at 1050, and at -200 it is at 950.
        const double stop = f.setpoint + (v >= 0 ? 1.0 : -1.0) * v * v / (2.0 * d);
        // The speed limit is raised to the present speed if that is higher, so the profile does
        // not start above its own limit.
        planned = f.plan.plan(std::round(stop), f.setpoint, v, std::fabs(v) > f.maxVel ? std::fabs(v) : f.maxVel,
                              d, d);
        if (planned) f.target = std::round(stop);
    }
    if (!planned) return false;
    f.k = 0;
    f.braking = true;
    f.complete = false;
    f.reported = true;
    sample(f);
    return true;
}

int32_t feedBrakingMs(uint8_t node) {
    if (node == 0 || node > 127) return 0;
    StackLock lock;
    const Feed& f = feeds[node];
    if (!f.active) return 0;
    // The length of the whole brake profile, not what is left of it; the added 1 makes up for the
    // fraction cut off.
    if (f.braking) return static_cast<int32_t>(profileDuration(f) * 1000.0) + 1;
    if (f.feedMode == CalcuThread::FeedSyncTorque) return static_cast<int32_t>(std::fabs(f.setpoint / f.torqueRamp.rate) * 1000.0) + 1;
    const double d = f.dec > 0 ? f.dec : f.acc;
    const double s = std::fabs(f.velocity) / d * 1000.0;
    // A velocity of 200 at 400 per second squared gives 500 ms, returned as 501. With d at zero
    // the quotient is infinite or not a number, and the cap of 600000 is returned.
    return std::isfinite(s) && s < 600000 ? static_cast<int32_t>(s) + 1 : 600000;
}

bool waitFeedAtRest(uint8_t node, int32_t timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        bool complete = false;
        bool active = false;
        {
            // Held only to copy two flags; sleeping with it would keep the feed from being
            // advanced.
            StackLock lock;
            const Feed& f = feeds[node];
            active = f.active;
            complete = f.complete;
        }
        const ActualValues a = actualValuesOf(node);
        // A drive without fresh values counts as standing, so silence does not use up the
        // time-out.
        const bool standing = !a.motion || std::abs(a.velocity) <= kStandstillVelocity;
        // An ended feed sends nothing more to wait for, so the answer is given at once.
        if (!active) return standing;
        if (complete && standing) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Only stops the set-points; unlike a feed that gives up, the drive gets no quick stop from here.
void endFeed(uint8_t node) {
    if (node == 0 || node > 127) return;
    StackLock lock;
    feeds[node].active = false;
}

bool otherSyncFeed(uint8_t node, int32_t* periodMs) {
    StackLock lock;
    for (int n = 1; n < 128; ++n) {
        // One SYNC advances all these feeds by a period each, so a feed with a different periodMs
        // would run too fast or too slow.
        if (n == node || !feeds[n].active || !feeds[n].syncDriven) continue;
        if (periodMs) *periodMs = feeds[n].periodMs;
        return true;
    }
    return false;
}

void watchProfileMove(uint8_t node) {
    if (node == 0 || node > 127) return;
    {
        StackLock lock;
        watches[node].on = true;
        // Remembers the count so that the statusword already stored cannot end the new watch.
        watches[node].statusFramesAtStart = actualValuesOf(node).statusFrames;
    }
    ensureSupervisor();
}

void stopWatchingProfileMove(uint8_t node) {
    if (node == 0 || node > 127) return;
    StackLock lock;
    watches[node].on = false;
}

void guardDrive(uint8_t node, bool on) {
    if (node == 0 || node > 127) return;
    // Switching off needs no further step: the supervisor reads the flag on each round and ends
    // when nothing else is left.
    guarded[node] = on;
    if (on) ensureSupervisor();
}

// Must be called without the node core's lock, which the supervisor may need before it can end and
// be joined.
void stopAllAxes() {
    {
        StackLock lock;
        for (int n = 1; n < 128; ++n) {
            feeds[n].active = false;
            watches[n].on = false;
        }
    }
    for (int n = 1; n < 128; ++n) {
        guarded[n] = false;
        trackActualValues(static_cast<uint8_t>(n), false);
    }
    std::thread ending;
    {
        std::lock_guard<std::mutex> lk(supervisorMutex);
        supervising = false;
        // Moved out so that the join happens after the mutex is released: the supervisor takes
        // that mutex at the end of each round and would otherwise block for good.
        ending = std::move(supervisor.thread);
    }
    if (ending.joinable()) ending.join();
}
