// The master's NMT states, the services each state switches, the frames the
// transitions put on the bus, the dispatcher's gates and setNodeId.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "canopen/node.h"
#include "master/test_master.h"
#include "support/fake_port.h"

namespace {

// Drives the one shared master through setNodeState, setNodeId and frames fed in by fakeport, and
// checks the returned code, nodeState, the service switches and the trace of frames sent. States
// attaches the node to the fake port before each test and wraps state requests in the lock;
// Dispatch adds counting hooks and an RPDO mapping so that a dispatched frame leaves a mark. The
// SetNodeId tests use no fixture and compare dictionary values with a base plus the node id.
// Traces read as COB-ID, then data in bus order, so 16-bit values appear low byte first.
MasterNode* const node = &TestMaster;
// setNodeState returns this for a request it turns down; state and switches then stay as they
// were.
constexpr uint32_t REFUSED = 0xFFFFFFFFu;

// A comparable copy of the six switches, so that one EXPECT_EQ covers them together.
struct Services {
    int bootUp, sdo, emergency, sync, lifeGuard, pdo;
    bool operator==(const Services& o) const {
        return bootUp == o.bootUp && sdo == o.sdo && emergency == o.emergency && sync == o.sync &&
               lifeGuard == o.lifeGuard && pdo == o.pdo;
    }
};
// Lets gtest print the switches by name when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Services& s) {
    return os << "{boot " << s.bootUp << " sdo " << s.sdo << " emcy " << s.emergency << " sync " << s.sync
              << " guard " << s.lifeGuard << " pdo " << s.pdo << "}";
}
// Returns a copy, so a set taken before a request still holds the old values after it.
Services current() {
    const ServiceSwitches& s = node->switches;
    return {s.bootUp, s.sdo, s.emergency, s.sync, s.lifeGuard, s.pdo};
}

// The values follow the field order bootUp, sdo, emergency, sync, lifeGuard, pdo: STOPPED, {0, 0,
// 0, 0, 1, 0}, leaves just lifeGuard on.
const Services NONE = {0, 0, 0, 0, 0, 0};
const Services PRE_OPERATIONAL = {0, 1, 1, 1, 1, 0};
const Services OPERATIONAL = {0, 1, 1, 1, 1, 1};
const Services STOPPED = {0, 0, 0, 0, 1, 0};

// Gives the switches expected once a transition is complete. Initialisation has no case because a
// request for it ends in Pre-operational; Unknown takes the default, with everything off.
Services servicesOf(uint32_t state) {
    switch (state) {
    case 0x7F: return PRE_OPERATIONAL;
    case 0x05: return OPERATIONAL;
    case 0x04: return STOPPED;
    default: return NONE;
    }
}

// State callbacks that log which ran, with the state and services they saw.
std::vector<std::string> callbackLog;
// Reads the shared node while the callback runs, so an entry freezes what that callback could see,
// for example "op state 05 boot 0 pdo 1".
void logCallback(const char* name) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s state %02X boot %d pdo %d", name, static_cast<unsigned>(node->nodeState),
                  node->switches.bootUp, node->switches.pdo);
    callbackLog.push_back(buf);
}

class States : public ::testing::Test {
protected:
    void SetUp() override {
        fakeport::reset();
        fakeport::attach(node);
        callbackLog.clear();
    }
    // Returns the state reached, which can differ from the one asked for: 0x00 returns 0x7F. State
    // callbacks run inside this call and so already under the lock.
    uint32_t request(uint32_t state) {
        StackLock lock;
        return setNodeState(node, state);
    }
    // Replaces the default callbacks by logging ones (the default
    // pre-operational one still sends its Reset Node).
    void logCallbacks() {
        node->initialisation = [](MasterNode*) { logCallback("init"); };
        node->preOperational = [](MasterNode* n) {
            logCallback("preop");
            masterPreOperational(n);
        };
        node->operational = [](MasterNode*) { logCallback("op"); };
        node->stopped = [](MasterNode*) { logCallback("stopped"); };
    }
    void receive(const std::string& frame) { fakeport::receive(node, frame); }
};

}  // namespace

