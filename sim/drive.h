#pragma once
// A simulated CiA 301 / CiA 402 servo drive: NMT slave, SDO server, four
// RPDOs and four TPDOs, SYNC consumer, EMCY producer, heartbeat and node
// guarding, the CiA 402 power state machine and a motor model stepped at
// 1 kHz (while it moves; at rest only when something is due).
//
// Two ways to run one:
//  - on the stand-in's bus: SimDrive(nodeId, options) joins the bus the
//    adapter uses and steps its model on its own thread in real time;
//  - detached: SimDrive(nodeId, options, send) hands every frame it sends to
//    send, takes frames through receive() and moves in time only through
//    advance(), for exact, sleep-free tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "cia402/cia402.h"
#include "controlcan/standin.h"

namespace sim {

enum class NmtState : uint8_t { Initialising = 0x00, Stopped = 0x04, Operational = 0x05, PreOperational = 0x7F };

// The CiA 402 power states (NotReadyToSwitchOn ... Fault).
using PowerState = cia402::State;

const char* nmtStateName(NmtState s);
const char* powerStateName(PowerState s);

struct Options {
    // Off: Reset Node and Reset Communication restart only the communication
    // (boot-up, Pre-operational) and keep every value and the power state.
    // On: Reset Communication restores the communication area (0x1000-0x1FFF)
    // and Reset Node every object and the power state to the power-on values.
    bool strictReset = false;
    // Accept Switch on (0x07) in Switch on disabled, passing through Ready
    // to switch on, as many drives do.
    bool switchOnFromDisabled = true;
    // Interpolated position: without SYNC, take 0x60C1 sub 1 on the drive's
    // own interpolation clock (0x60C2).
    bool interpolateWithoutSync = true;
    // Time from power-on, Reset Node and Reset Communication to the boot-up
    // message. Until then the drive is Initialising: it answers nothing and
    // takes no frame, NMT commands included.
    uint32_t bootUpDelayMs = 0;
    // A following error beyond the window 0x6065 for longer than 0x6066 ms
    // is a fault (EMCY 0x8611); off: only statusword bit 13.
    bool followingErrorFault = false;
    // Act on the shutdown (0x605B), disable operation (0x605C) and halt
    // (0x605D) option codes: option 1 slows down on the profile deceleration
    // before the power stage goes off. Off: Shutdown and Disable operation
    // switch the power stage off at once, halt always slows down on the
    // profile deceleration. (Quick stop 0x605A and fault reaction 0x605E
    // are acted on either way.)
    bool stopOptionCodes = false;
    // Power-on value of 0x6007, the abort connection option code: what the
    // loss of the master (life guarding, heartbeat consumer 0x1016) does to
    // the power state: 0 nothing, 1 fault (0x8130), 2 disable voltage,
    // 3 quick stop.
    int16_t abortConnectionOption = 0;
    // Motor faster than the max motor speed 0x6080 (rpm, 65536 increments a
    // revolution): fault 0x8400. Position outside the software position
    // limits 0x607D while the power stage drives: fault 0x8612. Off: targets
    // are clamped to the limits (statusword bit 11), nothing more.
    bool limitFaults = false;
    // A deceleration of the motor beyond the quick stop deceleration 0x6085
    // by more than a quarter, measured over one 1 ms model step, while the
    // power stage drives is a fault: EMCY 0x8400 (velocity/speed
    // controller), then the fault reaction 0x605E and Fault. During a stop
    // ramp of the drive's own (quick stop, Shutdown or Disable operation
    // option code 1) that ramp's deceleration is the limit where it is the
    // larger; 0x6085 = 0 trips nothing, nor does a step that slows the
    // motor by 2500 increments/s or less (settling on a target, following
    // set-points rounded to whole increments). Off: motionStats() only.
    bool decelTrip = false;
    uint16_t heartbeatMs = 0;       // initial 0x1017
    uint32_t sdoTimeoutMs = 1000;   // server side of a segmented transfer
    uint32_t seed = 1;              // for dropped frames
    // Events the record keeps; the oldest go first above it. 0: a share of
    // a budget that all drives of the process made with 0 here split
    // between them (sharedRecordLimit()), so that a network of a hundred
    // drives keeps a few megabytes, not hundreds.
    size_t recordLimit = 0;
    // Skip the model steps that would change nothing (power stage off and
    // motor at rest, no timer due), so that an idle drive costs next to no
    // CPU. Off: a step every millisecond. Either way the drive behaves alike.
    bool sleepWhenIdle = true;
    // Faults present from power-on (the same as the setters below).
    bool silent = false;
    uint32_t replyDelayMs = 0;
    double dropFraction = 0;
    struct Abort {
        uint16_t index;
        int sub;  // < 0: every sub-index
        uint32_t code;
    };
    std::vector<Abort> aborts;
    // SDO block download and upload (with CRC). Off: block requests are
    // aborted with 0x05040001, as by a drive without block transfer.
    bool blockTransfer = true;
    // Extra read-write domain objects holding up to limit bytes each, for
    // bulk data; none by default. Other domains hold up to 4096 bytes.
    struct Domain {
        uint16_t index;
        uint8_t sub;
        size_t limit;
    };
    std::vector<Domain> domains;
};

// Named sets of behaviours:
//  "default": the drive as it has always been here (kind where drives differ);
//  "strict":  Reset Node restores the power-on values, the boot-up comes
//             30 ms after a reset, Switch on (0x07) is refused in Switch on
//             disabled, interpolation data is taken only on SYNC; following
//             error, overspeed and leaving the software position limits are
//             faults; 0x605B-0x605D are acted on; a lost master faults the
//             drive (0x6007 = 1).
// Fault injection (replyDelayMs, silent, ...) stays as in Options{}; set it
// on the result. Throws std::invalid_argument for an unknown name.
Options personality(const std::string& name);
// The names personality() knows, "default" first.
std::vector<std::string> personalityNames();

// How the motor moved, measured on the model's 1 ms steps since the drive
// was created or clearMotionStats().
struct MotionStats {
    double peakAccel = 0;  // largest speeding up of the motor in one step, increments/s^2
    double peakDecel = 0;  // largest slowing down (toward or through 0), increments/s^2
    double peakSpeed = 0;  // largest |velocity actual value|, increments/s
    // Milliseconds in which the motor moved (at least 1 increment/s) while
    // the power stage did not drive it (any state but Operation enabled,
    // Quick stop active and a fault reaction that brakes).
    uint32_t unpoweredMovingMs = 0;
    // Steps in which the position (or, in position modes, the position
    // demand) moved further than the speed allowed: the max profile velocity
    // 0x607F, in profile position also the profile velocity 0x6081 (the
    // larger of the one when the set-point was taken and the one now);
    // 1 % and 1 increment of slack.
    uint32_t oversizeSteps = 0;
};

// One entry of the drive's record.
struct Event {
    enum class Kind : uint8_t {
        Received,    // frame taken from the bus (also while silent)
        Sent,        // frame put on the bus
        Nmt,         // value: new NmtState
        Power,       // value: new PowerState
        Mode,        // value: new mode of operation display
        SetPoint,    // object: index << 8 | sub; value: the set-point taken
        Fault,       // object: error code (0 after a fault reset)
    };
    uint64_t timeUs = 0;  // since the drive was created
    Kind kind = Kind::Received;
    standin::BusFrame frame;
    uint32_t object = 0;
    int64_t value = 0;
    std::string text;     // candump text of a frame, or the state's name

