// CiA 301 conformance of the node core: SYNC, PDO length and mapping,
// store/restore signatures, heartbeat consumers and error behaviour. Each
// row puts raw frames into a peer (the library's master, or a detached
// simulated drive) and expects exactly the frames CiA 301 requires back, at
// their times, and the dictionary values it requires, read back by SDO.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "conformance/core_peer.h"

namespace {

using namespace core301;

struct Step {
    enum Kind { Frame, WaitUs, HostState } kind;
    std::string frame;
    uint64_t value;
};
Step in(const std::string& frame) { return {Step::Frame, frame, 0}; }
Step waitUs(uint64_t us) { return {Step::WaitUs, "", us}; }
Step host(uint32_t state) { return {Step::HostState, "", state}; }

struct Effect {
    uint16_t index;
    uint8_t sub;
    uint32_t value;
    unsigned size;
};

struct Row {
    std::string name;
    std::vector<Step> setup;  // configuration; every SDO answer must confirm
    std::vector<Step> steps;
    std::vector<Sent> out;    // everything the peer sends during the steps
    std::vector<Effect> effects;
    std::function<void()> check;  // what the bus does not show, if anything
};

void apply(Peer& peer, const Step& s) {
    switch (s.kind) {
    case Step::Frame: peer.receive(s.frame); break;
    case Step::WaitUs: peer.advanceUs(s.value); break;
    case Step::HostState: static_cast<MasterPeer&>(peer).hostSetsState(static_cast<uint32_t>(s.value)); break;
    }
}

void run(Peer& peer, const Row& row) {
    for (const Step& s : row.setup) apply(peer, s);
    for (const Sent& s : peer.take())
        ASSERT_NE(s.frame.rfind(cob(peer.sdoResponse()) + "80", 0), 0u) << "set-up refused: " << s.frame;
    peer.restartClock();
    for (const Step& s : row.steps) apply(peer, s);
    EXPECT_EQ(peer.take(), row.out);
    for (const Effect& e : row.effects) {
        peer.receive(upload(peer.sdoRequest(), e.index, e.sub));
        const std::vector<Sent> answer = peer.take();
        ASSERT_FALSE(answer.empty()) << std::hex << e.index;
        EXPECT_EQ(answer.back().frame, uploaded(peer.sdoResponse(), e.index, e.sub, e.value, e.size));
    }
    if (row.check) row.check();
}

// Frames of one peer's SDO server.
struct Sdo {
    uint16_t request, response;
    Step write(uint16_t index, uint8_t sub, uint32_t value, unsigned size = 4) const {
        return in(download(request, index, sub, value, size));
    }
    Sent ok(uint64_t at, uint16_t index, uint8_t sub) const { return {at, downloaded(response, index, sub)}; }
    Sent refused(uint64_t at, uint16_t index, uint8_t sub, uint32_t code) const {
        return {at, aborted(response, index, sub, code)};
    }
};

constexpr uint32_t SAVE = 0x65766173;
constexpr uint32_t LOAD = 0x64616F6C;
constexpr uint32_t VALUE_RANGE = 0x06090030;
constexpr uint32_t DEVICE_STATE = 0x08000022;
constexpr uint32_t CANNOT_STORE = 0x08000020;
constexpr uint32_t PDO_LENGTH = 0x06040042;
constexpr uint32_t PARAMETER_INCOMPATIBLE = 0x06040043;
constexpr uint16_t EMCY_ID = 0x0FF;  // the master's EMCY where a row enables one

const Sdo master{0x600, 0x580};

// SYNC frames with the counter from 1, every period, until `until`.
std::vector<Sent> syncs(uint32_t periodUs, uint64_t until, uint8_t overflow, uint64_t from = 0) {
    std::vector<Sent> out;
    uint8_t counter = 1;
    for (uint64_t t = from + periodUs; t <= until; t += periodUs) {
        out.push_back({t, overflow > 1 ? "080#" + hex(counter, 1) : "080#"});
        counter = counter >= overflow ? 1 : static_cast<uint8_t>(counter + 1);
    }
    return out;
}

template <typename T>
std::vector<T> joined(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<Sent> join(std::vector<Sent> a, const std::vector<Sent>& b) { return joined(std::move(a), b); }
std::vector<Step> join_steps(std::vector<Step> a, const std::vector<Step>& b) { return joined(std::move(a), b); }

Row syncPeriodRow(uint32_t periodUs, uint64_t forUs) {
    return {"SyncPeriod" + std::to_string(periodUs) + "us",
            {},
            {master.write(0x1006, 0, periodUs), master.write(0x1005, 0, 0x40000080), waitUs(forUs)},
            join({master.ok(0, 0x1006, 0), master.ok(0, 0x1005, 0)}, syncs(periodUs, forUs, 10)),
            {{0x1006, 0, periodUs, 4}}};
}

// RPDO 1 maps 0x6064 (32 bits) and 0x6077 (16 bits); the master Operational.
std::vector<Step> rpdoSetup(bool emcy) {
    std::vector<Step> s;
    if (emcy) s.push_back(master.write(0x1014, 0, EMCY_ID));
    for (const Step& w : {master.write(0x1600, 0, 0, 1), master.write(0x1600, 1, 0x60640020),
                          master.write(0x1600, 2, 0x60770010), master.write(0x1600, 0, 2, 1)})
        s.push_back(w);
    s.push_back(host(NS_OPERATIONAL));
    return s;
}

// Node 3 supervised with 50 ms, heard once; EMCY on; the master Operational;
// error behaviour 0x1029.1 as given.
std::vector<Step> supervisionSetup(uint8_t behaviour) {
    return {master.write(0x1014, 0, EMCY_ID), master.write(0x1029, 1, behaviour, 1),
            master.write(0x1016, 1, 0x00030032), host(NS_OPERATIONAL), in("703#05")};
}

const std::string emcyHeartbeat = cob(EMCY_ID) + "3081110300000000";  // 0x8130, register 0x11, node 3
const std::string emcyReset = cob(EMCY_ID) + "0000000000000000";

// Rules a master and a slave share, on the SDO server sdo. prepareMapping:
// what makes TPDO 1's mapping writable; capability: what 0x1010.1 and
// 0x1011.1 read (the library's master saves and restores nothing).
std::vector<Row> sharedRows(const Sdo& sdo, const std::vector<Step>& prepareMapping, uint32_t capability) {
    return {
        // Store and restore: only the signatures are taken.
        {"StoreTakesOnlyTheSaveSignature",
         {},
         {sdo.write(0x1010, 1, SAVE), sdo.write(0x1010, 1, 0), sdo.write(0x1010, 1, LOAD)},
         {sdo.ok(0, 0x1010, 1), sdo.refused(0, 0x1010, 1, CANNOT_STORE), sdo.refused(0, 0x1010, 1, CANNOT_STORE)},
         {{0x1010, 1, capability, 4}}},
        {"RestoreTakesOnlyTheLoadSignature",
         {},
         {sdo.write(0x1011, 1, LOAD), sdo.write(0x1011, 1, SAVE)},
         {sdo.ok(0, 0x1011, 1), sdo.refused(0, 0x1011, 1, CANNOT_STORE)},
         {{0x1011, 1, capability, 4}}},

        // SYNC counter overflow value: only while no period is set, 0 or 2-240.
        {"SyncCounterChangedWhilePeriodSetIsRefused",
         {sdo.write(0x1006, 0, 0), sdo.write(0x1019, 0, 0, 1), sdo.write(0x1006, 0, 1000)},
         {sdo.write(0x1019, 0, 5, 1)},
         {sdo.refused(0, 0x1019, 0, DEVICE_STATE)},
         {{0x1019, 0, 0, 1}}},
        {"SyncCounterOneIsRefused",
         {sdo.write(0x1006, 0, 0)},
         {sdo.write(0x1019, 0, 1, 1), sdo.write(0x1019, 0, 241, 1), sdo.write(0x1019, 0, 240, 1)},
         {sdo.refused(0, 0x1019, 0, VALUE_RANGE), sdo.refused(0, 0x1019, 0, VALUE_RANGE), sdo.ok(0, 0x1019, 0)},
         {{0x1019, 0, 240, 1}}},

        // PDO mapping beyond 64 bits.
        {"TpdoMappingOfEightyBitsIsRefused",
         joined(prepareMapping, {sdo.write(0x1A00, 0, 0, 1), sdo.write(0x1A00, 1, 0x607A0020),
                                 sdo.write(0x1A00, 2, 0x60FF0020), sdo.write(0x1A00, 3, 0x60400010)}),
         {sdo.write(0x1A00, 0, 3, 1), sdo.write(0x1A00, 0, 2, 1)},
         {sdo.refused(0, 0x1A00, 0, PDO_LENGTH), sdo.ok(0, 0x1A00, 0)},
         {{0x1A00, 0, 2, 1}}},
    };
}

std::vector<Row> masterRows() {
    std::vector<Row> rows = {
        // 0x1006 in microseconds, produced to the microsecond.
        syncPeriodRow(250, 2000),
        syncPeriodRow(500, 3000),
        syncPeriodRow(1000, 4000),
        syncPeriodRow(1500, 6000),
        syncPeriodRow(2500, 10000),
        {"SyncPeriodTheSchedulerCannotHoldIsRefused",
         {},
         {master.write(0x1006, 0, 99), master.write(0x1006, 0, 1)},
         {master.refused(0, 0x1006, 0, VALUE_RANGE), master.refused(0, 0x1006, 0, VALUE_RANGE)},
         {{0x1006, 0, 1000000, 4}}},
        {"TpdoInhibitTimeInHundredsOfMicroseconds",
         {master.write(0x1A00, 0, 0, 1), master.write(0x1A00, 1, 0x60400010), master.write(0x1A00, 0, 1, 1),
          master.write(0x1800, 2, 255, 1), master.write(0x1800, 3, 25, 2), host(NS_OPERATIONAL), waitUs(10000)},
         {master.write(0x1800, 5, 1, 2), waitUs(10000)},  // the event timer asks every ms
         {{0, "180#0000"}, master.ok(0, 0x1800, 5), {2500, "180#0000"}, {5000, "180#0000"}, {7500, "180#0000"},
          {10000, "180#0000"}}},

        // A PDO shorter than its mapping is not processed; EMCY 0x8210.
        {"ShortRpdoIsNotProcessedAndSignalled",
         rpdoSetup(true),
         {in("200#3412")},
         {{0, cob(EMCY_ID) + "1082110000000000"}},
         {{0x6064, 0, 0, 4}, {0x6077, 0, 0, 2}, {0x1001, 0, 0x11, 1}, {0x1003, 0, 1, 1}, {0x1003, 1, 0x8210, 4}}},
        {"RpdoOfItsLengthAfterAShortOneEndsTheError",
         join_steps(rpdoSetup(true), {in("200#3412")}),
         {in("200#44332211BBAA")},
         {{0, emcyReset}},
         {{0x6064, 0, 0x11223344, 4}, {0x6077, 0, 0xAABB, 2}, {0x1001, 0, 0, 1}}},
        {"ShortRpdoWithoutAnEmcyOfItsOwnSendsNone",  // node id 0: EMCY 0x080 is SYNC's
         rpdoSetup(false),
         {in("200#3412")},
         {},
         {{0x6064, 0, 0, 4}, {0x1001, 0, 0x11, 1}}},

        // SYNC counter 0x1019.
        {"SyncCounterFromOneToTheOverflowValue",
         {master.write(0x1006, 0, 0), master.write(0x1019, 0, 3, 1)},
         {master.write(0x1006, 0, 1000), master.write(0x1005, 0, 0x40000080), waitUs(4000)},
         join({master.ok(0, 0x1006, 0), master.ok(0, 0x1005, 0)}, syncs(1000, 4000, 3))},
        {"SyncCounterZeroSendsNoData",
         {master.write(0x1006, 0, 0), master.write(0x1019, 0, 0, 1)},
         {master.write(0x1006, 0, 1000), master.write(0x1005, 0, 0x40000080), waitUs(2000)},
         join({master.ok(0, 0x1006, 0), master.ok(0, 0x1005, 0)}, syncs(1000, 2000, 0))},
        {"SyncIdentifierKeptWhileProducing",
         {master.write(0x1006, 0, 0), master.write(0x1019, 0, 0, 1), master.write(0x1006, 0, 1000),
          master.write(0x1005, 0, 0x40000080)},
         {master.write(0x1005, 0, 0x40000081), master.write(0x1005, 0, 0x40000080), waitUs(1000)},
         {master.refused(0, 0x1005, 0, VALUE_RANGE), master.ok(0, 0x1005, 0), {1000, "080#"}},
         {{0x1005, 0, 0x40000080, 4}}},
        {"SyncIdentifierChangedAfterProductionStopped",
         {master.write(0x1006, 0, 0), master.write(0x1019, 0, 0, 1), master.write(0x1006, 0, 1000),
          master.write(0x1005, 0, 0x40000080)},
         {master.write(0x1005, 0, 0x80), master.write(0x1005, 0, 0x40000081), waitUs(1000)},
         {master.ok(0, 0x1005, 0), master.ok(0, 0x1005, 0), {1000, "081#"}}},
        {"SyncExtendedIdentifierIsRefused",
         {},
         {master.write(0x1005, 0, 0x20000080), master.write(0x1005, 0, 0x00000880)},
         {master.refused(0, 0x1005, 0, VALUE_RANGE), master.refused(0, 0x1005, 0, VALUE_RANGE)},
         {{0x1005, 0, 0x80, 4}}},

        // Heartbeat consumers and error behaviour.
        {"SecondConsumerEntryForOneNodeIsRefused",
         {master.write(0x1016, 1, 0x00030064)},
         {master.write(0x1016, 2, 0x00030032), master.write(0x1016, 2, 0x00030000), master.write(0x1016, 3, 0x00040032)},
         {master.refused(0, 0x1016, 2, PARAMETER_INCOMPATIBLE), master.ok(0, 0x1016, 2), master.ok(0, 0x1016, 3)},
         {{0x1016, 2, 0x00030000, 4}, {0x1016, 3, 0x00040032, 4}}},
        {"LostNodeMakesTheOperationalMasterPreOperational",  // 0x1029.1 = 0; no node is reset
         supervisionSetup(0),
         {waitUs(50000), in("700#R")},
         {{50000, emcyHeartbeat}, {50000, "700#7F"}},
         {{0x1001, 0, 0x11, 1}}},
        {"LostNodeWithNoReactionLeavesTheMasterOperational",
         supervisionSetup(1),
         {waitUs(50000), in("700#R")},
         {{50000, emcyHeartbeat}, {50000, "700#05"}},
         {{0x1001, 0, 0x11, 1}}},
        {"LostNodeStopsTheMaster",  // 0x1029.1 = 2; SDO is off in Stopped
         supervisionSetup(2),
         {waitUs(50000), in("700#R")},
         {{50000, emcyHeartbeat}, {50000, "700#04"}}},
        {"HeartbeatAgainEndsTheCommunicationError",
         join_steps(supervisionSetup(1), {waitUs(50000)}),
         {in("703#05")},
         {{0, emcyReset}},
         {{0x1001, 0, 0, 1}}},
        {"HeartbeatByteThatIsNoStateIsAnError",  // fed no supervision: the entry runs out
         supervisionSetup(1),
         {in("703#55"), waitUs(20000), in("703#01"), waitUs(20000), in("703#0F"), waitUs(20000)},
         {{50000, emcyHeartbeat}},
         {},
         [] {
             EXPECT_EQ(invalidStatesFrom(3), 3u);
             EXPECT_EQ(TestMaster.nmt.slaveStates[3], static_cast<uint32_t>(NS_DISCONNECTED)) << "from the time-out";
         }},
        {"HeartbeatStateOneIsNotTakenAsDisconnected",
         {},
         {in("703#05"), in("703#01"), in("703#0F")},
         {},
         {},
         [] { EXPECT_EQ(TestMaster.nmt.slaveStates[3], static_cast<uint32_t>(NS_OPERATIONAL)); }},

    };
    for (Row& r : sharedRows(master, {}, 0)) rows.push_back(std::move(r));
    return rows;
}

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class MasterConformance : public ::testing::TestWithParam<Row> {};

TEST_P(MasterConformance, Row) {
    MasterPeer peer;
    run(peer, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cia301, MasterConformance, ::testing::ValuesIn(masterRows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// The simulated drive (node 1) to the same rules; its TPDO mapping changes
// only while the TPDO is not valid, and it saves and restores on command.
const Sdo drive{0x601, 0x581};

std::vector<Row> driveRows() {
    return sharedRows(drive, {drive.write(0x1800, 1, 0x80000181)}, 1);
}

class DriveConformance : public ::testing::TestWithParam<Row> {};

TEST_P(DriveConformance, Row) {
    DrivePeer peer(1);
    run(peer, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cia301, DriveConformance, ::testing::ValuesIn(driveRows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
