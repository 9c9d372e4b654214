// The library on the udp bus against peers in processes of their own, as a
// host meets a drive over a real bus: korbex-drive-sim (expedited reads), a
// simulated drive with a 64 KiB domain object (1 KiB and 64 KiB segmented
// and block transfers, both ways) and, as the floor, a bare answering peer
// that reads the group's socket and answers an expedited read straight from
// there. Each figure in C and through the Python package (bindings/python);
// time per transfer (median, p99) and the library process's CPU per
// transfer, and the CPU of a started idle library beside the drive program.
//
//   bench_udp_bus [expedited reads, default 2000] [large transfers, default 5]
//
// Every process here uses its own UDP port (CONTROLCAN_UDP_PORT), so other
// programs on the machine's default group do not disturb the figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/report.h"
#include "bench/stats.h"
#include "controlcan/standin.h"
#include "controlcan/udp_codec.h"
#include "korbex.h"
#include "korbex/ext_sdo.h"
#include "sim/drive.h"

namespace {

using Clock = std::chrono::steady_clock;
// The Python script in kPython repeats node 1, object 0x4F00 and size 0x10000 as literals, and
// main passes node 1 to the drive program, so a change here has to be made there as well.
constexpr uint8_t kNode = 1;
constexpr uint16_t kDomain = 0x4F00;
constexpr uint32_t kLarge = 0x10000;

using bench::cpuSeconds;
using bench::percentile;

// Resolves the running executable through /proc, so the paths built from it do not depend on the
// current directory: /b/bench/bench_udp_bus gives /b/bench. readlink writes no terminator, so the
// length comes from its result, and a failed call gives an empty string.
std::string programDir() {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string p(path, n > 0 ? static_cast<size_t>(n) : 0);
    return p.substr(0, p.rfind('/'));
}

// The bare peer: one socket on the group, an answer to every expedited
// upload request of 0x1000 of kNode, sent from the receiving thread.
int runBarePeer() {
    const int port = std::atoi(std::getenv("CONTROLCAN_UDP_PORT"));
    in_addr group{};
    inet_pton(AF_INET, "239.74.163.2", &group);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    // Has to come before bind: on Linux it lets several sockets hold the same UDP port, which
    // processes sharing one multicast group on one machine need.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return 1;
    ip_mreq req{};
    req.imr_multiaddr = group;
    req.imr_interface.s_addr = htonl(INADDR_ANY);
    // Joining can fail on a machine without a route for the group. The fallback joins on loopback
    // and also pins outgoing multicast to it, since the answers would otherwise still follow the
    // routing table.
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
        req.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) return 1;
        in_addr lo{};
        lo.s_addr = htonl(INADDR_LOOPBACK);
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    }
    // Answers go to the group on the shared port and not to the sender's address, as on a bus
    // where each node sees each frame.
    sockaddr_in to = any;
    to.sin_addr = group;
    char buf[2048];
    for (;;) {
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        standin::BusFrame f;
        if (n <= 0 || !standin::udpcodec::unpack(buf, static_cast<size_t>(n), f)) continue;
        // For kNode 1 this lets through 0x601 with 40 00 10, the index 0x1000 being sent low byte
        // first. The peer's own answers, which multicast may loop back to it, carry 0x581 and are
        // dropped here.
        if (f.id != 0x600u + kNode || f.data[0] != 0x40 || f.data[1] != 0x00 || f.data[2] != 0x10) continue;
        standin::BusFrame answer;
        answer.id = 0x580u + kNode;
        answer.len = 8;
        // Repeats the index and subindex of the request, then carries four value bytes, so the
        // 4-byte read in measureExpedited is complete after one frame.
        const uint8_t d[8] = {0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00};
        std::memcpy(answer.data, d, 8);
        const std::string wire = standin::udpcodec::pack(answer, 0.0);
        sendto(s, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
}

// The simulated drive with a domain object for the large transfers.
int runDomainDrive() {
    sim::Options options;
    options.domains.push_back({kDomain, 1, kLarge});
    sim::SimDrive drive(kNode, options);
    // pause returns after a handled signal; the loop keeps drive in scope until stopPeer ends the
    // process.
    for (;;) pause();
}

// Returns without waiting for the peer to be ready; the measuring side finds that out by polling.
// argv[0] has to be a path, because execv does not search PATH.
pid_t startPeer(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        // The peer's output would otherwise mix with the figures on the shared stdout.
        std::freopen("/dev/null", "w", stdout);
        std::vector<char*> args;
        // The pointers refer to the strings in argv, which live until execv replaces the process
        // image.
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    return pid;
}

// Waiting after the signal reaps the child and also makes sure it is gone before main starts the
// next peer; otherwise two peers could answer for the same node on one port.
void stopPeer(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// Runs fn in a child process (the library's bus lives and dies with it).
int inChild(int (*fn)(int, int), int a, int b) {
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) _exit(fn(a, b));
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and counts as failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Polls with the same read of 0x1000 that the expedited runs time, because a peer just started may
// not be listening yet. The library has to be initialised first. The deadline is checked between
// tries, so the last try can end a little after the 10 seconds.
bool waitForDrive() {
    for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
        uint32_t v = 0;
        if (readSDO(kNode, 0x1000, 0, 0x07, &v, 4, 200) == 1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Times n transfers; reports median, p99 and the process's CPU per transfer.
bool timeTransfers(const std::string& name, int n, const std::function<bool()>& transfer, double* median = nullptr) {
    std::vector<double> us;
    // Reserved up front so that growing the vector does not add to the measured CPU time.
    us.reserve(static_cast<size_t>(n));
    bool ok = true;
    const double cpu0 = cpuSeconds();
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        // A failed transfer does not stop the run: its time stays in the figures, the printed line
        // is marked and the result is false.
        if (!transfer()) ok = false;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // Needs n above 0, which main's lower limits ensure. For example, 0.1 s of CPU over 2000
    // transfers is 50 us each.
    const double cpuUs = (cpuSeconds() - cpu0) * 1e6 / n;
    const double med = percentile(us, 0.5);
    std::printf("%-34s median %10.1f us  p99 %10.1f us  cpu %8.1f us/transfer%s\n", name.c_str(), med,
                percentile(us, 0.99), cpuUs, ok ? "" : "  (some FAILED)");
    bench::report(name, med, "us");
    bench::report(name + ".p99", percentile(us, 0.99), "us");
    bench::report(name + ".cpu", cpuUs, "us");
    if (median) *median = med;
    return ok;
}

// Runs in a child of its own through inChild, so the result is an exit status with 0 for success.
// floorRun changes the name of the figures and leaves out the targets and the idle measurement,
// which apply to the drive program only.
int measureExpedited(int reads, int floorRun) {
    if (!initDLL(1000) || !waitForDrive()) return 1;
    const std::string name = floorRun ? "c.expedited.bare_peer" : "c.expedited.drive_sim";
    bool ok = timeTransfers(name, reads, [] {
        uint32_t v = 0;
        return readSDO(kNode, 0x1000, 0, 0x07, &v, 4, 1000) == 1;
    });
    if (!floorRun) {
        bench::target(name, "<=", 150);
        bench::target(name + ".cpu", "<=", 50);
        // A started library beside the drive program, nothing asked of it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double cpu0 = cpuSeconds();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        // Divides by the time that really passed, since sleep_for may take longer than asked. 3 ms
        // of CPU in 3 s is 0.1 %, so the target of 0.05 % allows 1.5 ms.
        const double share =
            100.0 * (cpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("%-34s %.3f %% of one core\n", "c.idle_cpu.drive_sim", share);
        bench::report("c.idle_cpu.drive_sim", share, "%core");
        bench::target("c.idle_cpu.drive_sim", "<", 0.05);
    }
    freeDLL();
    return ok ? 0 : 1;
}

// The unnamed second parameter is there to fit the function type inChild takes. For each size the
// writes come before the reads, which compare what they get with the image just written.
int measureLarge(int runs, int) {
    if (!initDLL(1000) || !waitForDrive()) return 1;
    bool ok = true;
    std::vector<uint8_t> image(kLarge), back(kLarge);
    // Adding i >> 8 makes each 256-byte block differ from the others: byte 0 is 0, byte 256 is 1.
    // With i * 7 alone the blocks would be equal, and a swapped block would go unnoticed.
    for (uint32_t i = 0; i < kLarge; ++i) image[i] = uint8_t(i * 7 + (i >> 8));
    for (uint32_t size : {1024u, kLarge}) {
        const std::string k = size == 1024 ? "1k" : "64k";
        ok &= timeTransfers("c.segmented.write." + k, runs, [&] {
            return writeSDO(kNode, kDomain, 1, 0x0F, image.data(), size, 60000) == 1;
        });
        // The comparison runs inside the timed call, so it is part of the figure.
        ok &= timeTransfers("c.segmented.read." + k, runs, [&] {
            return readSDO(kNode, kDomain, 1, 0x0F, back.data(), size, 60000) == 1 &&
                   std::equal(back.begin(), back.begin() + size, image.begin());
        });
        ok &= timeTransfers("c.block.write." + k, runs, [&] {
            return korbex_blockDownload(kNode, kDomain, 1, image.data(), size, nullptr, nullptr, 60000) == 1;
        });
        ok &= timeTransfers("c.block.read." + k, runs, [&] {
            // The block upload reports the received size separately, so a short transfer fails
            // even when its bytes match.
            uint32_t got = 0;
            return korbex_blockUpload(kNode, kDomain, 1, back.data(), size, &got, nullptr, nullptr, 60000) == 1 &&
                   got == size && std::equal(back.begin(), back.begin() + size, image.begin());
        });
    }
    freeDLL();
    return ok ? 0 : 1;
}

// The same through the Python package, in a python3 process of its own.
const char kPython[] = R"PY(
import ctypes, resource, statistics, sys, time
import korbex

def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime

def timed(name, n, fn):
    us = []
    c0 = cpu()
    for _ in range(n):
        t0 = time.perf_counter()
        fn()
        us.append((time.perf_counter() - t0) * 1e6)
    c = (cpu() - c0) * 1e6 / n
    us.sort()
    med, p99 = statistics.median(us), us[min(len(us) - 1, int(0.99 * len(us)))]
    print("%-34s median %10.1f us  p99 %10.1f us  cpu %8.1f us/transfer" % (name, med, p99, c))
    print("RESULT %s %.6g us" % (name, med))
    print("RESULT %s.p99 %.6g us" % (name, p99))
    print("RESULT %s.cpu %.6g us" % (name, c))

def check(result):
    if result != 1:
        raise RuntimeError("block transfer failed")

mode, n = sys.argv[1], int(sys.argv[2])
with korbex.Master(bitrate=1000, timeout_ms=1000) as m:
    end = time.monotonic() + 10
    while True:
        try:
            m.sdo_read(1, 0x1000, 0, "u32", timeout_ms=200)
            break
        except Exception:
            if time.monotonic() > end:
                raise
            time.sleep(0.05)
    if mode in ("drive_sim", "bare_peer"):
        timed("python.expedited." + mode, n, lambda: m.sdo_read(1, 0x1000, 0, "u32"))
    else:
        lib = m.lib
        none = korbex._lib.ProgressCallback()
        image = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(0x10000))
        buf = ctypes.create_string_buffer(0x10000)
        got = ctypes.c_uint32()
        for size, k in ((1024, "1k"), (0x10000, "64k")):
            timed("python.segmented.write." + k, n, lambda: m.sdo_write(1, 0x4F00, 1, image[:size], "bytes", timeout_ms=60000))
            timed("python.segmented.read." + k, n, lambda: m.sdo_read(1, 0x4F00, 1, "bytes", size=size, timeout_ms=60000))
            timed("python.block.write." + k, n,
                  lambda: check(lib.korbex_blockDownload(1, 0x4F00, 1, image[:size], size, none, None, 60000)))
            timed("python.block.read." + k, n,
                  lambda: check(lib.korbex_blockUpload(1, 0x4F00, 1, buf, size, ctypes.byref(got), none, None, 60000)))
)PY";

// The package path goes into this process's environment, which the child inherits. The script gets
// mode as argv[1] and n as argv[2]; an uncaught Python exception ends it with a nonzero status,
// which comes back as a failed run.
int runPython(const std::string& mode, int n) {
    const std::string pythonPath = programDir() + "/../python";
    setenv("PYTHONPATH", pythonPath.c_str(), 1);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string count = std::to_string(n);
        // The argument list is variadic, so its end has to be a null of pointer type, hence the
        // cast.
        execl("/usr/bin/python3", "python3", "-c", kPython, mode.c_str(), count.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The same executable also plays two of the peers. These branches come before the environment
    // is set, so a peer keeps the port inherited from the bench that started it.
    if (argc > 1 && std::strcmp(argv[1], "--bare-peer") == 0) return runBarePeer();
    if (argc > 1 && std::strcmp(argv[1], "--domain-drive") == 0) return runDomainDrive();
    // atoi gives 0 for text that is no number, which the lower limit turns into 10 reads.
    const int reads = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    const int large = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    // Gives a port from 41000 to 60999; process 25000 gets 46000. It has to be in the environment
    // before the first startPeer, because peers and measuring children learn it by inheritance.
    const std::string port = std::to_string(41000 + getpid() % 20000);
    setenv("CONTROLCAN_UDP_PORT", port.c_str(), 1);
    setenv("CONTROLCAN_BUS", "udp", 1);
    setenv("CONTROLCAN_SIM_NODES", "none", 1);
    if (!std::getenv("KORBEX_BENCH_VERBOSE"))
        std::freopen("/dev/null", "w", stderr);  // the library's log is no load to count
    const std::string self = programDir() + "/bench_udp_bus";
    const std::string driveSim = programDir() + "/../sim-app/korbex-drive-sim";
    std::printf("udp bus, port %s, %d expedited reads, %d large transfers of each kind\n", port.c_str(), reads, large);
    std::fflush(stdout);
    int rc = 0;

    pid_t peer = startPeer({driveSim, "--bus", "udp", "--nodes", "1", "--quiet"});
    // Results are combined with |=, so a failed run does not keep the later ones from running but
    // still makes the exit status nonzero.
    rc |= inChild(measureExpedited, reads, 0);
    rc |= runPython("drive_sim", reads);
    stopPeer(peer);

    peer = startPeer({self, "--bare-peer"});
    rc |= inChild(measureExpedited, reads, 1);
    rc |= runPython("bare_peer", reads);
    stopPeer(peer);

    // The large transfers need the domain object that runDomainDrive sets up, so they get a third
    // peer.
    peer = startPeer({self, "--domain-drive"});
    rc |= inChild(measureLarge, large, 0);
    rc |= runPython("large", large);
    stopPeer(peer);
    if (rc) std::printf("some runs FAILED\n");
    return rc;
}
