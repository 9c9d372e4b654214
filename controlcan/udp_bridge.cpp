// The udp backend: a member of the in-process bus that mirrors its frames
// onto a UDP multicast group, in the msgpack records python-can's
// udp_multicast interface uses, and posts the group's frames onto the bus.
//
// By default the bus stays on this machine: the group is joined on the
// loopback interface, the receiving socket is bound to the group address (a
// datagram sent to one of the host's own addresses never reaches it), frames
// go out on loopback with TTL (hop limit) 0 and multicast loop on, and a
// socket filter takes only datagrams that came in on loopback or are the
// looped-back copies of this machine's own multicast (python-can sends its
// frames on the default route's interface and loops them back there).
// Reaching other machines is an explicit choice: CONTROLCAN_UDP_IF names
// another interface (joined there, frames from that network taken) and
// CONTROLCAN_UDP_TTL above 0 lets this bus's frames leave the machine.
//
// A normally scheduled reader waiting in VCI_Receive reads the receiving
// socket on its own thread while the receive thread stands aside (UdpReader
// in bus.h): the answer it waits for then reaches it without waking the
// receive thread first.
//
// Settings (checked when the bus comes up; a bad one keeps the adapter from
// opening, with a line on stderr naming it):
//   CONTROLCAN_UDP_GROUP  IPv4 or IPv6 multicast group, default 239.74.163.2
//   CONTROLCAN_UDP_PORT   1 to 65535, default 43113
//   CONTROLCAN_UDP_IF     interface name (lo, eth0) or an IPv4 address of one,
//                         default lo
//   CONTROLCAN_UDP_TTL    0 to 255, default 0
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include "controlcan/bus.h"
#include "controlcan/udp_codec.h"

namespace standin {
namespace detail {
namespace {

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

std::string errorText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A decimal number in [low, high], the whole text and nothing else.
bool parseDecimal(const std::string& text, long low, long high, long& out) {
    if (text.empty() || text.size() > 6) return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high) return false;
    out = v;
    return true;
}

// The interface named by CONTROLCAN_UDP_IF: its name or one of its IPv4
// addresses. Index 0 when there is none such.
struct Interface {
    unsigned index = 0;
    std::string name;
    bool loopback = false;
};

Interface findInterface(const std::string& text) {
    Interface found;
    in_addr wanted{};
    const bool byAddress = inet_pton(AF_INET, text.c_str(), &wanted) == 1;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return found;
    for (const ifaddrs* a = all; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        const bool match = byAddress ? a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
                                           reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr ==
                                               wanted.s_addr
                                     : text == a->ifa_name;
        if (!match) continue;
        found.index = if_nametoindex(a->ifa_name);
        found.name = a->ifa_name;
        found.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        if (found.index) break;
    }
    freeifaddrs(all);
    return found;
}

// The receiving socket's filter. On this machine only (local), it keeps
// what reached the socket on the loopback interface `loIndex` or as a
// looped-back copy of this machine's own multicast, and drops the rest
// (what came from another machine). Either way it drops the looped-back
// copies of the bridge's own datagrams (this machine's, from the sending
// socket's port `ownPort`), so that the receiving thread wakes only for
// other participants' frames. A UDP socket's filter sees the datagram from
// its UDP header on: the source port is the first half-word.
bool attachReceiveFilter(int fd, bool local, unsigned loIndex, uint16_t ownPort) {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_IFINDEX)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, loIndex, 2, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
        // Not from this machine: dropped on this machine only, else kept.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_LOOPBACK, 0, static_cast<uint8_t>(local ? 3 : 2)),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ownPort, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// The sending socket is never read: it takes nothing at all.
bool acceptNothing(int fd) {
    sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    sock_fprog program{1, code};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// The udp bus's settings, read and checked.
struct UdpSettings {
    int family = AF_INET;
    sockaddr_storage group{};
    socklen_t groupLen = 0;
    Interface interface;
    int ttl = 0;
};

// Empty when the settings are good, else what is wrong, naming the setting.
std::string readUdpSettings(UdpSettings& s) {
    const std::string groupText = envOr("CONTROLCAN_UDP_GROUP", "239.74.163.2");
    const std::string portText = envOr("CONTROLCAN_UDP_PORT", "43113");
    const std::string ifText = envOr("CONTROLCAN_UDP_IF", "lo");
    const std::string ttlText = envOr("CONTROLCAN_UDP_TTL", "0");
    long port = 0, ttl = 0;
    if (!parseDecimal(portText, 1, 65535, port))
        return "CONTROLCAN_UDP_PORT '" + portText + "' is not a port number (1 to 65535)";
    if (!parseDecimal(ttlText, 0, 255, ttl))
        return "CONTROLCAN_UDP_TTL '" + ttlText + "' is not a TTL (0 to 255; 0 keeps the bus on this machine)";
    s.ttl = static_cast<int>(ttl);

    in_addr group4{};
    in6_addr group6{};
    if (inet_pton(AF_INET, groupText.c_str(), &group4) == 1 && IN_MULTICAST(ntohl(group4.s_addr))) {
        s.family = AF_INET;
        auto* g = reinterpret_cast<sockaddr_in*>(&s.group);
        g->sin_family = AF_INET;
        g->sin_port = htons(static_cast<uint16_t>(port));
        g->sin_addr = group4;
        s.groupLen = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, groupText.c_str(), &group6) == 1 && IN6_IS_ADDR_MULTICAST(&group6)) {
        s.family = AF_INET6;
        auto* g = reinterpret_cast<sockaddr_in6*>(&s.group);
        g->sin6_family = AF_INET6;
        g->sin6_port = htons(static_cast<uint16_t>(port));
        g->sin6_addr = group6;
        s.groupLen = sizeof(sockaddr_in6);
    } else {
        return "CONTROLCAN_UDP_GROUP '" + groupText +
               "' is not a multicast group (IPv4 224.0.0.0 to 239.255.255.255, or IPv6 ff00::/8)";
    }

    s.interface = findInterface(ifText);
    if (s.interface.index == 0)
        return "CONTROLCAN_UDP_IF '" + ifText +
               "' is no network interface of this machine (a name such as lo or eth0, or an IPv4 address of one)";
    if (s.family == AF_INET6 && IN6_IS_ADDR_MC_LINKLOCAL(&group6))
        reinterpret_cast<sockaddr_in6*>(&s.group)->sin6_scope_id = s.interface.index;
    return {};
}

// Datagrams a reader holding the socket takes in one call at most.
constexpr unsigned kReadBatch = 8;
constexpr size_t kDatagramLimit = 2048;

struct UdpBridge final : UdpReader {
    int family = AF_INET;
    int rxSocket = -1;
    int txSocket = -1;
    sockaddr_storage group{};
    socklen_t groupLen = 0;
    uint16_t ownPort = 0;  // source port of our own datagrams, to drop their echo
    std::shared_ptr<Member> member;
    Bus* bus = nullptr;