// ---- the state table -----------------------------------------------------------

TEST_F(States, EveryTransitionOfTheTable) {
    struct Case { uint32_t from, request, result; };
    // With the four valid requests these six make 10 requests from each of 4 states, 40 cases.
    // 0x0F is in the list because it is refused from everywhere except Unknown itself.
    const uint32_t others[] = {0x01, 0x02, 0x0F, 0x80, 0x81, 0xFFFFFFFF};
    std::vector<Case> cases;
    for (uint32_t from : {0x0Fu, 0x7Fu, 0x05u, 0x04u}) {
        // Initialisation is passed through, not rested in, so the answer is already
        // Pre-operational.
        cases.push_back({from, 0x00, 0x7F});
        cases.push_back({from, 0x7F, 0x7F});
        cases.push_back({from, 0x05, 0x05});
        cases.push_back({from, 0x04, 0x04});
        for (uint32_t other : others)
            cases.push_back({from, other, other == from ? from : REFUSED});  // Unknown asked from Unknown: same state
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "from " << c.from << " request " << c.request);
        // Each case from a fresh start: Unknown, then straight into the from-state.
        node->nodeState = NS_UNKNOWN;
        // Writing nodeState by hand moves no switches; without this line the services of the
        // previous case would still be on in Unknown.
        node->switches = ServiceSwitches{};
        // Unknown can only be set by hand as above: the table refuses 0x0F from the other states.
        if (c.from != NS_UNKNOWN) {
            ASSERT_EQ(request(c.from), c.from);
        }
        const Services before = current();
        const uint32_t result = request(c.request);
        EXPECT_EQ(result, c.result);
        // Also taken from 0x7F with request 0x00: the master runs through Initialisation and comes
        // back to 0x7F, so state and switches must match the earlier ones although callbacks ran.
        if (c.result == REFUSED || c.result == c.from) {
            EXPECT_EQ(node->nodeState, c.from);
            EXPECT_EQ(current(), before);
        } else {
            EXPECT_EQ(node->nodeState, c.result);
            EXPECT_EQ(current(), servicesOf(c.result));
        }
    }
}

TEST_F(States, InitialisationRefusesOperationalAndStoppedFromInside) {
    // Static so that the lambda below can use it without a capture; it therefore outlives a run
    // and is cleared first.
    static std::vector<uint32_t> answers;
    answers.clear();
    node->initialisation = [](MasterNode* n) {
        EXPECT_EQ(n->nodeState, NS_INITIALISATION);
        // These calls go straight to setNodeState because the outer request already holds the
        // lock. The first three must be refused, while asking for the current state returns that
        // state, 0.
        answers.push_back(setNodeState(n, NS_OPERATIONAL));
        answers.push_back(setNodeState(n, NS_STOPPED));
        answers.push_back(setNodeState(n, 0x42));
        answers.push_back(setNodeState(n, NS_INITIALISATION));
        EXPECT_EQ(n->nodeState, NS_INITIALISATION);
        EXPECT_EQ(current(), (Services{1, 0, 0, 0, 0, 0}));
    };
    // The refused inner requests must not disturb the outer one, which still goes on to
    // Pre-operational.
    EXPECT_EQ(request(NS_INITIALISATION), 0x7Fu);
    EXPECT_EQ(answers, (std::vector<uint32_t>{REFUSED, REFUSED, REFUSED, NS_INITIALISATION}));
}

