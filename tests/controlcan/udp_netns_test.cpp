// Who reaches the udp bus: two network namespaces made by the test (ip netns,
// joined by a veth pair) stand for this machine and another one on its
// network. This process's bus lives in the first. By default nothing of the
// other machine gets in (multicast to the group, or unicast to this
// machine's address) and nothing of the bus gets out, while this machine's
// own programs share the bus; with the interface and TTL settings the bus
// reaches the other machine both ways. Skipped where namespaces cannot be
// made (not root, no iproute2).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include "controlcan/standin.h"
#include "controlcan/udp_codec.h"
#include "support/bus_recorder.h"

using standin::BusFrame;
using testbus::BusRecorder;
using testbus::fromCandump;
using testbus::toCandump;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a shell command, its output kept out of the test's; true on exit 0.
bool shell(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
};

Endpoint endpoint(const std::string& ip, int port) {
    Endpoint e;
    if (ip.find(':') == std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in*>(&e.address);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
        e.length = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&e.address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
        e.length = sizeof(sockaddr_in6);
    }
    return e;
}

// A program's socket on the group: bound to it, joined on `interface` ("":
// where the multicast route points), sending there with the given TTL.
int groupSocket(const Endpoint& group, const std::string& interface, int ttl) {
    const int family = group.address.ss_family;
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const unsigned index = interface.empty() ? 0 : if_nametoindex(interface.c_str());
    bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&group.address), group.length) == 0 &&
              (index != 0 || interface.empty());
    if (ok && family == AF_INET) {
        ip_mreqn req{};
        req.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(&group.address)->sin_addr;
        req.imr_ifindex = static_cast<int>(index);
        unsigned char t = static_cast<unsigned char>(ttl);
        ok = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0 &&
             setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) == 0 &&
             setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t) == 0;
    } else if (ok) {
        ipv6_mreq req{};
        req.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(&group.address)->sin6_addr;
        req.ipv6mr_interface = index;
        ok = setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req) == 0 &&
             setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0 &&
             setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl) == 0;
    }
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendFrame(int fd, const Endpoint& to, const std::string& candump) {
    const std::string wire = standin::udpcodec::pack(fromCandump(candump), 1.0);
    sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&to.address), to.length);
}

// Whether a frame with this identifier arrives on the socket within the limit.
bool hears(int fd, uint32_t id, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buf[2048];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        BusFrame f;
        if (n > 0 && standin::udpcodec::unpack(buf, static_cast<size_t>(n), f) && f.id == id) return true;
    }
}

// Moves the calling thread into the named namespace.
bool enter(const std::string& netns) {
    const int fd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

const char kGroup4[] = "239.74.163.2";
const char kGroup6[] = "ff15:7079:7468:6f6e:6465:6d6f:6d63:6173";

struct ReachCase {
    const char* name;
    const char* group;
    const char* interface;  // CONTROLCAN_UDP_IF, "" for unset
    const char* ttl;        // CONTROLCAN_UDP_TTL, "" for unset
    const char* busInterface;  // where the bus is, for a local program ("": IPv6 on this machine, below)
    bool otherGetsIn;       // the other machine's multicast reaches the bus
    bool busGetsOut;        // the bus's frames reach the other machine
};

void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

class UdpReach : public ::testing::TestWithParam<ReachCase> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root: the udp bus's reach is not tested here";
        if (!shell("ip -V")) GTEST_SKIP() << "no ip (iproute2): the udp bus's reach is not tested here";
        const std::string id = std::to_string(getpid());
        host_ = "kxudp-host-" + id;
        other_ = "kxudp-other-" + id;
        shell("ip netns del " + host_);
        shell("ip netns del " + other_);
        if (!shell("ip netns add " + host_) || !shell("ip netns add " + other_))
            GTEST_SKIP() << "cannot make network namespaces here (ip netns add failed)";
        made_ = true;
        const std::string h = "ip -n " + host_ + " ", o = "ip -n " + other_ + " ";
        ASSERT_TRUE(shell(h + "link add vhost type veth peer name vother netns " + other_));
        ASSERT_TRUE(shell(h + "link set lo up && " + h + "link set vhost up"));
        ASSERT_TRUE(shell(o + "link set lo up && " + o + "link set vother up"));
        ASSERT_TRUE(shell(h + "addr add 10.199.74.1/24 dev vhost && " + o + "addr add 10.199.74.2/24 dev vother"));
        ASSERT_TRUE(shell(h + "-6 addr add fd74:a163::1/64 dev vhost nodad && " + o +
                          "-6 addr add fd74:a163::2/64 dev vother nodad"));

        const ReachCase& c = GetParam();
        const bool v6 = std::strchr(c.group, ':') != nullptr;
        port_ = 20000 + static_cast<int>(getpid() % 30000);
        group_ = endpoint(c.group, port_);
        hostAddress_ = endpoint(v6 ? "fd74:a163::1" : "10.199.74.1", port_);
        // The other machine's sockets, made in its namespace.
        std::thread([this] {
            if (!enter(other_)) return;
            otherSocket_ = groupSocket(group_, "vother", 1);
        }).join();
        ASSERT_GE(otherSocket_, 0) << "no socket on the other machine";

        // This process becomes a program of the first machine: its bus and
        // a local program's socket live there.
        ASSERT_TRUE(enter(host_)) << "cannot enter " << host_;
        setenv("CONTROLCAN_BUS", "udp", 1);
        setenv("CONTROLCAN_UDP_GROUP", c.group, 1);
        setenv("CONTROLCAN_UDP_PORT", std::to_string(port_).c_str(), 1);
        setenv("CONTROLCAN_SIM_NODES", "none", 1);
        if (*c.interface) setenv("CONTROLCAN_UDP_IF", c.interface, 1);
        else unsetenv("CONTROLCAN_UDP_IF");
        if (*c.ttl) setenv("CONTROLCAN_UDP_TTL", c.ttl, 1);
        else unsetenv("CONTROLCAN_UDP_TTL");
        bus_ = std::make_unique<BusRecorder>();
        ASSERT_EQ(standin::backendProblem(), "");
        // Another program of this machine, on the interface the bus uses.
        localSocket_ = groupSocket(group_, c.busInterface, 0);
        ASSERT_GE(localSocket_, 0) << "no local socket";
    }

    void TearDown() override {
        bus_.reset();
        if (otherSocket_ >= 0) close(otherSocket_);
        if (localSocket_ >= 0) close(localSocket_);
        if (made_) {
            shell("ip netns del " + host_);
            shell("ip netns del " + other_);
        }
    }

    std::string host_, other_;
    bool made_ = false;
    int port_ = 0;
    Endpoint group_, hostAddress_;
    int otherSocket_ = -1, localSocket_ = -1;
    std::unique_ptr<BusRecorder> bus_;
};

