// korbex-drive-sim's choice of bus: --bus socketcan --if NAME, and what it
// says when it cannot have the bus it was asked for.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <climits>
#include <cstdio>
#include <string>

namespace {

// Runs the simulator program as a child process with bus options it has to refuse, and checks its
// exit code and message. The program is looked up relative to the test binary, so the working
// directory does not matter, and the test is skipped if it was not built. Each case passes through
// runProgram(), which returns the exit code together with the merged output.
std::string programPath() {
    char buf[PATH_MAX] = {};
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string dir(buf, static_cast<size_t>(n));
    return dir.substr(0, dir.rfind('/')) + "/../sim-app/korbex-drive-sim";
}

struct Outcome {
    int exitCode = -1;
    std::string output;  // stdout and stderr
};

Outcome runProgram(const std::string& args) {
    Outcome r;
    // Both variables are removed so that the caller's environment cannot influence the choice of
    // bus. 2>&1 puts the error messages into the pipe, as popen reads stdout alone.
    const std::string command = "env -u CONTROLCAN_BUS -u CONTROLCAN_SOCKETCAN_IF " + programPath() + " " + args + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int status = pclose(p);
    // A child ended by a signal has no exit code and yields -1, which matches none of the cases.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

struct BusCase {
    const char* name;
    const char* args;
    int exitCode;
    const char* says;
};

// GoogleTest finds this overload by its name and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const BusCase& c, std::ostream* os) { *os << c.name; }

class ProgramBus : public ::testing::TestWithParam<BusCase> {};

TEST_P(ProgramBus, RefusesABusItCannotHave) {
    if (access(programPath().c_str(), X_OK) != 0) GTEST_SKIP() << "no " << programPath();
    const Outcome r = runProgram(GetParam().args);
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.output;
    // A substring is enough, so other output around the message does no harm.
    EXPECT_NE(r.output.find(GetParam().says), std::string::npos) << r.output;
}

// Exit code 1 stands for a bus that cannot be opened, 2 for wrong options. The first case relies
// on there being no interface called kxmissing0 on the machine.
INSTANTIATE_TEST_SUITE_P(
    Options, ProgramBus,
    ::testing::Values(BusCase{"MissingInterface", "--bus socketcan --if kxmissing0 --duration 1", 1,
                              "korbex-drive-sim: socketcan bus: socketcan: no CAN interface kxmissing0"},
                      BusCase{"UnknownBus", "--bus can --duration 1", 2, "bad --bus \"can\" (udp or socketcan)"},
                      BusCase{"InterfaceWithoutName", "--bus socketcan --if", 2, "--if needs a value"}),
    [](const ::testing::TestParamInfo<BusCase>& info) { return std::string(info.param.name); });

}  // namespace