// Four requests give five log entries, since the one for Initialisation runs both the init and the
// preop callback. The logged switches already belong to the new state, such as boot 1 in init and
// boot 0 in preop.
TEST_F(States, CallbacksRunAfterTheStateAndServicesAreSet) {
    logCallbacks();
    request(NS_INITIALISATION);
    request(NS_OPERATIONAL);
    request(NS_STOPPED);
    request(NS_PRE_OPERATIONAL);
    EXPECT_EQ(callbackLog, (std::vector<std::string>{
                               "init state 00 boot 1 pdo 0",
                               "preop state 7F boot 0 pdo 0",
                               "op state 05 boot 0 pdo 1",
                               "stopped state 04 boot 0 pdo 0",
                               "preop state 7F boot 0 pdo 0",
                           }));
}

TEST_F(States, SameStateRunsNothing) {
    ASSERT_EQ(request(NS_OPERATIONAL), 0x05u);
    // Installed after the first request, so anything in the log could only come from the repeated
    // one.
    logCallbacks();
    fakeport::clearSent();
    EXPECT_EQ(request(NS_OPERATIONAL), 0x05u);
    EXPECT_TRUE(callbackLog.empty());
    EXPECT_TRUE(fakeport::sent().empty());
}

// ---- frames on the bus ---------------------------------------------------------

TEST_F(States, InitialisationSendsBootUpThenResetNode) {
    EXPECT_EQ(request(NS_INITIALISATION), 0x7Fu);
    // 0x700 plus node id 0 with data 00 is the boot-up message; the second frame is NMT command
    // 0x81 for node 0, which addresses all nodes. The order matters: boot-up belongs to leaving
    // Initialisation, the reset to entering Pre-operational.
    EXPECT_EQ(fakeport::sentTrace(), (std::vector<std::string>{"700#00", "000#8100"}));
    fakeport::clearSent();
    EXPECT_EQ(request(NS_OPERATIONAL), 0x05u);
    EXPECT_TRUE(fakeport::sent().empty()) << "nothing configured to send in Operational";
}

TEST_F(States, ResetFromOperationalPassesThroughInitialisation) {
    ASSERT_EQ(request(NS_INITIALISATION), 0x7Fu);
    ASSERT_EQ(request(NS_OPERATIONAL), 0x05u);
    fakeport::clearSent();
    EXPECT_EQ(request(NS_INITIALISATION), 0x7Fu);
    EXPECT_EQ(fakeport::sentTrace(), (std::vector<std::string>{"700#00", "000#8100"}));
    EXPECT_EQ(node->switches.pdo, 0);
}

TEST_F(States, PreOperationalWithoutInitialisationSendsOnlyResetNode) {
    // Boot-up goes out only when leaving Initialisation.
    EXPECT_EQ(request(NS_PRE_OPERATIONAL), 0x7Fu);
    EXPECT_EQ(fakeport::sentTrace(), (std::vector<std::string>{"000#8100"}));
    fakeport::clearSent();
    request(NS_STOPPED);
    request(NS_OPERATIONAL);
    EXPECT_TRUE(fakeport::sent().empty());
    // Reset Node goes out on this entry from Operational too, so it is tied to entering
    // Pre-operational and not to the way there.
    request(NS_PRE_OPERATIONAL);
    EXPECT_EQ(fakeport::sentTrace(), (std::vector<std::string>{"000#8100"}));
}

TEST_F(States, BootUpCarriesTheNodeIdAndIsSkippedWhenUnset) {
    {
        StackLock lock;
        // The id is added to 0x700, giving 0x722 for the boot-up message. The Reset Node frame
        // carries no id of the master, so it is the same in both halves of the test.
        setNodeId(node, 0x22);
    }
    request(NS_INITIALISATION);
    EXPECT_EQ(fakeport::sentTrace(), (std::vector<std::string>{"722#00", "000#8100"}));
    fakeport::clearSent();
    {
        StackLock lock;
        setNodeId(node, 255);
    }
    request(NS_INITIALISATION);
    EXPECT_EQ(fakeport::sentTrace(), (std::vector<std::string>{"000#8100"}));
}

