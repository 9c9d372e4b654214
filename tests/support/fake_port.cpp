#include "support/fake_port.h"
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include "canopen/alarm.h"
#include "canopen/node.h"

struct BoardSlot {
    int unused;
};

namespace {

// A runaway (an alarm re-arming itself with delay 0 forever) must end the
// advance instead of hanging the test.
constexpr uint32_t MAX_WAKES_PER_ADVANCE = 1000000;

std::recursive_mutex stackMutex;
BoardSlot fakeBoard{0};

uint32_t tick = 0;
uint32_t lastWakeTick = 0;
bool programmed = false;
uint32_t expiry = 0;
uint32_t wakes = 0;
std::vector<uint32_t> timerArgs;
std::vector<CanFrame> frames;
uint8_t sendResult = 0;
uint32_t signals = 0;
FrameHook sendHook = nullptr;
FrameHook receiveHook = nullptr;

// The alarm thread runs now: it takes the lock, moves the time base to the
// current tick and runs the due alarms.
void wake() {
    programmed = false;
    std::lock_guard<std::recursive_mutex> lock(stackMutex);
    const uint32_t elapsed = tick - lastWakeTick;
    lastWakeTick = tick;
    ++wakes;
    runDueAlarms(elapsed);
}

// Programmed and at or before the current tick (wrapping arithmetic).
bool overdue() { return programmed && static_cast<int32_t>(tick - expiry) >= 0; }

}  // namespace

// ---- frame/port.h ------------------------------------------------------------

void initPortLayer() { lastWakeTick = tick; }
void releasePortLayer() {}
void lockStack() { stackMutex.lock(); }
void unlockStack() { stackMutex.unlock(); }

void startAlarmThread(AlarmCallback startup) {
    StackLock lock;
    armAlarm(nullptr, 0, startup, 0, 0);
}

void stopAlarmThread(AlarmCallback exitFn) {
    StackLock lock;
    if (exitFn) exitFn(nullptr, 0);
}

void armHardwareTimer(uint32_t ms) {
    timerArgs.push_back(ms);
    if (ms == 0xFFFFFFFFu) {
        programmed = false;
        return;
    }
    programmed = true;
    expiry = tick + ms;
}

uint32_t elapsedMs() { return tick - lastWakeTick; }

BoardSlot* openBoard(const BoardDescriptor*, MasterNode* node) {
    if (node) node->board = &fakeBoard;
    return &fakeBoard;
}

int32_t closeBoard(MasterNode* node) {
    if (node) node->board = nullptr;
    return 0;
}

uint8_t sendFrame(BoardSlot* slot, const CanFrame* frame) {
    if (!slot) return 1;
    if (sendHook) sendHook(frame);
    frames.push_back(*frame);
    return sendResult;
}

void setSendHook(FrameHook hook) { sendHook = hook; }
void setReceiveHook(FrameHook hook) { receiveHook = hook; }
bool inLibraryContext() { return false; }
void signalStackEvent() { ++signals; }
void waitStackEvent(uint32_t maxMs) { fakeport::advance(maxMs); }

// ---- test controls -------------------------------------------------------------

namespace fakeport {

void reset(uint32_t startTick) {
    tick = startTick;
    lastWakeTick = startTick;
    programmed = false;
    expiry = 0;
    wakes = 0;
    timerArgs.clear();
    frames.clear();
    sendResult = 0;
    signals = 0;
    sendHook = nullptr;
    receiveHook = nullptr;
}

uint32_t now() { return tick; }

void advance(uint32_t ms) {
    const uint32_t target = tick + ms;
    uint32_t left = ms;
    for (uint32_t n = 0; n < MAX_WAKES_PER_ADVANCE; ++n) {
        if (overdue()) {  // expired while the thread could not run, or due now
            wake();
            continue;
        }
        // Distance to the expiry in wrapping arithmetic, compared with the
        // distance still to go.
        if (!programmed || expiry - tick > left) {
            tick = target;
            return;
        }
        left -= expiry - tick;
        tick = expiry;
        wake();
    }
    std::fprintf(stderr, "fakeport: more than %u wake-ups in one advance, stopping\n",
                 static_cast<unsigned>(MAX_WAKES_PER_ADVANCE));
    tick = target;
}

void wakeNowIfDue() { advance(0); }

void wakeLate(uint32_t lockDelayMs) {
    if (!programmed) return;
    tick = expiry + lockDelayMs;
    wake();
}

void hold(uint32_t ms) { tick += ms; }

bool timerProgrammed() { return programmed; }
uint32_t timerExpiry() { return expiry; }
uint32_t wakeCount() { return wakes; }
const std::vector<uint32_t>& timerCalls() { return timerArgs; }
void clearTimerCalls() { timerArgs.clear(); }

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
    if (receiveHook) receiveHook(&frame);
    StackLock lock;
    dispatchFrame(node, &frame);
}

void receive(MasterNode* node, const std::string& candump) { receive(node, fromCandump(candump)); }

uint32_t signalCount() { return signals; }

std::string toCandump(const CanFrame& f) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03X#", static_cast<unsigned>(f.cobId & 0x7FF));
    std::string s(buf);
    const unsigned len = f.len > 8 ? 8 : f.len;
    if (f.rtr) {
        s += 'R';
        if (len) s += static_cast<char>('0' + len);
        return s;
    }
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", f.data[i]);
        s += buf;
    }
    return s;
}

CanFrame fromCandump(const std::string& text) {
    CanFrame f{};
    const auto hash = text.find('#');
    f.cobId = static_cast<uint16_t>(std::strtoul(text.substr(0, hash).c_str(), nullptr, 16));
    if (hash == std::string::npos) return f;
    const std::string data = text.substr(hash + 1);
    if (!data.empty() && (data[0] == 'R' || data[0] == 'r')) {
        f.rtr = 1;
        if (data.size() > 1 && data[1] >= '0' && data[1] <= '8') f.len = static_cast<uint8_t>(data[1] - '0');
        return f;
    }
    for (size_t i = 0; i + 1 < data.size() && f.len < 8; i += 2)
        f.data[f.len++] = static_cast<uint8_t>(std::strtoul(data.substr(i, 2).c_str(), nullptr, 16));
    return f;
}

}  // namespace fakeport
