// Scheduling of the alarm and receive threads: SCHED_FIFO where the process
// may use it (capability, or RLIMIT_RTPRIO, which caps the priority), normal
// scheduling and one note on the log otherwise. Each case runs in a child
// process that first sets up the permission the case is about.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include "canopen/alarm.h"
#include "canopen/node.h"
#include "frame/port.h"
#include "support/bus_recorder.h"
#include "support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Policy and priority of the thread a hook or alarm ran on; -1 until then.
struct Seen {
    std::atomic<int> policy{-1};
    std::atomic<int> priority{-1};
    void take() {
        int p = 0;
        sched_param param{};
        pthread_getschedparam(pthread_self(), &p, &param);
        priority = param.sched_priority;
        policy = p;
    }
};
Seen& alarmThread = *new Seen();    // kept: library threads may run at exit
Seen& receiveThread = *new Seen();

bool waitSeen(const Seen& s) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (s.policy.load() < 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return s.policy.load() >= 0;
}

// Starts the alarm thread and a receive thread, lets each report how it is
// scheduled, and writes "alarm <policy>/<priority> receive <policy>/<priority>
// notes <count>" to standard error.
void startThreadsAndReport() {
    setenv("CONTROLCAN_SIM_NODES", "none", 1);
    testlog::LogCapture log;
    initPortLayer();
    startAlarmThread(runDueAlarms);
    {
        StackLock lock;
        armAlarm(nullptr, 1, [](MasterNode*, uint32_t) { alarmThread.take(); }, 0, 0);
    }
    static MasterNode node{};
    setReceiveHook([](const CanFrame*) { receiveThread.take(); });
    BoardDescriptor board{"1", "500"};
    testbus::BusRecorder bus;
    if (!openBoard(&board, boardOwnerOf(&node))) std::exit(3);
    bus.send("181#01");
    if (!waitSeen(alarmThread) || !waitSeen(receiveThread)) std::exit(4);
    size_t notes = 0;
    for (const std::string& line : log.lines())
        notes += line.find("real-time scheduling not permitted") != std::string::npos;
    std::fprintf(stderr, "alarm %d/%d receive %d/%d notes %zu\n", alarmThread.policy.load(),
                 alarmThread.priority.load(), receiveThread.policy.load(), receiveThread.priority.load(), notes);
    std::exit(0);
}

// Gives up root (and with it every capability) for the unprivileged user.
void becomeNobody() {
    if (setgid(65534) != 0 || setuid(65534) != 0) std::exit(2);
}

void limitRealTimePriority(rlim_t limit) {
    rlimit r{limit, limit};
    if (setrlimit(RLIMIT_RTPRIO, &r) != 0) std::exit(2);
}

struct Permission {
    const char* name;
    bool dropRoot;       // run as nobody, without capabilities
    rlim_t rtprioLimit;  // RLIMIT_RTPRIO set before
    int hostPriority;    // SCHED_FIFO priority of the host thread that starts the library, 0 none
    const char* report;  // expected report line
};

void PrintTo(const Permission& c, std::ostream* os) { *os << c.name; }

// Whether this process may set RLIMIT_RTPRIO to limit (raising the hard
// limit needs CAP_SYS_RESOURCE, which a container may not grant).
bool canSetLimit(rlim_t limit) {
    const pid_t child = fork();
    if (child == 0) {
        rlimit r{limit, limit};
        _exit(setrlimit(RLIMIT_RTPRIO, &r) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class RealTimeTest : public ::testing::TestWithParam<Permission> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(RealTimeTest, ThreadsAreScheduledAsThePermissionAllows) {
    const Permission& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set up the permission of the case";
    if (!canSetLimit(c.rtprioLimit)) GTEST_SKIP() << "RLIMIT_RTPRIO cannot be raised to " << c.rtprioLimit << " here";
    EXPECT_EXIT(
        {
            if (c.hostPriority) {
                sched_param host{};
                host.sched_priority = c.hostPriority;
                if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &host) != 0) std::exit(2);
            }
            limitRealTimePriority(c.rtprioLimit);
            if (c.dropRoot) becomeNobody();
            startThreadsAndReport();
        },
        ::testing::ExitedWithCode(0), c.report);
}

// SCHED_FIFO is 1, SCHED_OTHER 0. The alarm thread runs one above the
// receive thread.
INSTANTIATE_TEST_SUITE_P(
    Cases, RealTimeTest,
    ::testing::Values(Permission{"Privileged", false, 0, 0, "alarm 1/11 receive 1/10 notes 0"},
                      Permission{"LimitAboveThePriorities", true, 20, 0, "alarm 1/11 receive 1/10 notes 0"},
                      Permission{"LimitCapsThePriority", true, 5, 0, "alarm 1/5 receive 1/5 notes 0"},
                      Permission{"NotPermitted", true, 0, 0, "alarm 0/0 receive 0/0 notes 1"},
                      // started under chrt -f 30: the threads inherit and keep it
                      Permission{"HostAlreadyHigher", false, 0, 30, "alarm 1/30 receive 1/30 notes 0"}),
    [](const ::testing::TestParamInfo<Permission>& info) { return std::string(info.param.name); });

}  // namespace