TEST_F(States, WithoutABoardNothingReachesTheBus) {
    node->board = nullptr;
    // The state machine must not depend on a working send path: both requests still report the
    // state they reached.
    EXPECT_EQ(request(NS_INITIALISATION), 0x7Fu);
    EXPECT_EQ(request(NS_OPERATIONAL), 0x05u);
    EXPECT_TRUE(fakeport::sent().empty());
}

// ---- services started and stopped by the switches -------------------------------

TEST_F(States, HeartbeatProducerRunsWhileLifeGuardIsOn) {
    *node->producerHbTime = 100;
    request(NS_INITIALISATION);
    request(NS_OPERATIONAL);
    fakeport::clearSent();
    // With a period of 100 ms, 250 ms hold the heartbeats at 100 and 200; the next is due after
    // the window. The data byte is the state at the time of sending, 05 here and 04 after the
    // stop.
    fakeport::advance(250);
    EXPECT_EQ(fakeport::sentTrace(), (std::vector<std::string>{"700#05", "700#05"}));
    fakeport::clearSent();
    request(NS_STOPPED);  // lifeGuard stays on in Stopped
    fakeport::advance(100);
    EXPECT_EQ(fakeport::sentTrace(), (std::vector<std::string>{"700#04"}));
}

namespace {
// rfind from position 0 can match only at the start, so this is a prefix test that drops frames of
// other services from the trace.
std::vector<std::string> syncFrames() {
    std::vector<std::string> out;
    for (const std::string& f : fakeport::sentTrace())
        if (f.rfind("080#", 0) == 0) out.push_back(f);
    return out;
}
}  // namespace

TEST_F(States, SyncProducerStopsInStopped) {
    *node->cobIdSync = 0x40000080;
    *node->commCyclePeriod = 10000;
    // The parameters above are stored directly through the node's pointers, so they must be in
    // place before this request switches the SYNC service on. Bit 30 of 0x40000080 makes the
    // master a producer, and 10000 us gives three SYNCs in 30 ms.
    request(NS_INITIALISATION);
    fakeport::clearSent();
    fakeport::advance(30);
    EXPECT_EQ(fakeport::sentTrace(), (std::vector<std::string>{"080#01", "080#02", "080#03"}));
    fakeport::clearSent();
    request(NS_STOPPED);
    fakeport::advance(100);
    EXPECT_TRUE(fakeport::sent().empty());
    request(NS_OPERATIONAL);
    fakeport::advance(10);
    EXPECT_EQ(syncFrames(), (std::vector<std::string>{"080#01"})) << "the counter starts again with production";
}

TEST_F(States, EmergencyRestartClearsTheErrorCountOnlyWhenSwitchedOn) {
    // Has to come before the count is set: this request switches emergency on, which would clear
    // the 3 again.
    request(NS_INITIALISATION);
    *node->errorCount = 3;
    request(NS_OPERATIONAL);
    EXPECT_EQ(*node->errorCount, 3) << "emergency already on: flag only";
    request(NS_STOPPED);
    EXPECT_EQ(*node->errorCount, 3) << "switching emergency off does nothing";
    // Stopped had the switch at 0, so this is a change from 0 to 1, and that change clears the
    // count.
    request(NS_PRE_OPERATIONAL);
    EXPECT_EQ(*node->errorCount, 0);
}

