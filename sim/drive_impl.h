#pragma once
// Internals of SimDrive, shared by drive.cpp (frames, record, time steps),
// nmt.cpp, object_writes.cpp, error_control.cpp and bus.cpp (threads and
// the bus). The SDO server, the PDOs and the CiA 402 device are services
// with state of their own (sdo_server.h, pdos.h, cia402_device.h).
// Everything below is guarded by Impl::mutex unless marked.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include "controlcan/pi_mutex.h"
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include "sim/cia402_device.h"
#include "sim/dictionary.h"
#include "sim/drive.h"
#include "sim/drive_service.h"
#include "sim/pdos.h"
#include "sim/sdo_server.h"

namespace sim {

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

struct SimDrive::Impl final : DriveContext {
    Impl(uint8_t id, const Options& o, SendFn send, bool realTime);
    ~Impl();

    const uint8_t nodeId;
    Options opts;
    const bool realTime;
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    // Inherits priority: a real-time sender (the library's alarm thread with
    // its SYNC) hands the drive frames itself and must not wait behind the
    // normally scheduled model thread preempted by the machine's load.
    mutable standin::PiMutex mutex;
    mutable std::condition_variable_any recordChanged;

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

    SyncClock sync;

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

    // Fault injection (the SDO server keeps its own).
    bool silent = false;
    uint32_t replyDelayMs = 0;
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

    // The services, each with its own state.
    SdoServer sdo{dict, opts, nodeId, nowUs, *this};
    Pdos pdos{dict, nowUs, *this};
    Cia402Device cia402{dict, opts, nowUs, sync, *this};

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
    std::condition_variable_any wake;  // model thread: parked and poked, or stopping

    // ---- drive.cpp (mutex held) ----
    void powerUp();
    void handleFrame(const standin::BusFrame& f);
    std::vector<uint32_t> acceptedIds() const;  // the standard identifiers handleFrame acts on
    void handleSync(const standin::BusFrame& f);
    void tick(uint64_t atUs);
    void emit(const standin::BusFrame& f) override;
    void emitReply(const standin::BusFrame& f) override;
    void note(Event::Kind kind, uint32_t object, int64_t value, const char* label) override;
    void noteFrame(Event::Kind kind, const standin::BusFrame& f);
    bool chance();
    uint64_t clockUs() const;
    uint64_t nextDueUs();
    uint32_t idleSteps(uint32_t limit);
    void step(uint64_t atUs);
    // ---- bus.cpp (mutex held) ----
    void catchUp();
    void poke();
    void stepsDue();  // real time: the steps due before now
    void refreshFilter();
    // ---- nmt.cpp ----
    void handleNmt(const standin::BusFrame& f);
    void setNmt(NmtState s);
    void resetCommunication(bool node);
    void bootUp();
    void resetApplication();
    // ---- object_writes.cpp ----
    uint32_t writeEntry(od::Entry* e, const uint8_t* bytes, size_t len, bool local) override;
    uint32_t storeEntry(od::Entry* e, const uint8_t* bytes, size_t len, bool local, int64_t* old) override;
    void afterWrite(od::Entry* e, int64_t old) override;
    uint32_t checkWrite(od::Entry* e, int64_t v, bool local);
    // ---- error_control.cpp ----
    void sendEmcy(uint16_t code, uint8_t reg) override;
    void signalError(uint16_t code, uint8_t registerBits) override;  // 0x1001, 0x1003, EMCY
    void recordError(uint16_t code) override;                         // 0x1003, newest first
    void communicationError();
    void watchErrorControl();
};

}  // namespace sim
