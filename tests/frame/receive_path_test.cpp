// The road of received frames through a started library: the receive
// thread waits in the adapter instead of polling it, and while a host
// thread waits for the answer of a blocking transfer it may take that answer
// from the adapter itself. Either way every frame is delivered in order,
// callbacks run on the library's threads, never on the waiting caller's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "controlcan/standin.h"
#include "korbex.h"
#include "korbex/ext_events.h"
#include "support/bus_recorder.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kNode = 5;

// What the callbacks saw, from whichever thread they ran on.
struct Seen {
    std::mutex mutex;
    std::vector<uint16_t> emergencyCodes;
    std::atomic<unsigned> emergenciesOnCaller{0};
    std::atomic<unsigned> receivesOnCaller{0};
    std::atomic<unsigned> receives{0};
    std::atomic<std::thread::id> caller{};
};
Seen* seen = nullptr;

void onEmergency(uint8_t, uint16_t code, uint8_t, const uint8_t*, void*) {
    if (std::this_thread::get_id() == seen->caller.load()) ++seen->emergenciesOnCaller;
    std::lock_guard<std::mutex> lk(seen->mutex);
    seen->emergencyCodes.push_back(code);
}

void onReceive(const CanFrame*) {
    ++seen->receives;
    if (std::this_thread::get_id() == seen->caller.load()) ++seen->receivesOnCaller;
}
void onSend(const CanFrame*) {}

class ReceivePath : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("CONTROLCAN_SIM_NODES", "none", 1); }
    void SetUp() override {
        seen = &seen_;
        // Answers every read of 0x1000 of the node; before every third answer
        // it sends an emergency with the next code, so that the answer a
        // waiting caller reads comes right behind a frame that is not its own.
        bus.setResponder([this](const standin::BusFrame& f) {
            if (f.id != 0x600u + kNode || f.len != 8 || f.data[0] != 0x40) return;
            if (++requests_ % 3 == 0) {
                standin::BusFrame emcy;
                emcy.id = 0x80u + kNode;
                emcy.len = 8;
                const uint16_t code = static_cast<uint16_t>(0x1000 + emergenciesSent_++);
                emcy.data[0] = static_cast<uint8_t>(code);
                emcy.data[1] = static_cast<uint8_t>(code >> 8);
                bus.send(emcy);
            }
            standin::BusFrame answer;
            answer.id = 0x580u + kNode;
            answer.len = 8;
            const uint8_t d[8] = {0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00};
            std::memcpy(answer.data, d, 8);
            bus.send(answer);
        });
        ASSERT_TRUE(initDLL(1000));
        ASSERT_TRUE(bus.waitForId(0x700));
        korbex_setEmergencyCallback(onEmergency, nullptr);
    }
    void TearDown() override {
        freeDLL();
        korbex_setEmergencyCallback(nullptr, nullptr);
        setReceiveDataCallBack(nullptr);
        setSendDataCallBack(nullptr);
        bus.setResponder(nullptr);
        seen = nullptr;
    }

    Seen seen_;
    std::atomic<unsigned> requests_{0};
    std::atomic<unsigned> emergenciesSent_{0};
    testbus::BusRecorder bus;
};

enum class Callbacks { None, Receive, Send };
class ReceivePathCallbacks : public ReceivePath, public ::testing::WithParamInterface<Callbacks> {};

TEST_P(ReceivePathCallbacks, BackToBackReadsKeepEveryFrameInOrderOnTheLibraryThreads) {
    if (GetParam() == Callbacks::Receive) setReceiveDataCallBack(onReceive);
    if (GetParam() == Callbacks::Send) setSendDataCallBack(onSend);
    seen_.caller = std::this_thread::get_id();
    constexpr int kReads = 600;
    for (int i = 0; i < kReads; ++i) {
        uint32_t value = 0;
        ASSERT_EQ(readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 1000), 1) << "read " << i;
        ASSERT_EQ(value, 0x00020192u);
    }
    const unsigned sent = emergenciesSent_.load();
    ASSERT_EQ(sent, kReads / 3u);
    ASSERT_TRUE(testwait::eventually([&] {
        std::lock_guard<std::mutex> lk(seen_.mutex);
        return seen_.emergencyCodes.size() >= sent;
    }));
    std::lock_guard<std::mutex> lk(seen_.mutex);
    ASSERT_EQ(seen_.emergencyCodes.size(), sent);
    for (unsigned i = 0; i < sent; ++i) EXPECT_EQ(seen_.emergencyCodes[i], 0x1000 + i) << "emergency " << i;
    EXPECT_EQ(seen_.emergenciesOnCaller.load(), 0u) << "the emergency callback runs on the receive thread";
    if (GetParam() == Callbacks::Receive) {
        EXPECT_EQ(seen_.receivesOnCaller.load(), 0u) << "the receive callback runs on the receive thread";
        EXPECT_GE(seen_.receives.load(), kReads + sent);
    }
}

INSTANTIATE_TEST_SUITE_P(Hooks, ReceivePathCallbacks,
                         ::testing::Values(Callbacks::None, Callbacks::Receive, Callbacks::Send),
                         [](const ::testing::TestParamInfo<Callbacks>& p) {
                             return p.param == Callbacks::None      ? std::string("NoFrameCallbacks")
                                    : p.param == Callbacks::Receive ? std::string("ReceiveCallback")
                                                                    : std::string("SendCallback");
                         });

TEST_F(ReceivePath, FramesBetweenTransfersAreDeliveredWithoutATransferToCarryThem) {
    uint32_t value = 0;
    ASSERT_EQ(readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 1000), 1);
    // Right after a transfer, with no caller waiting any more.
    bus.send("085#0120010000000000");
    ASSERT_TRUE(testwait::eventually([&] {
        std::lock_guard<std::mutex> lk(seen_.mutex);
        return !seen_.emergencyCodes.empty() && seen_.emergencyCodes.back() == 0x2001;
    }));
}

TEST_F(ReceivePath, AnIdleLibraryWaitsInTheAdapterInsteadOfPolling) {
    std::this_thread::sleep_for(100ms);
    const unsigned before = standin::callCount(standin::Call::Receive);
    std::this_thread::sleep_for(1000ms);
    const unsigned polls = standin::callCount(standin::Call::Receive) - before;
    // One read per 500 ms wait (a zero-wait poll loop makes a thousand and more).
    EXPECT_LE(polls, 50u);
    // And a frame still comes through at once when it arrives.
    bus.send("085#0230010000000000");
    ASSERT_TRUE(testwait::eventually([&] {
        std::lock_guard<std::mutex> lk(seen_.mutex);
        return !seen_.emergencyCodes.empty() && seen_.emergencyCodes.back() == 0x3002;
    }));
}

}  // namespace