TEST_F(States, EventDrivenTpdoIsSentOnEnteringOperational) {
    const uint32_t map = 0x60400010;  // controlword, 16 bits
    const uint8_t count = 1, type = 255;
    const uint16_t controlword = 0x1234;
    uint32_t size = 0;
    // writeEntry takes the size by address; an assignment yields the variable itself, so &(size =
    // 4) sets it and passes it in one step. The mapping entry is written before the count in
    // sub-index 0, which puts it into use.
    writeEntry(node, 0x1A00, 1, &map, &(size = 4), false);
    writeEntry(node, 0x1A00, 0, &count, &(size = 1), false);
    writeEntry(node, 0x1800, 2, &type, &(size = 1), false);
    writeEntry(node, 0x6040, 0, &controlword, &(size = 2), false);
    request(NS_INITIALISATION);
    fakeport::clearSent();
    request(NS_OPERATIONAL);
    EXPECT_EQ(fakeport::sentTrace(), (std::vector<std::string>{"180#3412"}));
    fakeport::clearSent();
    // The controlword keeps its value, so the second 180#3412 shows that entering Operational is
    // enough to send it again.
    request(NS_PRE_OPERATIONAL);
    request(NS_OPERATIONAL);
    EXPECT_EQ(fakeport::sentTrace(), (std::vector<std::string>{"000#8100", "180#3412"}))
        << "leaving Operational forgot the last message";
}

TEST_F(States, SwitchingSdoOffFreesTheTransferLines) {
    uint32_t size = 4;
    const uint32_t toServer = 0x605, response = 0x585;
    const uint8_t server = 5;
    // Sets up client channel 0x1280 for server node 5: requests go out on 0x600 + 5, answers are
    // expected on 0x580 + 5.
    writeEntry(node, 0x1280, 1, &toServer, &size, false);
    writeEntry(node, 0x1280, 2, &response, &(size = 4), false);
    writeEntry(node, 0x1280, 3, &server, &(size = 1), false);
    // Polls the transfer to node 5. n goes in as the capacity of buf, and the lock is taken for
    // each poll, so it must not be called with the lock held.
    auto pending = [] {
        uint8_t buf[8];
        uint32_t n = sizeof buf, abort = 0;
        StackLock lock;
        return getSdoReadResult(node, 5, buf, &n, &abort);
    };
    request(NS_INITIALISATION);
    {
        StackLock lock;
        ASSERT_EQ(startSdoRead(node, 5, 0x6064, 0, TC_INTEGER32, nullptr), 0);
    }
    // An upload request: command 0x40, index 0x6064 low byte first, sub-index 0, then four unused
    // bytes. No answer is ever fed in, so the transfer stays open until something ends it.
    EXPECT_EQ(fakeport::sentTrace().back(), "605#4064600000000000");
    request(NS_OPERATIONAL);
    EXPECT_EQ(pending(), 0x03) << "sdo stays on: the upload keeps running";
    request(NS_STOPPED);
    EXPECT_EQ(pending(), 0x85) << "sdo switched off: no line in use";
}

// ---- dispatch gates ----------------------------------------------------------------

namespace {
// File-level because the hooks are plain functions with no place for a context; Dispatch::SetUp
// zeroes them.
int syncs, emergencies;
uint32_t lastEmergencyCode;
void countSync(MasterNode*) { ++syncs; }
// Packs sender and code into one number, node id above bit 16: node 1 with code 0x1000 gives
// 0x011000.
void countEmergency(MasterNode*, uint8_t nodeId, uint16_t code, uint8_t) {
    ++emergencies;
    lastEmergencyCode = (uint32_t(nodeId) << 16) | code;
}
}  // namespace

class Dispatch : public States {
protected:
    void SetUp() override {
        States::SetUp();
        syncs = emergencies = 0;
        lastEmergencyCode = 0;
        node->sync.post_sync = countSync;
        node->emcy.onEmergency = countEmergency;
        // RPDO 1 (COB-ID 0x200) writes the controlword.
        const uint32_t map = 0x60400010;
        const uint8_t count = 1;
        uint32_t size = 4;
        // Entry first, then the count of 1 below: the count tells how many entries are mapped, so
        // the entry has to be valid by then.
        writeEntry(node, 0x1600, 1, &map, &size, false);
        size = 1;
        writeEntry(node, 0x1600, 0, &count, &size, false);
    }
    // Reads the value back from the dictionary, the place where an accepted RPDO leaves its data.
    uint16_t controlword() {
        uint16_t v = 0;
        uint32_t size = 2;
        uint8_t type;
        readEntry(node, 0x6040, 0, &v, &size, &type, false);
        return v;
    }
};