    std::string describe() const;  // "12.345 ms rx 601#4000100000000000"
};

class SimDrive {
public:
    using SendFn = std::function<void(const standin::BusFrame&)>;

    // Joins the stand-in's bus and runs in real time; sends its boot-up.
    explicit SimDrive(uint8_t nodeId, Options options = {});
    // Detached: frames go to send (called without the drive's lock held);
    // time stands still until advance(). Sends its boot-up.
    SimDrive(uint8_t nodeId, Options options, SendFn send);
    ~SimDrive();
    SimDrive(const SimDrive&) = delete;
    SimDrive& operator=(const SimDrive&) = delete;

    uint8_t nodeId() const;

    // A frame from the bus (detached drives; on the bus this happens by itself).
    void receive(const standin::BusFrame& frame);
    // Detached drives: steps time and the model by ms milliseconds.
    void advance(uint32_t ms);
    // Model steps taken so far (one per millisecond while the motor moves).
    uint64_t modelSteps() const;

    // State.
    NmtState nmtState() const;
    PowerState powerState() const;
    uint16_t statusword() const;
    uint16_t controlword() const;
    int8_t modeDisplay() const;
    int32_t position() const;        // 0x6064
    int32_t velocity() const;        // 0x606C
    int16_t torque() const;          // 0x6077
    int32_t followingError() const;  // 0x60F4

