// The node lock passes a real-time waiter's priority on to a normally
// scheduled holder, so that the holder (a host call, a host callback) is not
// preempted by the machine's other threads while the alarm or receive
// thread waits for it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "frame/port.h"
#include "support/eventually.h"

namespace {

// The calling thread's effective priority as the kernel schedules it
// (field 18 of its stat: -1 - rt_priority for a real-time one, 20 + nice
// otherwise), boosts by priority inheritance included.
int effectivePriority() {
    std::ifstream stat("/proc/thread-self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // after "pid (comm) "
    std::string field;
    for (int i = 3; i <= 18 && fields >> field; ++i) {
    }
    return std::stoi(field);
}

TEST(NodeLock, NormalHolderRunsAtItsRealTimeWaitersPriority) {
    constexpr int kWaiterPriority = 20;
    std::atomic<bool> held{false}, release{false}, waiterStarted{false}, permitted{true};
    std::atomic<int> boosted{0};
    std::thread holder([&] {
        lockStack();
        EXPECT_GE(effectivePriority(), 0) << "the holder starts normally scheduled";
        held = true;  // the waiter starts only now
        // Until the real-time waiter blocks on the lock, then while it does.
        testwait::eventually([&] { return !permitted || (waiterStarted && effectivePriority() < 0); },
                             std::chrono::seconds(5));
        boosted = effectivePriority();
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        unlockStack();
    });
    std::thread waiter([&] {
        while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sched_param p{};
        p.sched_priority = kWaiterPriority;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) {
            permitted = false;
            return;
        }
        waiterStarted = true;
        lockStack();
        unlockStack();
    });
    testwait::eventually([&] { return !permitted || boosted != 0; }, std::chrono::seconds(10));
    release = true;
    waiter.join();
    holder.join();
    if (!permitted) GTEST_SKIP() << "real-time scheduling not permitted here";
    EXPECT_EQ(boosted.load(), -1 - kWaiterPriority);
    EXPECT_GE(effectivePriority(), 0);
}

}  // namespace
