/*
 * Stands in for the port layer under the CANopen stack, with a clock that tests step by hand. The
 * stack arms the timer, advanceUs() moves the clock to its expiry, and wake() runs the due alarms,
 * which may arm it again. Sent frames are recorded, and received ones go straight to
 * dispatchFrame(). All state is global to the process, so a test starts with reset().
 */
#include "support/fake_port.h"
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include "candump/candump.h"
#include "canopen/alarm.h"
#include "canopen/node.h"

struct BoardSlot {
    int unused;
};

namespace {

// A runaway (an alarm re-arming itself with delay 0 forever) must end the
// advance instead of hanging the test.
constexpr uint32_t MAX_WAKES_PER_ADVANCE = 1000000;

// Recursive because wake() holds it while alarms run, and an alarm may lock the stack again on the
// same thread.
std::recursive_mutex stackMutex;
BoardSlot fakeBoard{0};

// The clock counts microseconds and does not wrap; the millisecond tick of
// the controls is its low 32 bits in ms, which does.
uint64_t tickUs = 0;
// Time base of the scheduler: elapsed times count from the last wake-up.
uint64_t lastWakeUs = 0;
bool programmed = false;
uint64_t expiryUs = 0;
uint32_t wakes = 0;
std::vector<uint64_t> timerArgsUs;
constexpr uint64_t US_PER_MS = 1000;
constexpr uint64_t NONE_US = 0xFFFFFFFFFFFFFFFFull;
std::vector<CanFrame> frames;
uint8_t sendResult = 0;
uint32_t signals = 0;
FrameHook sendHook = nullptr;
FrameHook receiveHook = nullptr;

// The alarm thread runs now: it takes the lock, moves the time base to the
// current tick and runs the due alarms.
void wake() {
    // Cleared before the alarms run, since they may program the timer again.
    programmed = false;
    std::lock_guard<std::recursive_mutex> lock(stackMutex);
    const uint64_t elapsed = tickUs - lastWakeUs;
    lastWakeUs = tickUs;
    ++wakes;
    runDueAlarms(elapsed);
}

// Programmed and at or before the current time.
bool overdue() { return programmed && expiryUs <= tickUs; }

}  // namespace

// ---- frame/port.h ------------------------------------------------------------

void initPortLayer() { lastWakeUs = tickUs; }
void releasePortLayer() {}
void lockStack() { stackMutex.lock(); }
void unlockStack() { stackMutex.unlock(); }

// There is no thread: startup is queued as an alarm with delay 0, and the runner is ignored.
void startAlarmThread(AlarmRunner, AlarmCallback startup) {
    StackLock lock;
    armAlarm(nullptr, 0, startup, 0, 0);
}

void stopAlarmThread(AlarmCallback exitFn) {
    StackLock lock;
    if (exitFn) exitFn(nullptr, 0);
}

void armHardwareTimerUs(uint64_t us) {
    // Logged before the check, so that disarming shows up in the calls too.
    timerArgsUs.push_back(us);
    if (us == NONE_US) {
        programmed = false;
        return;
    }
    programmed = true;
    expiryUs = tickUs + us;
}

void armHardwareTimer(uint32_t ms) { armHardwareTimerUs(ms == 0xFFFFFFFFu ? NONE_US : ms * US_PER_MS); }

// The stepped clock stops only where a test puts it, so the scheduler's now
// is the clock itself: no rounding.
uint64_t elapsedUs() { return tickUs - lastWakeUs; }
// Rounds up: 1500 us give 2 ms.
uint32_t elapsedMs() { return static_cast<uint32_t>((tickUs - lastWakeUs + US_PER_MS - 1) / US_PER_MS); }

BoardSlot* openBoard(const BoardDescriptor*, const BoardOwner& owner) {
    if (owner.board) *owner.board = &fakeBoard;
    return &fakeBoard;
}

int32_t closeBoard(const BoardOwner& owner) {
    if (owner.board) *owner.board = nullptr;
    return 0;
}

BoardSlot* boardOf(const BoardOwner& owner) { return owner.board ? *owner.board : nullptr; }

uint8_t sendFrame(BoardSlot* slot, const CanFrame* frame) {
    if (!slot) return 1;
    // The hook runs before the frame is recorded. The frame is recorded even if sendResult reports
    // a failure.
    if (sendHook) sendHook(frame);
    frames.push_back(*frame);
    return sendResult;
}

void setSendHook(FrameHook hook) { sendHook = hook; }
void setReceiveHook(FrameHook hook) { receiveHook = hook; }
bool inLibraryContext() { return false; }
void signalStackEvent() { ++signals; }
// The full time passes; a signal does not end the wait early.
void waitStackEvent(uint32_t maxMs) { fakeport::advance(maxMs); }

// ---- test controls -------------------------------------------------------------