    // Dictionary. Missing entries read as 0 / "".
    bool has(uint16_t index, uint8_t sub) const;
    uint32_t getU32(uint16_t index, uint8_t sub) const;  // raw bits, zero-extended
    int32_t getI32(uint16_t index, uint8_t sub) const;   // sign-extended by type
    std::string getString(uint16_t index, uint8_t sub) const;
    // Writes like an SDO download of the entry's size (same checks, same
    // effects, also on read-only entries: local access is the drive's own).
    // Returns 0 or the abort code.
    uint32_t setValue(uint16_t index, uint8_t sub, int64_t value);

    // Fault injection.
    void setSilent(bool silent);                          // neither answers nor sends
    void setReplyDelay(std::chrono::milliseconds delay);  // SDO and node-guard answers
    void abortObject(uint16_t index, int sub, uint32_t code);  // sub < 0: every sub-index
    void clearAborts();
    void setBlockTransfer(bool on);                       // Options::blockTransfer
    // Block transfers: the n-th block segment from now on (1 = the next one),
    // received or sent, is lost once; 0 loses none.
    void loseBlockSegment(unsigned n);
    // Block transfers with CRC: the drive sends wrong CRCs and finds every
    // CRC it receives wrong, as a drive with a faulty CRC unit would.
    void setBlockCrcFault(bool on);
    void setHeartbeatStopped(bool stopped);               // power loss seen by a consumer
    // Power off and on: every value back to its power-on value (the saved
    // ones after "save"), motor at rest, Switch on disabled, boot-up.
    void powerCycle();
    void setDropFraction(double fraction);                // of frames in and out, 0..1
    // Device fault: EMCY with the code, error register, 0x1003, 0x603F,
    // fault reaction and Fault.
    void raiseFault(uint16_t errorCode);

    // Motion quality (see MotionStats).
    MotionStats motionStats() const;
    void clearMotionStats();

    // Record.
    std::vector<Event> record() const;
    void clearRecord();
    std::vector<Event> takeRecord();  // record() and clearRecord() in one step
    // Waits until an event since the last clearRecord() matches.
    bool waitFor(const std::function<bool(const Event&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// What each drive with Options::recordLimit 0 keeps now: 200000 events
// split between them, at most 50000 and at least 1000 each.
size_t sharedRecordLimit();

// The drive the stand-in started at nodeId on its virtual bus, or nullptr.
SimDrive* embeddedDrive(uint8_t nodeId);

// Frames as candump text (candump/candump.h): "601#40001000", "701#R",
// "12345678#01". fromCandump is false when the text is not a frame the bus
// carries (error frames included), and then says why when why is given.
std::string toCandump(const standin::BusFrame& f);
bool fromCandump(const std::string& text, standin::BusFrame& f, std::string* why = nullptr);

}  // namespace sim
