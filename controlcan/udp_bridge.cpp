// The udp backend: a member of the in-process bus that mirrors its frames
// onto a UDP multicast group, in the msgpack records python-can's
// udp_multicast interface uses, and posts the group's frames onto the bus.
// Settings: CONTROLCAN_UDP_GROUP (IPv4 or IPv6 group, default 239.74.163.2),
// CONTROLCAN_UDP_PORT (default 43113), CONTROLCAN_UDP_IF (IPv4 address of the
// interface to use, default: the system's choice, falling back to 127.0.0.1).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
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

struct UdpBridge {
    int family = AF_INET;
    int rxSocket = -1;
    int txSocket = -1;
    sockaddr_storage group{};
    socklen_t groupLen = 0;
    uint16_t ownPort = 0;  // source port of our own datagrams, to drop their echo
    std::shared_ptr<Member> member;
    Bus* bus = nullptr;

    std::string open() {
        std::string groupText = envOr("CONTROLCAN_UDP_GROUP", "239.74.163.2");
        long port = std::strtol(envOr("CONTROLCAN_UDP_PORT", "43113").c_str(), nullptr, 10);
        if (port <= 0 || port > 65535) return "CONTROLCAN_UDP_PORT is not a port number";
        std::string ifText = envOr("CONTROLCAN_UDP_IF", "");

        in_addr group4{};
        in6_addr group6{};
        if (inet_pton(AF_INET, groupText.c_str(), &group4) == 1) {
            family = AF_INET;
            auto* g = reinterpret_cast<sockaddr_in*>(&group);
            g->sin_family = AF_INET;
            g->sin_port = htons(static_cast<uint16_t>(port));
            g->sin_addr = group4;
            groupLen = sizeof(sockaddr_in);
        } else if (inet_pton(AF_INET6, groupText.c_str(), &group6) == 1) {
            family = AF_INET6;
            auto* g = reinterpret_cast<sockaddr_in6*>(&group);
            g->sin6_family = AF_INET6;
            g->sin6_port = htons(static_cast<uint16_t>(port));
            g->sin6_addr = group6;
            groupLen = sizeof(sockaddr_in6);
        } else {
            return "CONTROLCAN_UDP_GROUP '" + groupText + "' is not an IP address";
        }

        rxSocket = socket(family, SOCK_DGRAM, 0);
        txSocket = socket(family, SOCK_DGRAM, 0);
        if (rxSocket < 0 || txSocket < 0) return errorText("socket");
        int one = 1;
        setsockopt(rxSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

        if (family == AF_INET) {
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(static_cast<uint16_t>(port));
            if (bind(rxSocket, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return errorText("bind");
            in_addr ifAddr{};
            ifAddr.s_addr = htonl(INADDR_ANY);
            if (!ifText.empty() && inet_pton(AF_INET, ifText.c_str(), &ifAddr) != 1)
                return "CONTROLCAN_UDP_IF '" + ifText + "' is not an IPv4 address";
            ip_mreq req{};
            req.imr_multiaddr = group4;
            req.imr_interface = ifAddr;
            if (setsockopt(rxSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
                if (!ifText.empty()) return errorText("IP_ADD_MEMBERSHIP");
                // No multicast route: stay on this machine.
                ifAddr.s_addr = htonl(INADDR_LOOPBACK);
                req.imr_interface = ifAddr;
                if (setsockopt(rxSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0)
                    return errorText("IP_ADD_MEMBERSHIP");
                ifText = "127.0.0.1";
            }
            unsigned char ttl = 1, loop = 1;
            setsockopt(txSocket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
            setsockopt(txSocket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
            if (!ifText.empty()) setsockopt(txSocket, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof ifAddr);
            sockaddr_in own{};
            own.sin_family = AF_INET;
            if (bind(txSocket, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) return errorText("bind");
        } else {
            sockaddr_in6 any{};
            any.sin6_family = AF_INET6;
            any.sin6_port = htons(static_cast<uint16_t>(port));
            if (bind(rxSocket, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return errorText("bind");
            ipv6_mreq req{};
            req.ipv6mr_multiaddr = group6;
            req.ipv6mr_interface = 0;
            if (setsockopt(rxSocket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req) != 0) {
                req.ipv6mr_interface = if_nametoindex("lo");
                if (setsockopt(rxSocket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req) != 0)
                    return errorText("IPV6_JOIN_GROUP");
                unsigned lo = req.ipv6mr_interface;
                setsockopt(txSocket, IPPROTO_IPV6, IPV6_MULTICAST_IF, &lo, sizeof lo);
            }
            int hops = 1, loop = 1;
            setsockopt(txSocket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
            setsockopt(txSocket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop);
            sockaddr_in6 own{};
            own.sin6_family = AF_INET6;
            if (bind(txSocket, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) return errorText("bind");
        }
        sockaddr_storage self{};
        socklen_t selfLen = sizeof self;
        if (getsockname(txSocket, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0) return errorText("getsockname");
        ownPort = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&self)->sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&self)->sin6_port);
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

    void receiveLoop() {
        char buf[2048];
        for (;;) {
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = recvfrom(rxSocket, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0) {
                if (errno == EINTR) continue;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            uint16_t fromPort = from.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port)
                                                          : ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port);
            if (fromPort == ownPort) continue;  // our own frame looped back
            BusFrame f;
            if (udpcodec::unpack(buf, static_cast<size_t>(n), f)) bus->post(f, *member);
        }
    }
};

}  // namespace

void startUdpBridge(Bus& bus) {
    auto* bridge = new UdpBridge();  // kept for the whole process, like the bus
    bridge->bus = &bus;
    std::string problem = bridge->open();
    if (!problem.empty()) {
        bus.setProblem("udp: " + problem);
        return;
    }
    bridge->member = std::make_shared<Member>([bridge](const BusFrame& f) { bridge->transmit(f); });
    bridge->member->onSenderThread = true;  // one sendto, which does not wait on a datagram socket
    bus.attach(bridge->member);
    std::thread([bridge] { bridge->receiveLoop(); }).detach();
}

}  // namespace detail
}  // namespace standin
