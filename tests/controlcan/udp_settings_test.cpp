// The udp bus's settings: a bad one keeps the adapter from opening, with a
// line naming the setting (as an unknown bus does); good ones open. Each
// case runs in a process of its own: the bus reads its settings once.
#include <gtest/gtest.h>
#include <cstdlib>
#include <ostream>
#include <string>
#include "controlcan/controlcan.h"
#include "controlcan/standin.h"
#include "korbex.h"
#include "vcan/vcan_support.h"

namespace {

// Each value is one test case: name becomes the case's suffix, and variable and value go into the
// environment. Names must be unique and made of letters, digits or underscores, as googletest
// requires.
struct Setting {
    const char* name;
    const char* variable;
    const char* value;
};

// The case's own variable is written last with overwrite on, so a port case replaces the default
// port set above it.
void useUdpWith(const Setting& s) {
    setenv("CONTROLCAN_BUS", "udp", 1);
    // Gives a port from 20000 to 49999 that differs between processes with nearby ids, so cases
    // run in parallel stay apart: process 61234 gets 20000 + 1234 = 21234.
    setenv("CONTROLCAN_UDP_PORT", std::to_string(20000 + getpid() % 30000).c_str(), 1);
    setenv("CONTROLCAN_SIM_NODES", "none", 1);
    setenv(s.variable, s.value, 1);
}

// Googletest finds this by argument lookup, so it has to stay in the namespace of Setting;
// otherwise a failure shows the struct's raw bytes.
void PrintTo(const Setting& s, std::ostream* os) { *os << s.variable << "=" << s.value; }

class BadUdpSetting : public ::testing::TestWithParam<Setting> {};

TEST_P(BadUdpSetting, RefusesTheOpenNamingTheSetting) {
    const Setting& s = GetParam();
    useUdpWith(s);
    // Must exist before the open, since the line is logged when the bus comes up.
    vcan::StderrCapture log;
    EXPECT_EQ(VCI_OpenDevice(4, 0, 0), 0u);
    const std::string named = std::string(s.variable) + " '" + s.value + "'";
    // rfind with position 0 is a prefix test: the problem has to start with, say, udp:
    // CONTROLCAN_UDP_PORT '70000', and whatever follows is free.
    EXPECT_EQ(standin::backendProblem().rfind("udp: " + named, 0), 0u) << standin::backendProblem();
    // One line, when the bus comes up.
    EXPECT_EQ(log.count("ControlCAN: udp: " + named), 1u) << log.text();
    EXPECT_EQ(log.count(": the adapter does not open\n"), 1u) << log.text();
    // The refusal has to reach callers of the higher-level library too. This runs after the log
    // counts, so they cover the direct open alone.
    EXPECT_FALSE(initDLL(500));
    EXPECT_EQ(getLastError(), 2);
}

// The values sit just past a limit or are only partly valid: 256 is one above the largest TTL,
// while 1e3 and the port with a trailing space begin with digits, so a parser that stops at the
// first bad character would accept them.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadUdpSetting,
    ::testing::Values(Setting{"GroupOctetOutOfRange", "CONTROLCAN_UDP_GROUP", "239.74.163.300"},
                      Setting{"GroupNotMulticast", "CONTROLCAN_UDP_GROUP", "198.51.100.7"},
                      Setting{"GroupIPv6NotMulticast", "CONTROLCAN_UDP_GROUP", "fd00::7"},
                      Setting{"GroupName", "CONTROLCAN_UDP_GROUP", "localhost"},
                      Setting{"PortWithExponent", "CONTROLCAN_UDP_PORT", "1e3"},
                      Setting{"PortTooLarge", "CONTROLCAN_UDP_PORT", "70000"},
                      Setting{"PortZero", "CONTROLCAN_UDP_PORT", "0"},
                      Setting{"PortNegative", "CONTROLCAN_UDP_PORT", "-5"},
                      Setting{"PortWithSpace", "CONTROLCAN_UDP_PORT", "43113 "},
                      Setting{"UnknownInterface", "CONTROLCAN_UDP_IF", "kxnosuch0"},
                      Setting{"AddressOfNoInterface", "CONTROLCAN_UDP_IF", "198.51.100.254"},
                      Setting{"TtlTooLarge", "CONTROLCAN_UDP_TTL", "256"},
                      Setting{"TtlNotANumber", "CONTROLCAN_UDP_TTL", "one"}),
    [](const ::testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

class GoodUdpSetting : public ::testing::TestWithParam<Setting> {};

TEST_P(GoodUdpSetting, Opens) {
    useUdpWith(GetParam());
    // Asked before the open, so a setting wrongly refused shows its message here and not just a 0
    // from the open.
    EXPECT_EQ(standin::backendProblem(), "");
    EXPECT_EQ(VCI_OpenDevice(4, 0, 0), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, GoodUdpSetting,
                         ::testing::Values(Setting{"LoopbackByName", "CONTROLCAN_UDP_IF", "lo"},
                                           Setting{"LoopbackByAddress", "CONTROLCAN_UDP_IF", "127.0.0.1"},
                                           Setting{"Ttl", "CONTROLCAN_UDP_TTL", "1"},
                                           Setting{"OtherGroup", "CONTROLCAN_UDP_GROUP", "239.74.163.77"},
                                           Setting{"IPv6Group", "CONTROLCAN_UDP_GROUP", "ff15::4b58"}),
                         [](const ::testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

}  // namespace
