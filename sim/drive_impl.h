#pragma once
// Internals of SimDrive, shared by drive.cpp and its service files (nmt,
// sdo, object_writes, pdo, error_control), cia402.cpp
// (power state machine and motor) and bus.cpp (threads and the bus).
// Everything below is guarded by Impl::mutex unless marked.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include "sim/dictionary.h"
#include "sim/drive.h"

namespace sim {

struct SdoTransfer {
    enum class Kind { None, Download, Upload, BlockDownload, BlockUpload } kind = Kind::None;
    od::Entry* entry = nullptr;
    uint16_t index = 0;
    uint8_t sub = 0;
    uint8_t toggle = 0;
    size_t expected = 0;  // announced size; 0 = not announced
    bool sized = false;
    std::vector<uint8_t> data;
    size_t offset = 0;
    uint64_t lastUs = 0;
    // Block transfers.
    enum class Phase { SubBlocks, Start, Ack, End } phase = Phase::SubBlocks;
    bool crc = false;        // both sides use CRC
    uint8_t blockSize = 0;   // segments per sub-block
    uint8_t sequence = 0;    // last segment taken in order (download) or sent (upload)
    size_t blockStart = 0;   // upload: offset of the current sub-block's first byte
    bool lastTaken = false;  // download: the segment marked last was taken
};

// What an SDO upload of the entry sends: numbers little-endian, texts and
// domains as they are.
std::vector<uint8_t> sdoBytes(const od::Entry& e);

struct RpdoState {
    bool pending = false;  // synchronous data waiting for the next SYNC
    uint64_t lastUs = 0;   // deadline monitoring by the event timer
    bool watched = false;
    bool late = false;
    uint8_t len = 0;
    uint8_t data[8] = {};
};

struct TpdoState {
    uint64_t nextEventUs = 0;
    uint64_t lastSentUs = 0;
    bool sentOnce = false;
    bool started = false;   // SYNC start value seen
    unsigned syncCount = 0;
    uint8_t last[8] = {};
    uint8_t lastLen = 0;
};

// One entry of the record as kept: binary, made into an Event with its
// text only when the record is read.
struct RawEvent {
    uint64_t timeUs;
    uint32_t object;        // frames: the identifier
    Event::Kind kind;
    uint8_t rtr, ext, len;  // frames
    union {
        uint8_t data[8];    // frames
        int64_t value;
    };
    const char* label;      // static text: the state's name or what the value is; frames: none
};

Event expandEvent(const RawEvent& r);

// The record as kept: the newest events up to a limit. Its storage is taken
// as it first fills and then reused, the oldest event overwritten by the
// newest, so that a drive running for hours holds the same memory as one
// that has just reached its limit.
class EventRing {
public:
    explicit EventRing(size_t limit) : limit_(limit) {}
    size_t size() const { return count_; }
    size_t limit() const { return limit_; }
    // A new limit; a lower one keeps the newest events and gives back the
    // storage of the others. Returns how many were dropped.
    size_t setLimit(size_t limit) {
        limit_ = limit;
        if (slots_.size() <= limit) return 0;
        std::vector<RawEvent> kept;
        const size_t keep = std::min(count_, limit);
        kept.reserve(keep);
        for (size_t i = count_ - keep; i < count_; ++i) kept.push_back((*this)[i]);
        const size_t dropped = count_ - keep;
        slots_.swap(kept);
        head_ = 0;
        count_ = keep;
        return dropped;
    }
    const RawEvent& operator[](size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
    // Adds e; false when it took the place of the oldest event (or, with a
    // limit of 0, was not kept).
    bool push(const RawEvent& e) {
        if (count_ < slots_.size()) {
            slots_[(head_ + count_++) % slots_.size()] = e;
            return true;
        }
        if (slots_.size() < limit_) {  // not yet wrapped: head_ is 0
            if (slots_.size() == slots_.capacity())
                slots_.reserve(std::min(limit_, std::max<size_t>(256, 2 * slots_.size())));
            slots_.push_back(e);
            ++count_;
            return true;
        }
        if (slots_.empty()) return false;
        slots_[head_] = e;
        head_ = (head_ + 1) % slots_.size();
        return false;
    }
    void clear() { head_ = count_ = 0; }

private:
    size_t limit_;
    std::vector<RawEvent> slots_;
    size_t head_ = 0, count_ = 0;
};

struct AbortRule {
    uint16_t index;
    int sub;
    uint32_t code;
};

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

struct SimDrive::Impl {
    Impl(uint8_t id, const Options& o, SendFn send, bool realTime);
    ~Impl();