    std::string open() {
        UdpSettings s;
        std::string problem = readUdpSettings(s);
        if (!problem.empty()) return problem;
        family = s.family;
        group = s.group;
        groupLen = s.groupLen;
        // On loopback nothing leaves the machine whatever the TTL; 0 says so.
        const bool local = s.interface.loopback;
        if (local) s.ttl = 0;
        // No interface has index 0: elsewhere the filter asks only what came from this machine.
        const unsigned loIndex = local ? s.interface.index : 0;
        const int index = static_cast<int>(s.interface.index);
        const std::string where = " on " + s.interface.name;

        rxSocket = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        txSocket = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (rxSocket < 0 || txSocket < 0) return errorText("socket");
        int one = 1;
        setsockopt(rxSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Filters first: nothing from elsewhere is queued before they hold.
        // No datagram has port 0 as its source: the own port is added below.
        if (!attachReceiveFilter(rxSocket, local, loIndex, 0)) return errorText("SO_ATTACH_FILTER");
        if (!acceptNothing(txSocket)) return errorText("SO_ATTACH_FILTER");

        // Bound to the group: datagrams to any other address (the host's
        // own, unicast) are not this socket's.
        if (bind(rxSocket, reinterpret_cast<sockaddr*>(&group), groupLen) != 0) return errorText("bind");
        sockaddr_storage own{};
        socklen_t ownLen = 0;
        if (family == AF_INET) {
            ip_mreqn req{};
            req.imr_multiaddr = reinterpret_cast<sockaddr_in*>(&group)->sin_addr;
            req.imr_ifindex = index;
            if (setsockopt(rxSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0)
                return errorText(("IP_ADD_MEMBERSHIP" + where).c_str());
            ip_mreqn out{};
            out.imr_ifindex = index;
            if (setsockopt(txSocket, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0)
                return errorText(("IP_MULTICAST_IF" + where).c_str());
            unsigned char ttl = static_cast<unsigned char>(s.ttl), loop = 1;
            if (setsockopt(txSocket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
                setsockopt(txSocket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
                return errorText("IP_MULTICAST_TTL");
            auto* o = reinterpret_cast<sockaddr_in*>(&own);
            o->sin_family = AF_INET;
            o->sin_addr.s_addr = htonl(local ? INADDR_LOOPBACK : INADDR_ANY);
            ownLen = sizeof(sockaddr_in);
        } else {
            ipv6_mreq req{};
            req.ipv6mr_multiaddr = reinterpret_cast<sockaddr_in6*>(&group)->sin6_addr;
            req.ipv6mr_interface = s.interface.index;
            // Linux's loopback carries no IPv6 multicast (no route for it):
            // on this machine only, the group is joined where the multicast
            // route points, the hop limit 0 keeps every datagram on the
            // machine and the filter takes only this machine's own.
            if (local) {
                req.ipv6mr_interface = 0;
                if (setsockopt(rxSocket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req) != 0)
                    req.ipv6mr_interface = s.interface.index;
            }
            if (req.ipv6mr_interface != 0 &&
                setsockopt(rxSocket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req) != 0)
                return errorText(("IPV6_JOIN_GROUP" + where).c_str());
            unsigned out = req.ipv6mr_interface;
            if (setsockopt(txSocket, IPPROTO_IPV6, IPV6_MULTICAST_IF, &out, sizeof out) != 0)
                return errorText(("IPV6_MULTICAST_IF" + where).c_str());
            int hops = s.ttl, loop = 1;
            if (setsockopt(txSocket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0 ||
                setsockopt(txSocket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop) != 0)
                return errorText("IPV6_MULTICAST_HOPS");
            auto* o = reinterpret_cast<sockaddr_in6*>(&own);
            o->sin6_family = AF_INET6;
            o->sin6_addr = in6addr_any;  // ::1 is no source beyond loopback
            ownLen = sizeof(sockaddr_in6);
        }
        if (bind(txSocket, reinterpret_cast<sockaddr*>(&own), ownLen) != 0) return errorText("bind");
        sockaddr_storage self{};
        socklen_t selfLen = sizeof self;
        if (getsockname(txSocket, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0) return errorText("getsockname");
        ownPort = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&self)->sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&self)->sin6_port);
        if (!attachReceiveFilter(rxSocket, local, loIndex, ownPort)) return errorText("SO_ATTACH_FILTER");
        return {};
    }

    void transmit(const BusFrame& f) {
        std::string wire = udpcodec::pack(f, std::chrono::duration<double>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
        if (sendto(txSocket, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&group), groupLen) < 0 &&
            errno == ENETUNREACH && family == AF_INET) {
            // No route for multicast: retry on the loopback interface.
            in_addr lo{};
            lo.s_addr = htonl(INADDR_LOOPBACK);
            setsockopt(txSocket, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
            sendto(txSocket, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&group), groupLen);
        }
    }

    // Posts the frame a datagram carries, unless it is the bridge's own
    // looped back or no frame; true when it went onto the bus.
    bool postDatagram(const char* data, size_t size, const sockaddr_storage& from) {
        const uint16_t fromPort = from.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&from)->sin_port)
                                                            : ntohs(reinterpret_cast<const sockaddr_in6*>(&from)->sin6_port);
        if (fromPort == ownPort) return false;  // our own frame looped back
        BusFrame f;
        return udpcodec::unpack(data, size, f) && bus->post(f, *member);
    }

    void receiveLoop() {
        char buf[kDatagramLimit];
        for (;;) {
            standAside();
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = recvfrom(rxSocket, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0) {
                if (errno == EINTR) continue;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            postDatagram(buf, static_cast<size_t>(n), from);
        }
    }

    // The receive thread's side of the gate: returns when the thread is to
    // read the socket. It stands aside while a reader holds the socket, for
    // kUdpStandAside after one last held it or waited, and hands the socket
    // to a reader that waits for it (once per stand-aside: a reader that
    // does not take it within kUdpStandAside leaves it to this thread).
    void standAside() {
        std::unique_lock<PiMutex> g(gate.mutex);
        bool offered = false;
        bool park = false;
        for (;;) {
            if (gate.held) {
                gate.aside = true;
                if (park) {
                    // One reader has held it a while (a long wait): it wakes
                    // this thread as it lets go, no need to look each tick.
                    gate.parked = true;
                    gate.cv.wait(g, [this] { return !gate.held; });
                    gate.parked = false;
                    park = false;
                    continue;
                }
                const uint64_t takes = gate.takes;
                gate.cv.wait_for(g, kUdpStandAside);
                park = gate.held && gate.takes == takes;
                continue;
            }
            if (gate.waiting > 0 && !offered) {
                // A reader waits without the socket: it takes it as it is woken.
                offered = true;
                gate.aside = true;
                gate.lastSeen = Clock::now();
                void (*wake)() = waiterWake.load();
                g.unlock();
                if (wake) wake();
                g.lock();
                continue;
            }
            const auto since = Clock::now() - gate.lastSeen;
            if (since < kUdpStandAside) {
                gate.aside = true;
                gate.cv.wait_for(g, kUdpStandAside - since);
                continue;
            }
            gate.aside = false;
            return;
        }
    }

    void setWaiterWake(void (*wake)()) override { waiterWake.store(wake); }

    void waiting(bool begins) override {
        std::lock_guard<PiMutex> g(gate.mutex);
        gate.waiting += begins ? 1 : -1;
        gate.lastSeen = Clock::now();
    }

    bool take() override {
        std::lock_guard<PiMutex> g(gate.mutex);
        if (!gate.aside || gate.held) return false;
        gate.held = true;
        ++gate.takes;
        return true;
    }

    bool takeable() override {
        std::lock_guard<PiMutex> g(gate.mutex);
        return gate.aside && !gate.held;
    }

    void release() override {
        bool wakeThread, wakeWaiters;
        {
            std::lock_guard<PiMutex> g(gate.mutex);
            gate.held = false;
            gate.lastSeen = Clock::now();
            wakeThread = gate.parked;
            wakeWaiters = gate.waiting > 0;
        }
        if (wakeThread) gate.cv.notify_all();
        void (*wake)() = waiterWake.load();
        if (wakeWaiters && wake) wake();
    }

    Read readUntil(Clock::time_point deadline, int wakeFd) override {
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline) return Read::Deadline;
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
            timespec limit{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
            pollfd fds[2] = {{rxSocket, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            const int ready = ppoll(fds, 2, &limit, nullptr);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return Read::Failed;
            }
            if (fds[1].revents) return Read::Woken;
            if (ready == 0) continue;
            for (unsigned i = 0; i < kReadBatch; ++i) {
                readIov[i] = iovec{readBuffers[i], kDatagramLimit};
                readMsgs[i] = mmsghdr{};
                readMsgs[i].msg_hdr.msg_name = &readFrom[i];
                readMsgs[i].msg_hdr.msg_namelen = sizeof readFrom[i];
                readMsgs[i].msg_hdr.msg_iov = &readIov[i];
                readMsgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int got = recvmmsg(rxSocket, readMsgs, kReadBatch, MSG_DONTWAIT, nullptr);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return Read::Failed;
            }
            bool posted = false;
            for (int i = 0; i < got; ++i)
                posted |= postDatagram(readBuffers[i], readMsgs[i].msg_len, readFrom[i]);
            if (posted) return Read::Posted;
        }
    }

    // Between the receive thread and the readers, guarded by its mutex.
    struct Gate {
        PiMutex mutex;
        std::condition_variable_any cv;  // the receive thread standing aside
        bool aside = false;              // the receive thread neither reads nor holds a datagram it read
        bool held = false;               // a reader holds the socket
        bool parked = false;             // the receive thread waits for the holder to let go
        int waiting = 0;                 // readers waiting for frames without the socket
        uint64_t takes = 0;
        Clock::time_point lastSeen{};    // a reader last held the socket or waited
    } gate;
    std::atomic<void (*)()> waiterWake{nullptr};
    // The holder's: one reader at a time reads the socket.
    char readBuffers[kReadBatch][kDatagramLimit];
    sockaddr_storage readFrom[kReadBatch];
    iovec readIov[kReadBatch];
    mmsghdr readMsgs[kReadBatch];
};

std::atomic<UdpBridge*> runningBridge{nullptr};

}  // namespace

void startUdpBridge(Bus& bus) {
    auto* bridge = new UdpBridge();  // kept for the whole process, like the bus
    bridge->bus = &bus;
    std::string problem = bridge->open();
    if (!problem.empty()) {
        // As for an unknown bus: no silent stand-in for the bus asked for.
        bus.setProblem("udp: " + problem);
        std::fprintf(stderr, "ControlCAN: udp: %s: the adapter does not open\n", problem.c_str());
        if (bridge->rxSocket >= 0) ::close(bridge->rxSocket);
        if (bridge->txSocket >= 0) ::close(bridge->txSocket);
        delete bridge;
        return;
    }
    bridge->member = std::make_shared<Member>([bridge](const BusFrame& f) { bridge->transmit(f); });
    bridge->member->onSenderThread = true;  // one sendto, which does not wait on a datagram socket
    bus.attach(bridge->member);
    std::thread([bridge] { bridge->receiveLoop(); }).detach();
    runningBridge.store(bridge);
}

UdpReader* udpReader() { return runningBridge.load(); }

}  // namespace detail
}  // namespace standin
