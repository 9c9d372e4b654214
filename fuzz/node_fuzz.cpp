// Fuzz target: the master's node core (SDO server, client and block
// transfers, PDO, SYNC, NMT error control, EMCY) on the deterministic port.
//
// Input: a program of op bytes.
//   0x00-0x7F  frame: cob-id = (op & 7) << 8 | next byte; flags byte
//              (bit 4 remote, low nibble length 0-15); then min(len, 8)
//              data bytes
//   0x80-0xBF  clock step (fuzz::stepMs, 200 ms strides up to 6.4 s: SDO
//              and heartbeat time-outs)
//   0xC0-0xDF  host SDO request to node 1 + next % 9: read, or write of
//              next * 37 bytes (op bit 0), index and sub-index follow
//   0xE0-0xEF  host takes the result of node 1 + next % 9 into a buffer of
//              next * 16 bytes, or closes its line (op bit 0)
//   0xF0-0xFF  host NMT calls, by op >> 2 & 3: the master's own state
//              (op & 3: operational, pre-operational, stopped,
//              initialisation); setNodeId(next); a guard request to node
//              next; the NMT command next to node next
// The master starts each input from its state at load, in Operational;
// after the program its SDO server must still serve.
#include <cstring>
#include <vector>

#include "canopen/alarm.h"
#include "canopen/node.h"
#include "fuzz/fuzz_input.h"
#include "master/test_master.h"
#include "support/fake_port.h"