    const uint8_t nodeId;
    Options opts;
    const bool realTime;
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    mutable std::mutex mutex;
    mutable std::condition_variable recordChanged;

    od::Dictionary dict;
    std::vector<od::Entry> powerOn;  // values a strict reset returns to
    uint64_t nowUs = 0;
    uint64_t virtualUs = 0;          // detached drives
    std::vector<standin::BusFrame> outbox;

    // NMT, heartbeat, node guarding.
    NmtState nmt = NmtState::Initialising;
    uint8_t guardToggle = 0;
    uint64_t nextHeartbeatUs = 0;
    bool booting = false;            // Initialising until bootUpAtUs
    uint64_t bootUpAtUs = 0;

    SdoTransfer sdo;
    RpdoState rpdo[4];
    TpdoState tpdo[4];
    uint64_t lastSyncUs = 0;
    bool syncSeen = false;
    uint64_t nextIpUs = 0;

    // Error control the drive watches: life guarding by the master, and the
    // heartbeats of the producers in 0x1016.
    bool guarded = false;
    uint64_t lastGuardUs = 0;
    bool lifeLost = false;
    uint64_t heartbeatSeenUs[4] = {};
    bool heartbeatWatched[4] = {};
    bool heartbeatLost[4] = {};

    std::deque<standin::BusFrame> emcyQueue;
    uint64_t emcyFreeUs = 0;

    // Fault injection.
    bool silent = false;
    uint32_t replyDelayMs = 0;
    std::vector<AbortRule> aborts;
    bool blockTransfer = true;
    unsigned loseSegmentIn = 0;  // countdown to the block segment to lose
    bool blockCrcFault = false;
    bool heartbeatStopped = false;
    double dropFraction = 0;
    uint64_t rng = 1;
    std::deque<std::pair<uint64_t, standin::BusFrame>> delayed;

    const bool sharedRecord = opts.recordLimit == 0;  // counted in sharedRecordLimit()
    EventRing events{sharedRecord ? sharedRecordLimit() : opts.recordLimit};
    uint64_t eventsDropped = 0;      // events before events[0], cleared or beyond the limit

    // The identifiers the drive takes from the bus, as registered with the
    // bus: recomputed when an entry they depend on has changed.
    static constexpr size_t kFilterEntries = 13;
    const od::Entry* filterEntries[kFilterEntries] = {};
    uint64_t filterSeen[kFilterEntries] = {};
    bool filterSet = false;

    // CiA 402.
    PowerState power = PowerState::NotReadyToSwitchOn;
    uint16_t lastControlword = 0;
    Motion m;
    MotionStats stats;
    bool positionRedefined = false;  // homing set the position in this step: no motion
    double lastDemandSpeed = 0;      // position demand's speed in the step before
    uint64_t demandUs = 0;           // time of the step that made the position demand

    // Model steps lie on a 1 ms grid (bus.cpp). A step that would change
    // nothing is skipped; a frame or call that may change something makes
    // the next step run.
    uint64_t lastStepUs = 0;     // time of the last step taken or skipped
    bool stepNeeded = true;
    bool parked = false;         // model thread asleep until the step at parkedUntilUs
    uint64_t parkedUntilUs = 0;
    uint64_t pokes = 0;
    uint64_t lastPokeUs = 0;     // real time of the last input, and the gap before it
    uint64_t pokeGapUs = UINT64_MAX;
    uint64_t steps = 0;          // steps taken