TEST_P(UdpReach, TheOtherMachineReachesTheBusOnlyWhenTheSettingsSaySo) {
    const ReachCase& c = GetParam();
    // The other machine: multicast to the group, and unicast to this
    // machine's address at the bus's port.
    sendFrame(otherSocket_, group_, "111#01");
    sendFrame(otherSocket_, hostAddress_, "112#02");
    // A program of this machine: always on the bus.
    sendFrame(localSocket_, group_, "113#03");
    ASSERT_TRUE(bus_->waitForId(0x113, std::chrono::seconds(10))) << "a local program's frame did not reach the bus";
    if (c.otherGetsIn) {
        EXPECT_TRUE(bus_->waitForId(0x111, std::chrono::seconds(10))) << "the other machine's multicast did not get in";
    } else {
        // Sent before the local frame that has arrived: given a moment more,
        // it would be there by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    bool multicastIn = false, unicastIn = false;
    for (const BusFrame& f : bus_->frames()) {
        multicastIn = multicastIn || f.id == 0x111;
        unicastIn = unicastIn || f.id == 0x112;
    }
    EXPECT_EQ(multicastIn, c.otherGetsIn) << "the other machine's multicast to the group";
    EXPECT_FALSE(unicastIn) << "a datagram to this machine's address got onto the bus";

    // The bus's own frame: the local program always hears it, the other
    // machine only when the settings let it out.
    bus_->send("114#04");
    EXPECT_TRUE(hears(localSocket_, 0x114, std::chrono::seconds(10))) << "the bus's frame did not reach the local program";
    EXPECT_EQ(hears(otherSocket_, 0x114, std::chrono::milliseconds(c.busGetsOut ? 10000 : 1000)), c.busGetsOut)
        << "the bus's frame on the other machine";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, UdpReach,
    ::testing::Values(
        ReachCase{"DefaultIPv4", kGroup4, "", "", "lo", false, false},
        // Loopback carries no IPv6 multicast: a local program joins where
        // the multicast route points, as the bus does.
        ReachCase{"DefaultIPv6", kGroup6, "", "", "", false, false},
        ReachCase{"LoopbackByAddressWithTtl", kGroup4, "127.0.0.1", "8", "lo", false, false},
        ReachCase{"InterfaceOnlyHearsItsNetwork", kGroup4, "vhost", "", "vhost", true, false},
        ReachCase{"InterfaceAndTtlIPv4", kGroup4, "vhost", "1", "vhost", true, true},
        ReachCase{"InterfaceByAddressAndTtl", kGroup4, "10.199.74.1", "1", "vhost", true, true},
        ReachCase{"InterfaceAndTtlIPv6", kGroup6, "vhost", "1", "vhost", true, true}),
    [](const ::testing::TestParamInfo<ReachCase>& info) { return std::string(info.param.name); });

}  // namespace
