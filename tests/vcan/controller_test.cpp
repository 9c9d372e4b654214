// The socketcan backend on CAN controllers (two SJA1000 boards of the
// virtual machine, can0 for the adapter, can1 for can-utils): the bit rate
// of the driver's timing bytes set on a down controller, a controller at
// another bit rate refused with the command to run, one at the bit rate
// taken as it is. Each case runs in a process of its own, from can0 down.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstdio>
#include <memory>
#include <string>
#include "controlcan/controlcan.h"
#include "korbex.h"
#include "vcan/vcan_support.h"

using vcan::Child;

namespace {

const char* const kIf = "can0";
const char* const kPeer = "can1";

std::string linkDetails() {
    std::string out;
    if (FILE* p = popen((vcan::ip() + "-details link show " + kIf).c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

class Controller : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CONTROLCAN_BUS", "socketcan", 1);
        setenv("CONTROLCAN_SOCKETCAN_IF", kIf, 1);
        unsetenv("CONTROLCAN_SIM_NODES");
        ASSERT_TRUE(vcan::run((vcan::ip() + "link set ") + kIf + " down"));
    }
    void TearDown() override { vcan::run((vcan::ip() + "link set ") + kIf + " down"); }

    static bool openAt(uint8_t timing0, uint8_t timing1) {
        if (VCI_OpenDevice(4, 0, 0) != 1) return false;
        VciInitConfig config{0x80000008, 0xFFFFFFFF, 0, 1, timing0, timing1, 0};
        return VCI_InitCAN(4, 0, 0, &config) == 1 && VCI_StartCAN(4, 0, 0) == 1;
    }
};

TEST_F(Controller, DownControllerIsSetToTheRateAndBroughtUp) {
    vcan::StderrCapture log;
    ASSERT_TRUE(openAt(0x01, 0x1C)) << log.text();  // 250 kbit/s
    const std::string details = linkDetails();
    EXPECT_NE(details.find("bitrate 250000"), std::string::npos) << details;
    EXPECT_NE(details.find(",UP"), std::string::npos) << details;
    EXPECT_EQ(log.count("can0 set to 250000 bit/s and brought up"), 1u) << log.text();

    // Frames both ways with the other controller.
    Child dump({"candump", "-L", kPeer});
    bool heard = false;
    for (int i = 0; i < 50 && !heard; ++i) {
        VciCanFrame f{};
        f.id = 0x1A5;
        f.dataLen = 2;
        f.data[0] = 0xBE;
        f.data[1] = 0xEF;
        ASSERT_EQ(VCI_Transmit(4, 0, 0, &f, 1), 1u);
        heard = !dump.waitLine("1A5#BEEF", std::chrono::milliseconds(100)).empty();
    }
    EXPECT_TRUE(heard) << "candump on can1 heard nothing from can0";
    ASSERT_TRUE(vcan::run(std::string("cansend ") + kPeer + " 1A6#01"));
    VciCanFrame in{};
    EXPECT_EQ(VCI_Receive(4, 0, 0, &in, 1, 5000), 1u);
    EXPECT_EQ(in.id, 0x1A6u);
}

TEST_F(Controller, ControllerAtAnotherRateFailsTheStartWithWhatToRun) {
    ASSERT_TRUE(vcan::run((vcan::ip() + "link set ") + kIf + " type can bitrate 125000 && " + vcan::ip() + "link set " + kIf + " up"));
    vcan::StderrCapture log;
    EXPECT_FALSE(initDLL(500));
    EXPECT_EQ(getLastError(), 2);
    EXPECT_EQ(log.count("can0 runs at 125000 bit/s, not 500000: run ip link set can0 down && ip link set can0 type "
                        "can bitrate 500000 && ip link set can0 up"),
              1u)
        << log.text();
    EXPECT_NE(linkDetails().find("bitrate 125000"), std::string::npos) << "the rate was changed";
}

TEST_F(Controller, ControllerAtTheRateIsTakenAsItIs) {
    ASSERT_TRUE(vcan::run((vcan::ip() + "link set ") + kIf + " type can bitrate 500000 && " + vcan::ip() + "link set " + kIf + " up"));
    vcan::StderrCapture log;
    EXPECT_TRUE(initDLL(500)) << log.text();
    EXPECT_EQ(log.count("brought up"), 0u) << log.text();
    freeDLL();
}

// Without CAP_NET_ADMIN in the effective set, as a program run by a user.
bool dropNetAdmin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

TEST_F(Controller, DownControllerThatMayNotBeConfiguredFailsTheStartWithWhatToRun) {
    ASSERT_TRUE(dropNetAdmin());
    vcan::StderrCapture log;
    EXPECT_FALSE(initDLL(500));
    EXPECT_EQ(getLastError(), 2);
    EXPECT_EQ(log.count("cannot configure can0 ("), 1u) << log.text();
    EXPECT_EQ(log.count("): run ip link set can0 type can bitrate 500000 && ip link set can0 up"), 1u) << log.text();
    EXPECT_EQ(linkDetails().find(",UP"), std::string::npos) << "brought up without the right to";
}

}  // namespace