// Sends one frame for each service in each state and looks for its effect. The rows run on the
// same node without a reset, so Unknown has to come first: no request leads back to it.
TEST_F(Dispatch, EachServiceIsReachedOnlyThroughItsGate) {
    struct Row { uint32_t state; bool sync, emergency, pdo, sdo, lifeGuard; };
    const Row rows[] = {
        {NS_UNKNOWN, false, false, false, false, false},
        {NS_PRE_OPERATIONAL, true, true, false, true, true},
        {NS_OPERATIONAL, true, true, true, true, true},
        {NS_STOPPED, false, false, false, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "state " << r.state);
        if (r.state != NS_UNKNOWN) {
            ASSERT_EQ(request(r.state), r.state);
        }
        // Entering Pre-operational has just sent a Reset Node, which must not be mixed up with the
        // SDO answer looked for below.
        fakeport::clearSent();
        syncs = emergencies = 0;
        // Back to Unknown, so that a heartbeat accepted in an earlier row cannot pass for one
        // accepted now.
        node->nmt.slaveStates[5] = NS_UNKNOWN;
        // Differs per row, so a value left by an earlier row cannot match. Operational writes
        // 0x1105, sent as 200#0511; in Stopped the expected 0x1104 must then not appear.
        uint16_t written = static_cast<uint16_t>(0x1100 + r.state);

        receive("080#");
        EXPECT_EQ(syncs, r.sync ? 1 : 0);
        receive("085#0010010000000000");
        EXPECT_EQ(emergencies, r.emergency ? 1 : 0);
        char pdo[16];
        std::snprintf(pdo, sizeof pdo, "200#%02X%02X", written & 0xFF, written >> 8);
        receive(pdo);
        EXPECT_EQ(controlword() == written, r.pdo);
        receive("705#05");
        EXPECT_EQ(node->nmt.slaveStates[5], r.lifeGuard ? 5u : 0x0Fu);
        receive("600#4000100000000000");  // upload 0x1000 sub 0
        // An upload request is answered on 0x580 plus node id 0; checking the last frame avoids
        // reading back() of an empty list.
        const bool answered = !fakeport::sent().empty() && fakeport::sent().back().cobId == 0x580;
        EXPECT_EQ(answered, r.sdo);
        if (r.sdo && answered) {
            EXPECT_EQ(fakeport::sentTrace().back(), "580#4300100092010204");
        }
    }
}

TEST_F(Dispatch, SyncIsOnlyTheFixedCobIdAndNeverAnEmergency) {
    request(NS_OPERATIONAL);
    // Even with another COB-ID configured, only 0x080 is a SYNC.
    *node->cobIdSync = 0x00000081;
    // 0x081 to 0x0FF are emergencies with the node id in the low seven bits: 0x081 is node 1
    // although SYNC is configured there, and 0x0FF below is node 127, hence 0x7F1234.
    receive("081#0010010000000000");
    EXPECT_EQ(syncs, 0);
    EXPECT_EQ(emergencies, 1);
    EXPECT_EQ(lastEmergencyCode, 0x011000u);
    receive("080#0010010000000000");
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(emergencies, 1);
    receive("0FF#3412000000000000");
    EXPECT_EQ(emergencies, 2);
    EXPECT_EQ(lastEmergencyCode, 0x7F1234u);
}

