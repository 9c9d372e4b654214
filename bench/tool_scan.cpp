// korbex scan of the whole node range 1-127 on the udp bus, with simulated
// drives 3, 5 and 100 in a korbex-drive-sim process: the time of the scan
// command (the tool started and stopped included) and, as its reference, of
// one `korbex read` of one object of one drive (what starting and stopping
// the tool costs at least).
//
//     bench_tool_scan [runs]   (default 5; the medians are reported)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "report.h"

namespace {

double seconds(const std::string& command) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return rc == 0 ? s : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::mt19937 rng(static_cast<unsigned>(getpid()));
    const std::string port = std::to_string(40000 + rng() % 20000);
    setenv("CONTROLCAN_BUS", "udp", 1);
    setenv("CONTROLCAN_UDP_PORT", port.c_str(), 1);
    setenv("CONTROLCAN_UDP_IF", "127.0.0.1", 1);
    setenv("CONTROLCAN_SIM_NODES", "none", 1);
    const pid_t sim = fork();
    if (sim == 0) {
        execl(KORBEX_DRIVE_SIM, KORBEX_DRIVE_SIM, "--nodes", "3,5,100", "--duration", "600", "--quiet", static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::string tool = std::string(KORBEX_CLI) + " ";
    // The drive program joins the group in a moment.
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        up = seconds(tool + "scan --range 100-100 >/dev/null 2>&1") >= 0;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!up) {
        std::fprintf(stderr, "bench_tool_scan: the simulated drives did not answer\n");
        kill(sim, SIGTERM);
        waitpid(sim, nullptr, 0);
        return 1;
    }
    std::vector<double> scans, reads;
    for (int r = 0; r < runs; ++r) {
        const double s = seconds(tool + "--json scan >/dev/null 2>&1");
        const double q = seconds(tool + "read 3 1000 >/dev/null 2>&1");
        if (s >= 0) scans.push_back(s);
        if (q >= 0) reads.push_back(q);
    }
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    if (scans.empty() || reads.empty()) {
        std::fprintf(stderr, "bench_tool_scan: the commands failed\n");
        return 1;
    }
    std::printf("korbex scan 1-127 (3 drives): %.3f s median of %zu; korbex read: %.3f s\n", median(scans), scans.size(), median(reads));
    bench::report("scan_1_127_s", median(scans), "s");
    bench::report("scan_1_127_s.ref", median(reads), "s");
    bench::target("scan_1_127_s", "<=", 0.3);
    return 0;
}
