// The socketcan backend where no CAN interface is needed: the bit rate the
// driver's timing bytes stand for, what is done with an interface in each
// state, and the adapter refusing to open on a bus it cannot have. Frames
// on a real kernel CAN stack are tested in tests/vcan (run under QEMU).
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include "controlcan/controlcan.h"
#include "controlcan/socketcan.h"
#include "controlcan/standin.h"
#include "driver/bit_timing.h"
#include "korbex.h"
#include "sim/drive.h"
#include "sim/embedded.h"

namespace sc = standin::detail::socketcan;

namespace {

// The text is the key of the driver's timing table, in kbit/s with any fraction cut off; bitRate
// is in bit/s, rounded to the nearest whole number. So "66" pairs with 66667 and "33" with 33333.
struct RateCase {
    const char* text;
    uint32_t bitRate;
};

// gtest finds this by argument type and prints the rate's key instead of the bytes of the struct.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.text; }

class BitRateOfTimingBytes : public ::testing::TestWithParam<RateCase> {};

// Goes from the text to the two timing bytes and back to a rate. The lookup is an ASSERT because
// without an entry the bytes would stay zero and the comparison would say nothing about the table.
TEST_P(BitRateOfTimingBytes, MatchesTheRateOfTheDriversTable) {
    BitTiming timing{};
    ASSERT_TRUE(lookupBitTiming(GetParam().text, &timing));
    EXPECT_EQ(sc::bitRateOf(timing.timing0, timing.timing1), GetParam().bitRate);
}

INSTANTIATE_TEST_SUITE_P(Table, BitRateOfTimingBytes,
                         ::testing::Values(RateCase{"10", 10000}, RateCase{"20", 20000}, RateCase{"33", 33333},
                                           RateCase{"40", 40000}, RateCase{"50", 50000}, RateCase{"66", 66667},
                                           RateCase{"80", 80000}, RateCase{"83", 83333}, RateCase{"100", 100000},
                                           RateCase{"125", 125000}, RateCase{"200", 200000}, RateCase{"250", 250000},
                                           RateCase{"400", 400000}, RateCase{"500", 500000}, RateCase{"666", 666667},
                                           RateCase{"800", 800000}, RateCase{"1000", 1000000}),
                         [](const ::testing::TestParamInfo<RateCase>& info) { return std::string("k") + info.param.text; });

// The state's values are, in order: up, has a CAN controller, bus-off, current bit rate.
struct PlanCase {
    const char* name;
    sc::LinkState state;
    sc::LinkAction action;
    const char* message;  // expected refusal text, "" for none
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class LinkPlan : public ::testing::TestWithParam<PlanCase> {};

// Each case asks for 500000 bit/s. The interface name follows from the controller flag, so the
// texts expected in the table must say can0 for a controller and vcan0 otherwise.
TEST_P(LinkPlan, DecidesWhatToDoWithTheInterface) {
    const PlanCase& c = GetParam();
    const std::string ifname = c.state.controller ? "can0" : "vcan0";
    const sc::LinkPlan plan = sc::planLink(ifname, c.state, 500000);
    EXPECT_EQ(plan.action, c.action);
    EXPECT_EQ(plan.message, c.message);
}

// The rate counts only for a controller that is already up: one that is down at 250000 is
// configured, while one running at 250000 is refused. A small deviation passes, as 499000 is 0.2 %
// below 500000. Bus-off leads to a restart even though the rate is right.
INSTANTIATE_TEST_SUITE_P(
    States, LinkPlan,
    ::testing::Values(
        PlanCase{"VcanUp", {true, false, false, 0}, sc::LinkAction::Use, ""},
        PlanCase{"VcanDown", {false, false, false, 0}, sc::LinkAction::Refuse, "vcan0 is down: run ip link set vcan0 up"},
        PlanCase{"ControllerDown", {false, true, false, 250000}, sc::LinkAction::Configure, ""},
        PlanCase{"ControllerUpAtTheRate", {true, true, false, 500000}, sc::LinkAction::Use, ""},
        PlanCase{"ControllerUpNearTheRate", {true, true, false, 499000}, sc::LinkAction::Use, ""},
        PlanCase{"ControllerUpAtAnotherRate", {true, true, false, 250000}, sc::LinkAction::Refuse,
                 "can0 runs at 250000 bit/s, not 500000: run ip link set can0 down && ip link set can0 type can "
                 "bitrate 500000 && ip link set can0 up"},
        PlanCase{"ControllerUpWithoutRate", {true, true, false, 0}, sc::LinkAction::Refuse,
                 "can0 runs at no bit rate, not 500000: run ip link set can0 down && ip link set can0 type can "
                 "bitrate 500000 && ip link set can0 up"},
        PlanCase{"ControllerBusOff", {true, true, true, 500000}, sc::LinkAction::Restart, ""}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// The refusal for a wrong rate ends in this same command, preceded there by taking the interface
// down.
TEST(SocketCanSetup, CommandIsTheOneToRun) {
    EXPECT_EQ(sc::setupCommand("can0", 500000), "ip link set can0 type can bitrate 500000 && ip link set can0 up");
}

// Each case runs in a process of its own: the bus backend is chosen once.
TEST(BusChoice, UnknownBusFailsTheOpenAndStartsNoDrive) {
    // Has to be set before the first open, which settles the backend for the rest of the process.
    setenv("CONTROLCAN_BUS", "socketcanx", 1);
    EXPECT_EQ(VCI_OpenDevice(4, 0, 0), 0u);
    EXPECT_EQ(standin::backendProblem(), "unknown CONTROLCAN_BUS 'socketcanx' (virtual, udp or socketcan)");
    // The driver's own entry point must fail as well and leave error 2, not just the direct
    // adapter call.
    EXPECT_FALSE(initDLL(500));
    EXPECT_EQ(getLastError(), 2);
    EXPECT_EQ(sim::embeddedDrive(1), nullptr);
}

TEST(BusChoice, MissingInterfaceFailsTheOpenWithWhatToDo) {
    setenv("CONTROLCAN_BUS", "socketcan", 1);
    setenv("CONTROLCAN_SOCKETCAN_IF", "kxmissing0", 1);
    // Clears any list inherited from the environment, so the missing drive at the end is due to
    // the failed open and not to a setting such as "none".
    unsetenv("CONTROLCAN_SIM_NODES");
    EXPECT_EQ(standin::backendName(), "socketcan");
    // Only the part naming the interface is fixed; the full text is printed on failure.
    EXPECT_NE(standin::backendProblem().find("no CAN interface kxmissing0"), std::string::npos)
        << standin::backendProblem();
    EXPECT_EQ(VCI_OpenDevice(4, 0, 0), 0u);
    EXPECT_FALSE(initDLL(500));
    EXPECT_EQ(getLastError(), 2);
    EXPECT_EQ(sim::embeddedDrive(1), nullptr);
}

// Puts the adapter on the UDP bus, which other processes can join, before a test opens it.
class SharedBusDrives : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CONTROLCAN_BUS", "udp", 1);
        // Derived from the process id so that tests running in parallel rarely share a bus: id
        // 41234 gives 20000 + 11234 = 31234. The result stays within 20000 to 49999.
        const std::string port = std::to_string(20000 + getpid() % 30000);
        setenv("CONTROLCAN_UDP_PORT", port.c_str(), 1);
        setenv("CONTROLCAN_UDP_GROUP", "239.74.163.9", 1);
    }
};

// With the same variable unset, the default in-process bus starts drive 1; on a shared bus it must
// not appear unasked.
TEST_F(SharedBusDrives, NoSimulatedDriveUnlessNamed) {
    unsetenv("CONTROLCAN_SIM_NODES");
    ASSERT_EQ(VCI_OpenDevice(4, 0, 0), 1u);
    EXPECT_EQ(sim::embeddedDrive(1), nullptr);
}

TEST_F(SharedBusDrives, TheNamedSimulatedDriveJoins) {
    setenv("CONTROLCAN_SIM_NODES", "3", 1);
    ASSERT_EQ(VCI_OpenDevice(4, 0, 0), 1u);
    // The list replaces the default instead of adding to it, so naming 3 does not bring drive 1
    // along.
    EXPECT_EQ(sim::embeddedDrive(1), nullptr);
    // ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(sim::embeddedDrive(3), nullptr);
    EXPECT_EQ(sim::embeddedDrive(3)->nodeId(), 3);
}

}  // namespace
