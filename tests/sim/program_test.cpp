// korbex-drive-sim in a process of its own, seen from this process over the
// stand-in's udp bus, and its choice of bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include "support/bus_recorder.h"

// Runs the simulator as a separate program and checks what another process can observe: bus
// frames, console output and exit codes. The Program fixture picks a udp port, puts it in the
// environment, creates a recorder and then spawns the child, which inherits those settings through
// environ. Its tests start the child, wait for exact frames and mostly end it with stop();
// TearDown reaps a child still recorded in pid_. The ProgramBus cases need no recorder: they run
// the program through a shell and compare its exit code and text.
extern char** environ;

namespace {

// Finds the program relative to the test executable, so the working directory does not matter. A
// failed readlink gives an empty path, which the callers' access() check turns into a skip.
std::string programPath() {
    char buf[PATH_MAX] = {};
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string dir(buf, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../sim-app/korbex-drive-sim";
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        exe_ = programPath();
        if (access(exe_.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << exe_;
        // A port of our own keeps other test processes off this bus.
        int number = 30000 + getpid() % 30000;
        if (number == 43113) ++number;  // the default port other tests share
        const std::string port = std::to_string(number);
        // Must be set before start(), since the child gets a copy of the environment when it is
        // spawned.
        setenv("CONTROLCAN_BUS", "udp", 1);
        setenv("CONTROLCAN_UDP_PORT", port.c_str(), 1);
        bus_.reset(new testbus::BusRecorder);
        if (!standin::backendProblem().empty()) GTEST_SKIP() << "udp bus: " << standin::backendProblem();
    }

    void TearDown() override {
        // Positive only while a child is still to be reaped. The test also guards kill(), for
        // which -1 means every process it may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    // Takes the arguments by value because argv points into these strings. The program path goes
    // in first: inserting after the pointers were taken could move the strings.
    void start(std::vector<std::string> args) {
        args.insert(args.begin(), exe_);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid_, exe_.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    }

    // Exit status after SIGTERM, -1 if it did not end within seconds.
    int stop() {
        kill(pid_, SIGTERM);
        // 500 polls 10 ms apart make about 5 seconds. On a timeout pid_ stays set, so TearDown
        // still deals with the child.
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // A child killed by the signal itself gives 128, so a test that expects 0 needs
                // the program to handle SIGTERM and exit normally.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // Compares the whole text, so identifier, length and each data byte must match.
    bool seen(const char* candump, std::chrono::milliseconds t = std::chrono::seconds(10)) {
        const std::string want = candump;
        return bus_->waitFor([&](const standin::BusFrame& f) { return testbus::toCandump(f) == want; }, t);
    }

    std::string exe_;
    pid_t pid_ = -1;
    std::unique_ptr<testbus::BusRecorder> bus_;
};

// The choice of bus: what the program says when it cannot have the bus it
// was asked for.
struct Outcome {
    // Stays -1 if the shell could not be started or did not exit normally.
    int exitCode = -1;
    std::string output;  // stdout and stderr
};

Outcome runProgram(const std::string& args) {
    Outcome r;
    // The Program fixture leaves its variables set in this process, so env removes the bus choice
    // and the options alone decide. popen captures stdout; 2>&1 adds the error messages.
    const std::string command = "env -u CONTROLCAN_BUS -u CONTROLCAN_SOCKETCAN_IF " + programPath() + " " + args + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int status = pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

struct BusCase {
    const char* name;
    const char* args;
    int exitCode;
    const char* says;
};

// GoogleTest finds this by argument type and prints the name instead of the struct's raw bytes.
void PrintTo(const BusCase& c, std::ostream* os) { *os << c.name; }

class ProgramBus : public ::testing::TestWithParam<BusCase> {};

TEST_P(ProgramBus, RefusesABusItCannotHave) {
    if (access(programPath().c_str(), X_OK) != 0) GTEST_SKIP() << "no " << programPath();
    const Outcome r = runProgram(GetParam().args);
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.output;
    EXPECT_NE(r.output.find(GetParam().says), std::string::npos) << r.output;
}

// A well-formed request for a missing interface ends with 1, a command line that cannot be
// accepted with 2. The last case ends right after --if, so no value follows.
INSTANTIATE_TEST_SUITE_P(
    Options, ProgramBus,
    ::testing::Values(BusCase{"MissingInterface", "--bus socketcan --if kxmissing0 --duration 1", 1,
                              "korbex-drive-sim: socketcan bus: socketcan: no CAN interface kxmissing0"},
                      BusCase{"UnknownBus", "--bus can --duration 1", 2, "bad --bus \"can\" (udp or socketcan)"},
                      BusCase{"InterfaceWithoutName", "--bus socketcan --if", 2, "--if needs a value"}),
    [](const ::testing::TestParamInfo<BusCase>& info) { return std::string(info.param.name); });

}  // namespace

TEST_F(Program, DriveAnswersFromItsOwnProcess) {
    start({"--nodes", "7,8", "--heartbeat", "50", "--abort", "6064.0=08000021", "--quiet"});
    ASSERT_TRUE(seen("707#00"));
    ASSERT_TRUE(seen("708#00"));
    // Reads 0x1018 sub 1 of node 7; the value 0xEEEE comes back low byte first as EEEE0000.
    bus_->send("607#4018100100000000");
    EXPECT_TRUE(seen("587#43181001EEEE0000"));
    // The --abort option named 6064.0 with code 08000021, so the read gets command 80 and the code
    // low byte first: 21000008.
    bus_->send("608#4064600000000000");
    EXPECT_TRUE(seen("588#8064600021000008"));
    EXPECT_TRUE(seen("707#7F"));
    // NMT start for node 7; its heartbeat then changes from 7F, pre-operational, to 05,
    // operational.
    bus_->send("000#0107");
    EXPECT_TRUE(seen("707#05"));
    EXPECT_EQ(stop(), 0);
}

TEST_F(Program, FaultAndHeartbeatLossOnSchedule) {
    start({"--nodes", "9", "--heartbeat", "20", "--fault", "3210@300", "--stop-heartbeat", "600", "--quiet"});
    ASSERT_TRUE(seen("709#00"));
    EXPECT_TRUE(seen("089#1032050000000000"));  // voltage: error register bits 0 and 2
    // Boot-up was seen before this sleep, so the program has run past the 600 given to
    // --stop-heartbeat. Clearing afterwards drops earlier heartbeats, and 300 ms would hold about
    // 15 more at a period of 20.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    bus_->clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& f : bus_->frames()) EXPECT_NE(f.id, 0x709u) << "heartbeat after the power loss";
    EXPECT_EQ(stop(), 0);
}

TEST_F(Program, PythonCanWatcherSeesTheTraffic) {
    if (access("/usr/bin/python3", X_OK) != 0 || std::system("/usr/bin/python3 -c 'import can' 2>/dev/null") != 0)
        GTEST_SKIP() << "no python3-can";
    std::string script = __FILE__;
    // Cuts the source path at the last /tests/, so /x/tests/sim/program_test.cpp leads to
    // /x/sim/watch_bus.py. __FILE__ must therefore have a directory before tests/.
    script = script.substr(0, script.rfind("/tests/")) + "/sim/watch_bus.py";
    start({"--nodes", "12", "--quiet"});
    ASSERT_TRUE(seen("70C#00"));
    const std::string cmd = "/usr/bin/python3 " + script + " --send 60C#4000100000000000 --count 2 --timeout 20";
    FILE* out = popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char line[256];
    while (fgets(line, sizeof line, out)) text += line;
    EXPECT_EQ(pclose(out), 0);
    EXPECT_NE(text.find("58C#4300100092010204  SDO response node 12 1000.0"), std::string::npos) << text;
}

TEST_F(Program, RejectsBadOptions) {
    const std::vector<std::vector<std::string>> cases = {
        {"--nodes", "200"},
        {"--personality", "lenient"},
        {"--boot-delay", "soon"},
    };
    for (const auto& args : cases) {
        start(args);
        int status = 0;
        // Waits without a signal: the program has to end by itself on a bad option. Clearing pid_
        // afterwards keeps TearDown from signalling a process id already reaped.
        ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2) << args[0] << " " << args[1];
    }
}

TEST_F(Program, StrictPersonalityRefusesSwitchOnFromSwitchOnDisabled) {
    start({"--personality", "strict", "--nodes", "13", "--quiet"});
    ASSERT_TRUE(seen("70D#00"));
    bus_->send("60D#2B40600007000000");  // controlword 0x07
    // The write itself is confirmed; the refusal shows only in the statusword read next, 0x0240,
    // with bits 6 and 9 set.
    ASSERT_TRUE(seen("58D#6040600000000000"));
    bus_->send("60D#4041600000000000");
    EXPECT_TRUE(seen("58D#4B41600040020000")) << "still Switch on disabled, remote";
    EXPECT_EQ(stop(), 0);
}