namespace fakeport {

void reset(uint32_t startTick) {
    // The product has 64 bits, so a start at 0xFFFFFFFF is possible; 1 ms later now() wraps to 0.
    tickUs = startTick * US_PER_MS;
    lastWakeUs = tickUs;
    programmed = false;
    expiryUs = 0;
    wakes = 0;
    timerArgsUs.clear();
    frames.clear();
    sendResult = 0;
    signals = 0;
    sendHook = nullptr;
    receiveHook = nullptr;
}

uint32_t now() { return static_cast<uint32_t>(tickUs / US_PER_MS); }
uint64_t nowUs() { return tickUs; }

// Stops at every expiry on the way. With an alarm every 3 ms, advancing 10 ms from 0 wakes at 3, 6
// and 9 and ends at 10.
void advanceUs(uint64_t us) {
    const uint64_t target = tickUs + us;
    for (uint32_t n = 0; n < MAX_WAKES_PER_ADVANCE; ++n) {
        // After hold() the expiry may lie in the past. Waking at the current time keeps the clock
        // from being set back to it.
        if (overdue()) {  // expired while the thread could not run, or due now
            wake();
            continue;
        }
        if (!programmed || expiryUs > target) {
            tickUs = target;
            return;
        }
        tickUs = expiryUs;
        wake();
    }
    std::fprintf(stderr, "fakeport: more than %u wake-ups in one advance, stopping\n",
                 static_cast<unsigned>(MAX_WAKES_PER_ADVANCE));
    tickUs = target;
}

void advance(uint32_t ms) { advanceUs(ms * US_PER_MS); }

void wakeNowIfDue() { advanceUs(0); }

// One wake-up that comes late, as if the lock had been taken: expiry at 10 ms and a delay of 4
// give a wake at 14.
void wakeLate(uint32_t lockDelayMs) {
    if (!programmed) return;
    tickUs = expiryUs + lockDelayMs * US_PER_MS;
    wake();
}

// Time passes without a wake-up; an expired timer waits for the next advance or wakeNowIfDue().
void hold(uint32_t ms) { tickUs += ms * US_PER_MS; }

bool timerProgrammed() { return programmed; }
uint32_t timerExpiry() { return static_cast<uint32_t>(expiryUs / US_PER_MS); }
uint64_t timerExpiryUs() { return expiryUs; }
uint32_t wakeCount() { return wakes; }

std::vector<uint32_t> timerCalls() {
    std::vector<uint32_t> out;
    out.reserve(timerArgsUs.size());
    for (uint64_t us : timerArgsUs) {
        // Rounds up, so 1 us shows as 1 ms and not as 0; values too large for 32 bits read as
        // 0xFFFFFFFF.
        const uint64_t ms = us == NONE_US ? 0xFFFFFFFFull : (us + US_PER_MS - 1) / US_PER_MS;
        out.push_back(ms < 0xFFFFFFFFull ? static_cast<uint32_t>(ms) : 0xFFFFFFFFu);
    }
    return out;
}
const std::vector<uint64_t>& timerCallsUs() { return timerArgsUs; }
void clearTimerCalls() { timerArgsUs.clear(); }

BoardSlot* board() { return &fakeBoard; }
void attach(MasterNode* node) { node->board = &fakeBoard; }
const std::vector<CanFrame>& sent() { return frames; }

std::vector<std::string> sentTrace() {
    std::vector<std::string> out;
    out.reserve(frames.size());
    for (const CanFrame& f : frames) out.push_back(toCandump(f));
    return out;
}

void clearSent() { frames.clear(); }
void setSendResult(uint8_t result) { sendResult = result; }

void receive(MasterNode* node, const CanFrame& frame) {
    // The hook runs before the lock is taken.
    if (receiveHook) receiveHook(&frame);
    StackLock lock;
    dispatchFrame(node, &frame);
}

void receive(MasterNode* node, const std::string& candump) { receive(node, fromCandump(candump)); }

uint32_t signalCount() { return signals; }

std::string toCandump(const CanFrame& f) {
    candump::Frame c;
    c.id = f.cobId & 0x7FFu;
    c.rtr = f.rtr != 0;
    c.len = f.len > 8 ? 8 : f.len;
    std::memcpy(c.data, f.data, sizeof c.data);
    return candump::format(c);
}

CanFrame fromCandump(const std::string& text) {
    candump::Frame c;
    std::string why;
    if (!candump::parse(text, c, &why)) throw std::invalid_argument("not a frame: \"" + text + "\": " + why);
    // A 29-bit id would be cut off by the 16-bit cobId.
    if (c.ext || c.error) throw std::invalid_argument("not an 11-bit frame: \"" + text + "\"");
    CanFrame f{};
    f.cobId = static_cast<uint16_t>(c.id);
    f.rtr = c.rtr;
    f.len = c.len;
    std::memcpy(f.data, c.data, sizeof f.data);
    return f;
}

}  // namespace fakeport