TEST_F(Dispatch, UnusedFunctionCodesAreDroppedInEveryState) {
    // The function code is the COB-ID shifted right by 7. The list covers codes 0, 2, 13 and 15,
    // mostly at both ends: 0x100 and 0x17F both give 2, 0x680 and 0x6FF both give 13.
    const char* frames[] = {"000#0100", "000#8100", "000#0200", "07F#0100", "100#11", "17F#11", "680#4000100000000000",
                            "6FF#4000100000000000", "780#00", "7E4#0500000000000000", "7E5#0500000000000000",
                            "7FF#R", "000#"};
    for (uint32_t state : {0x7Fu, 0x05u, 0x04u}) {
        ASSERT_EQ(request(state), state);
        fakeport::clearSent();
        syncs = emergencies = 0;
        for (const char* f : frames) receive(f);
        // COB-IDs beyond 11 bits never come from a board, but must be dropped.
        for (uint16_t cob : {0x800, 0x880, 0xD80, 0xFFFF}) {
            // Built as a raw frame with ids that would look valid if cut to 11 bits: 0x880 would
            // become 0x080, a SYNC, and 0xD80 would become 0x580.
            CanFrame raw{};
            raw.cobId = cob;
            raw.len = 8;
            fakeport::receive(node, raw);
        }
        EXPECT_EQ(node->nodeState, state) << "NMT commands never change the master's state";
        EXPECT_TRUE(fakeport::sent().empty());
        EXPECT_EQ(syncs + emergencies, 0);
        // No heartbeat may have been read out of these frames, so each slave is still Unknown.
        for (uint32_t s : node->nmt.slaveStates) EXPECT_EQ(s, 0x0Fu);
    }
}

TEST_F(Dispatch, NullFrameOrNodeIsIgnored) {
    // Operational opens the SYNC gate, so a count of 0 can only mean that the null arguments
    // stopped the work.
    request(NS_OPERATIONAL);
    CanFrame sync{};
    sync.cobId = 0x080;
    {
        StackLock lock;
        dispatchFrame(node, nullptr);
        dispatchFrame(nullptr, &sync);
    }
    EXPECT_EQ(syncs, 0);
}

// ---- setNodeId -------------------------------------------------------------------

namespace {
// A failed read is reported but does not end the test; v then keeps its start value of 0 unless
// the read changed it.
uint32_t u32(uint16_t index, uint8_t sub) {
    uint32_t v = 0, size = 4;
    uint8_t type;
    EXPECT_EQ(readEntry(node, index, sub, &v, &size, &type, false), 0u);
    return v;
}
// ASSERT_EQ returns only from this helper, so a failed write is reported and the calling test goes
// on.
void setU32(uint16_t index, uint8_t sub, uint32_t v) {
    uint32_t size = 4;
    ASSERT_EQ(writeEntry(node, index, sub, &v, &size, false), 0u);
}
void moveTo(uint8_t id) {
    StackLock lock;
    setNodeId(node, id);
}
// base is the value for node id 0; the default for another id is base + id.
struct Cob { uint16_t index; uint8_t sub; uint32_t base; };
const Cob movable[] = {
    {0x1200, 1, 0x600}, {0x1200, 2, 0x580}, {0x1400, 1, 0x200}, {0x1401, 1, 0x300}, {0x1402, 1, 0x400},
    {0x1403, 1, 0x500}, {0x1800, 1, 0x180}, {0x1801, 1, 0x280}, {0x1802, 1, 0x380}, {0x1803, 1, 0x480},
    {0x1014, 0, 0x080},
};
}  // namespace