namespace {

constexpr uint32_t MAX_TRANSFER = 0x20000;
constexpr uint32_t INLINE_SIZE = 32;
constexpr unsigned CLIENT_CHANNELS = 9;

[[noreturn]] void fail(const char* what, unsigned long detail = 0) { fuzz::fail("node", what, detail); }

struct Snapshot {
    MasterNode node;
    std::vector<std::vector<uint8_t>> values;  // every entry's storage
};

Snapshot& atLoad() {
    static Snapshot s = [] {
        Snapshot t;
        t.node = TestMaster;
        for (uint16_t i = 0; i < TestMaster.indexCount; ++i) {
            const ObjectIndex& r = TestMaster.indexTable[i];
            for (uint8_t k = 0; k < r.count; ++k) {
                const auto* p = static_cast<const uint8_t*>(r.entries[k].value);
                t.values.emplace_back(p, p + r.entries[k].size);
            }
        }
        return t;
    }();
    return s;
}

void restoreDictionary(const Snapshot& s) {
    size_t n = 0;
    for (uint16_t i = 0; i < TestMaster.indexCount; ++i) {
        const ObjectIndex& r = TestMaster.indexTable[i];
        for (uint8_t k = 0; k < r.count; ++k, ++n) std::memcpy(r.entries[k].value, s.values[n].data(), s.values[n].size());
    }
}

void allOff() {
    const ServiceSwitches off{};
    switchServices(&TestMaster, &off);
    resetAllSdoLines(&TestMaster);
}

// Every service stopped, every line free: nothing may still hold an alarm.
void checkNoAlarmLeft() {
    for (int i = 0; i < MAX_ALARMS; ++i)
        if (alarmTable[i].state != ALARM_FREE) fail("alarm still armed with every service off", unsigned(i));
}

void checkLines() {
    for (int i = 0; i < SDO_MAX_LINES; ++i) {
        const SdoLine& l = TestMaster.sdo.lines[i];
        if (l.heapData && l.heapSize > MAX_TRANSFER) fail("line buffer above the transfer limit", l.heapSize);
        if (!l.heapData && l.heapSize != 0) fail("heap size without a buffer", unsigned(i));
        const uint32_t held = l.heapData ? l.heapSize : INLINE_SIZE;
        if (l.offset > held && l.state != SDO_LINE_FREE && l.state != SDO_ABORTED_LOCALLY)
            fail("line position beyond its buffer", l.offset);
        if (l.state == SDO_LINE_FREE && (l.heapData || l.timer != NO_ALARM)) fail("free line still holds something", unsigned(i));
        if (l.timer != NO_ALARM && (l.timer < 0 || l.timer >= MAX_ALARMS)) fail("line timer out of the table", unsigned(i));
    }
    if (lastUsedAlarm < -1 || lastUsedAlarm >= MAX_ALARMS) fail("last used alarm out of the table", unsigned(lastUsedAlarm));
}

size_t checkedFrames = 0;
void checkSent() {
    const std::vector<CanFrame>& sent = fakeport::sent();
    for (; checkedFrames < sent.size(); ++checkedFrames) {
        const CanFrame& f = sent[checkedFrames];
        if (f.len > 8) fail("frame sent with more than 8 bytes", f.len);
        // The COB-ID is not checked: SYNC and SDO take the low 16 bits of
        // their dictionary COB-IDs as they are, the adapter keeps 11 of them.
    }
    // The records are for checking only; keep them small.
    fakeport::clearTimerCalls();
    if (sent.size() > 4096) {
        fakeport::clearSent();
        checkedFrames = 0;
    }
}

void start() {
    static const Snapshot& s = atLoad();
    {
        StackLock lock;
        allOff();
        checkNoAlarmLeft();
        TestMaster = s.node;
        restoreDictionary(s);
        std::memset(alarmTable, 0, sizeof alarmTable);
        lastUsedAlarm = -1;
        totalSleepTimeUs = NO_WAKE_US;
        totalSleepTime = 0xFFFFFFFFu;
    }
    fakeport::reset();
    fakeport::attach(&TestMaster);
    checkedFrames = 0;
    StackLock lock;
    if (setNodeState(&TestMaster, NS_INITIALISATION) != NS_PRE_OPERATIONAL) fail("master did not start");
    // Client channel k talks to node k + 1.
    for (unsigned k = 0; k < CLIENT_CHANNELS; ++k) {
        const uint8_t id = uint8_t(k + 1);
        uint32_t toServer = 0x600u + id, toClient = 0x580u + id, size = 4;
        writeEntry(&TestMaster, uint16_t(0x1280 + k), 1, &toServer, &size, false);
        size = 4;
        writeEntry(&TestMaster, uint16_t(0x1280 + k), 2, &toClient, &size, false);
        size = 1;
        writeEntry(&TestMaster, uint16_t(0x1280 + k), 3, &id, &size, false);
    }
    if (setNodeState(&TestMaster, NS_OPERATIONAL) != NS_OPERATIONAL) fail("master did not enter Operational");
}

void frame(fuzz::Input& in, uint8_t op) {
    CanFrame f{};
    f.cobId = uint16_t((op & 7) << 8 | in.u8());
    const uint8_t flags = in.u8();
    f.rtr = (flags >> 4) & 1;
    f.len = flags & 0x0F;
    const unsigned n = f.len > 8 ? 8 : f.len;
    for (unsigned i = 0; i < n; ++i) f.data[i] = in.u8();
    fakeport::receive(&TestMaster, f);
}

void step(uint8_t op) {
    const uint32_t ms = fuzz::stepMs(op, 200);
    const uint32_t before = fakeport::wakeCount();
    for (uint32_t t = 0; t < ms; t += 100) fakeport::advance(ms - t < 100 ? ms - t : 100);
    if (ms == 0) fakeport::wakeNowIfDue();
    // 32 alarms can ask for at most 32 wake-ups a millisecond; more is a
    // runaway.
    const uint32_t wakes = fakeport::wakeCount() - before;
    if (wakes > 33u * (ms + 1)) fail("alarm runaway", wakes);
}

uint8_t peerOf(fuzz::Input& in) { return uint8_t(1 + in.u8() % CLIENT_CHANNELS); }

void request(fuzz::Input& in, uint8_t op) {
    const uint8_t peer = peerOf(in);
    const uint32_t count = in.u8() * 37u;
    const uint16_t index = in.u16();
    const uint8_t sub = in.u8();
    StackLock lock;
    if (op & 1) {
        std::vector<uint8_t> data(count ? count : 1, uint8_t(index));
        startSdoWrite(&TestMaster, peer, index, sub, count, TC_UNSIGNED8, data.data(), nullptr);
    } else {
        startSdoRead(&TestMaster, peer, index, sub, TC_UNSIGNED8, nullptr);
    }
}

void result(fuzz::Input& in, uint8_t op) {
    const uint8_t peer = peerOf(in);
    const uint32_t room = in.u8() * 16u;
    StackLock lock;
    if (op & 1) {
        closeSdoLine(&TestMaster, peer, SDO_ROLE_CLIENT);
        return;
    }
    // A guard zone after the room the caller gives.
    constexpr uint32_t GUARD = 64;
    std::vector<uint8_t> buf(room + GUARD, 0xA5);
    uint32_t size = room, code = 0;
    const uint8_t state = getSdoReadResult(&TestMaster, peer, buf.data(), &size, &code);
    if (state == SDO_FINISHED && size > room) fail("result larger than the room given", size);
    for (uint32_t i = room; i < room + GUARD; ++i)
        if (buf[i] != 0xA5) fail("result written beyond the room given", i);
    uint32_t writeCode = 0;
    getSdoWriteResult(&TestMaster, peer, &writeCode);
}

void nmt(fuzz::Input& in, uint8_t op) {
    static const uint32_t states[4] = {NS_OPERATIONAL, NS_PRE_OPERATIONAL, NS_STOPPED, NS_INITIALISATION};
    StackLock lock;
    switch (op >> 2 & 3) {
    case 0: setNodeState(&TestMaster, states[op & 3]); break;
    case 1: setNodeId(&TestMaster, in.u8()); break;
    case 2: sendGuardRequest(&TestMaster, in.u8()); break;
    default: {
        const uint8_t command = in.u8();
        sendNmtCommand(&TestMaster, in.u8(), command);
        break;
    }
    }
}

uint32_t sdoCode(const CanFrame& f) {
    return uint32_t(f.data[4]) | uint32_t(f.data[5]) << 8 | uint32_t(f.data[6]) << 16 | uint32_t(f.data[7]) << 24;
}

uint32_t localU32(uint16_t index, uint8_t sub) {
    uint32_t v = 0, size = 4;
    uint8_t type = 0;
    readEntry(&TestMaster, index, sub, &v, &size, &type, false);
    return v;
}

// The SDO server of whatever the program left behind still serves: once
// the host has closed its lines and transfers in progress have timed out, a
// download and an upload of 0x1017 go through.
void checkServerServes() {
    {
        StackLock lock;
        for (unsigned k = 0; k < CLIENT_CHANNELS; ++k) closeSdoLine(&TestMaster, uint8_t(k + 1), SDO_ROLE_CLIENT);
        if (setNodeState(&TestMaster, NS_OPERATIONAL) != NS_OPERATIONAL) fail("master cannot return to Operational");
    }
    fakeport::advance(3500);
    const uint32_t toServer = localU32(0x1200, 1), toClient = localU32(0x1200, 2);
    if (toServer > 0x7FF || toClient > 0x7FF) return;  // moved out of reach by setNodeId(255)
    const auto ask = [&](const uint8_t (&d)[8]) {
        fakeport::clearSent();
        CanFrame f{};
        f.cobId = uint16_t(toServer);
        f.len = 8;
        std::memcpy(f.data, d, 8);
        fakeport::receive(&TestMaster, f);
        for (const CanFrame& a : fakeport::sent())
            if (a.cobId == toClient && a.len == 8) return a;
        fail("no SDO answer after the program");
    };
    const CanFrame written = ask({0x2B, 0x17, 0x10, 0x00, 0x34, 0x12, 0x00, 0x00});
    if (written.data[0] != 0x60) fail("download of 0x1017 refused after the program", sdoCode(written));
    const CanFrame read = ask({0x40, 0x17, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00});
    if (read.data[0] != 0x4B || read.data[4] != 0x34 || read.data[5] != 0x12)
        fail("upload of 0x1017 wrong after the program", sdoCode(read));
    checkedFrames = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    start();
    fuzz::Input in(data, size);
    while (!in.empty()) {
        const uint8_t op = in.u8();
        if (op < 0x80)
            frame(in, op);
        else if (op < 0xC0)
            step(op);
        else if (op < 0xE0)
            request(in, op);
        else if (op < 0xF0)
            result(in, op);
        else
            nmt(in, op);
        checkSent();
        StackLock lock;
        checkLines();
    }
    checkServerServes();
    return 0;
}