    // Set by bus.cpp.
    SendFn sendFn;
    std::unique_ptr<standin::Participant> participant;
    std::thread thread;
    std::atomic<bool> running{false};
    std::condition_variable wake;  // model thread: parked and poked, or stopping

    // ---- drive.cpp (mutex held) ----
    void powerUp();
    void handleFrame(const standin::BusFrame& f);
    std::vector<uint32_t> acceptedIds() const;  // the standard identifiers handleFrame acts on
    void tick(uint64_t atUs);
    void emit(const standin::BusFrame& f);
    void emitReply(const standin::BusFrame& f);
    void note(Event::Kind kind, uint32_t object, int64_t value, const char* label);
    void noteFrame(Event::Kind kind, const standin::BusFrame& f);
    uint32_t writeEntry(od::Entry* e, const uint8_t* bytes, size_t len, bool local);
    uint32_t storeEntry(od::Entry* e, const uint8_t* bytes, size_t len, bool local, int64_t* old);
    void sendEmcy(uint16_t code, uint8_t reg);
    void signalError(uint16_t code, uint8_t registerBits);  // 0x1001, 0x1003, EMCY
    void recordError(uint16_t code);                         // 0x1003, newest first
    void communicationError();
    void watchErrorControl();
    bool chance();
    uint64_t clockUs() const;
    uint64_t nextDueUs();
    uint32_t idleSteps(uint32_t limit);
    void step(uint64_t atUs);
    void catchUp();
    void poke();
    void stepsDue();  // real time: the steps due before now
    void refreshFilter();

    void handleNmt(const standin::BusFrame& f);
    void setNmt(NmtState s);
    void resetCommunication(bool node);
    void bootUp();
    void resetApplication();
    void handleSdo(const standin::BusFrame& f);
    void sdoAbort(uint16_t index, uint8_t sub, uint32_t code);
    uint32_t injectedAbort(uint16_t index, uint8_t sub) const;
    size_t domainLimit(const od::Entry* e) const;
    // 0 and the entry of an SDO request, or the abort code (injected, no
    // object, access).
    uint32_t sdoLocate(uint16_t index, uint8_t sub, bool write, od::Entry** e);
    // ---- sdo_block.cpp (mutex held) ----
    void handleSdoBlock(const standin::BusFrame& f);
    void blockDownloadFrame(const standin::BusFrame& f);
    void blockUploadFrame(const standin::BusFrame& f);
    void sendUploadSubBlock();
    bool segmentLost();  // counts a block segment down to the one to lose
    void handleSync(const standin::BusFrame& f);
    void handleRpdo(unsigned n, const standin::BusFrame& f);
    void applyRpdo(unsigned n, const uint8_t* data, uint8_t len);
    bool buildTpdo(unsigned n, standin::BusFrame& f);
    void sendTpdo(unsigned n, const standin::BusFrame& f);
    void resetPdoTimers();
    uint32_t checkWrite(od::Entry* e, int64_t v, bool local);
    void afterWrite(od::Entry* e, int64_t old);

    // ---- cia402.cpp (mutex held) ----
    void onControlword();
    void onModeWrite();
    void onSetPoint(uint16_t index, uint8_t sub);
    void onSyncMotion();
    void takeCyclicSetPoint(double target);
    void interpolateCyclic(uint64_t atUs);
    bool cyclicAhead(uint64_t atUs) const;
    void stepMotor();
    bool motorAtRest() const;
    void publish();
    void setPower(PowerState s);
    void enterFault(uint16_t code);
    void resetMotion();
    void lostConnection();
    void stepHoming();
    void watchLimits();
    bool powerStageDrives() const;  // the motor under torque control
    void watchMotion(double vel0, double vel1, double pos0, double demandPos0, bool drivingBefore);
};

}  // namespace sim
