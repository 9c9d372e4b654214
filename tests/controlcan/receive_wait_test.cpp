// How long VCI_Receive waits: a zero-wait poll on a quiet channel waits a
// bounded while (so a polling loop does not spin a core), and a close or an
// unplug ends any wait at once (so the receive thread stops promptly).
#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include "controlcan/controlcan.h"
#include "controlcan/standin.h"

namespace {

using Clock = std::chrono::steady_clock;

class ReceiveWait : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CONTROLCAN_SIM_NODES", "none", 1);
        ASSERT_EQ(VCI_OpenDevice(4, 0, 0), 1u);
        VciInitConfig config{0x80000008, 0xFFFFFFFF, 0, 1, 0x00, 0x1C, 0};
        ASSERT_EQ(VCI_InitCAN(4, 0, 0, &config), 1u);
        ASSERT_EQ(VCI_StartCAN(4, 0, 0), 1u);
        VCI_ClearBuffer(4, 0, 0);
    }
    void TearDown() override {
        standin::setDeviceLost(false);
        VCI_CloseDevice(4, 0);
    }

    // A 20 s receive while another thread does act once the receive is in
    // its wait; returns what the receive returned and how long it took.
    uint32_t receiveWhile(const std::function<void()>& act, Clock::duration* took) {
        const unsigned polls = standin::callCount(standin::Call::Receive);
        std::thread other([&] {
            while (standin::callCount(standin::Call::Receive) == polls) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach the wait
            act();
        });
        VciCanFrame in{};
        const auto t0 = Clock::now();
        const uint32_t n = VCI_Receive(4, 0, 0, &in, 1, 20000);
        *took = Clock::now() - t0;
        other.join();
        return n;
    }
};

TEST_F(ReceiveWait, ZeroWaitPollOnAQuietChannelReturnsEmpty) {
    VciCanFrame in{};
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        EXPECT_EQ(VCI_Receive(4, 0, 0, &in, 1, 0), 0u);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));  // bounded: a short wait, not the caller's forever
    }
}

TEST_F(ReceiveWait, CloseEndsAWaitingReceive) {
    Clock::duration took{};
    const uint32_t n = receiveWhile([] { VCI_CloseDevice(4, 0); }, &took);
    // 0: woken in its wait; -1: closed before it got there (a loaded machine).
    EXPECT_TRUE(n == 0u || static_cast<int32_t>(n) == -1) << n;
    EXPECT_LT(took, std::chrono::seconds(10));  // not the 20 s asked for
}

TEST_F(ReceiveWait, UnplugEndsAWaitingReceive) {
    Clock::duration took{};
    const uint32_t n = receiveWhile([] { standin::setDeviceLost(true); }, &took);
    EXPECT_TRUE(n == 0u || static_cast<int32_t>(n) == -1) << n;
    EXPECT_LT(took, std::chrono::seconds(10));
    VciCanFrame in{};
    EXPECT_EQ(static_cast<int32_t>(VCI_Receive(4, 0, 0, &in, 1, 0)), -1);  // and the next poll reports the loss
}

}  // namespace