// A value follows the id only while it equals the default of the old id. Going from 3 to 5, 0x1400
// holds 0x203 = 0x200 + 3 and becomes 0x205; 0x1401 holds 0x310 instead of 0x303 and stays.
TEST(SetNodeId, MovesDefaultsAndKeepsHandSetValues) {
    moveTo(3);
    EXPECT_EQ(*node->nodeId, 3);
    for (const Cob& c : movable) EXPECT_EQ(u32(c.index, c.sub), c.base + 3) << std::hex << c.index;
    setU32(0x1401, 1, 0x310);
    setU32(0x1803, 1, 0x80000483);  // disabled: differs from the default
    moveTo(5);
    EXPECT_EQ(*node->nodeId, 5);
    EXPECT_EQ(u32(0x1400, 1), 0x205u);
    EXPECT_EQ(u32(0x1401, 1), 0x310u);
    EXPECT_EQ(u32(0x1803, 1), 0x80000483u);
    EXPECT_EQ(u32(0x1200, 1), 0x605u);
    EXPECT_EQ(u32(0x1200, 2), 0x585u);
    EXPECT_EQ(u32(0x1014, 0), 0x85u);
    EXPECT_EQ(u32(0x1802, 1), 0x385u);
    // Client channels and SYNC carry no node id.
    EXPECT_EQ(u32(0x1280, 1), 0x600u);
    EXPECT_EQ(u32(0x1005, 0), 0x80u);
}

// With the id unset there is no old default to compare with, so hand-set values are overwritten as
// well: 0x310 becomes 0x307 and 0x1234 becomes 0x87.
TEST(SetNodeId, FromUnsetEveryValueTakesItsDefault) {
    moveTo(255);
    EXPECT_EQ(*node->nodeId, 255);
    for (const Cob& c : movable) EXPECT_EQ(u32(c.index, c.sub), c.base) << "255 moves nothing";
    setU32(0x1401, 1, 0x310);
    setU32(0x1014, 0, 0x1234);
    moveTo(7);
    EXPECT_EQ(*node->nodeId, 7);
    for (const Cob& c : movable) EXPECT_EQ(u32(c.index, c.sub), c.base + 7) << std::hex << c.index;
}

TEST(SetNodeId, OnlyTheFirstFourRecordsOfARangeAndOnlyPresentRangesMove) {
    // A dictionary with five RPDO records and no SDO server, TPDO or EMCY.
    static uint32_t cob[5] = {0x200, 0x300, 0x400, 0x500, 0x600};
    static uint8_t count = 1, id = 0;
    static ObjectEntry e1000[] = {{ACCESS_RO, TC_UNSIGNED32, 4, &cob[4]}};
    static ObjectEntry rpdo[5][2] = {};
    // Position 0 holds object 0x1000 and the loop fills 1 to 5 with the RPDO records, in rising
    // index order.
    static ObjectIndex table[6] = {{e1000, 1, 0x1000}};
    for (int k = 0; k < 5; ++k) {
        rpdo[k][0] = {ACCESS_RO, TC_UNSIGNED8, 1, &count};
        rpdo[k][1] = {ACCESS_RW, TC_UNSIGNED32, 4, &cob[k]};
        table[k + 1] = {rpdo[k], 2, static_cast<uint16_t>(0x1400 + k)};
    }
    // First and last table position of each service, with RPDO in the third place: 1 to 5.
    // Position 0 is object 0x1000, so 0 can stand for a range that is absent.
    static const ServicePositions first = {0, 0, 1, 0, 0, 0};
    static const ServicePositions last = {0, 0, 5, 0, 0, 0};
    MasterNode small{};
    small.indexTable = table;
    small.indexCount = 6;
    small.firstOfService = &first;
    small.lastOfService = &last;
    small.nodeId = &id;
    setNodeId(&small, 9);
    EXPECT_EQ(id, 9);
    // The fifth record keeps 0x600 although it lies inside the range given by first and last.
    EXPECT_EQ(std::vector<uint32_t>(cob, cob + 5), (std::vector<uint32_t>{0x209, 0x309, 0x409, 0x509, 0x600}));
}

TEST(SetNodeId, InvalidIdsChangeNothing) {
    // Valid ids are 1 to 127, with 255 for unset; 128 and 254 are the edges of the gap between
    // them.
    for (int id : {0, 128, 200, 254}) {
        moveTo(static_cast<uint8_t>(id));
        EXPECT_EQ(*node->nodeId, 0) << id;
        for (const Cob& c : movable) EXPECT_EQ(u32(c.index, c.sub), c.base) << id;
    }
}
