// CPU use of a started but idle library on the adapter stand-in: the receive
// thread waits in the adapter until a frame comes (at most 500 ms a read).
// Target: under 0.05% of one core.
//
//   bench_idle_cpu [seconds, default 5]
//
// Runs once with a quiet bus (CONTROLCAN_SIM_NODES=none) and once with the
// default simulated drive, each in a child process.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include "bench/report.h"
#include "controlcan/standin.h"
#include "korbex.h"

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int measure(const char* label, const char* figure, const char* simNodes, double seconds) {
    if (simNodes) setenv("CONTROLCAN_SIM_NODES", simNodes, 1);
    if (!initDLL(500)) {
        std::printf("%-28s initDLL failed\n", label);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let start-up traffic settle
    unsigned polls0 = standin::callCount(standin::Call::Receive);
    double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    unsigned polls = standin::callCount(standin::Call::Receive) - polls0;
    std::printf("%-28s cpu %6.3f %% of one core   receive polls %8.0f /s   target < 0.05%%: %s\n", label,
                100.0 * cpu / wall, polls / wall, 100.0 * cpu / wall < 0.05 ? "met" : "MISSED");
    bench::report(figure, 100.0 * cpu / wall, "%core");
    bench::target(figure, "<", 0.05);
    bench::report(std::string(figure) + ".polls", polls / wall, "1/s");
    std::fflush(stdout);
    freeDLL();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    if (seconds <= 0) seconds = 5.0;
    // Quiet the library's own log so that it does not count as load.
    std::freopen("/dev/null", "w", stderr);
    struct Run {
        const char* label;
        const char* figure;
        const char* nodes;
    } runs[] = {{"idle, quiet bus", "idle_cpu.quiet", "none"}, {"idle, simulated drive", "idle_cpu.drive", nullptr}};
    int rc = 0;
    for (const Run& r : runs) {
        pid_t pid = fork();
        if (pid == 0) _exit(measure(r.label, r.figure, r.nodes, seconds));
        int status = 0;
        waitpid(pid, &status, 0);
        rc |= WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    return rc;
}
