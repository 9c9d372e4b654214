// The udp bus under malformed datagrams on its multicast group: random
// bytes, truncated and corrupted records. None reaches the adapter as
// anything but a well-formed classic frame, and the bus keeps working.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include "controlcan/controlcan.h"
#include "controlcan/standin.h"
#include "controlcan/udp_codec.h"

namespace {

using Clock = std::chrono::steady_clock;

class UdpMalformed : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = 20000 + static_cast<int>(getpid() % 30000);
        setenv("CONTROLCAN_BUS", "udp", 1);
        setenv("CONTROLCAN_UDP_GROUP", "239.74.163.2", 1);
        setenv("CONTROLCAN_UDP_PORT", std::to_string(port_).c_str(), 1);
        setenv("CONTROLCAN_SIM_NODES", "none", 1);
        socket_ = socket(AF_INET, SOCK_DGRAM, 0);
        group_.sin_family = AF_INET;
        group_.sin_port = htons(static_cast<uint16_t>(port_));
        inet_pton(AF_INET, "239.74.163.2", &group_.sin_addr);
        // A program of this machine, on the loopback interface the bus uses.
        unsigned char loop = 1, ttl = 0;
        setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        in_addr lo{};
        lo.s_addr = htonl(INADDR_LOOPBACK);
        setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    }
    void TearDown() override {
        if (socket_ >= 0) close(socket_);
        VCI_CloseDevice(4, 0);
    }

    void datagram(const std::string& bytes) {
        sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&group_), sizeof group_);
    }

    // Sends the frame until the adapter reads it; every frame read is checked.
    bool roundTrip(const standin::BusFrame& marker, std::chrono::seconds limit) {
        const std::string wire = standin::udpcodec::pack(marker, 1.0);
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            datagram(wire);
            for (int i = 0; i < 20; ++i) {
                VciCanFrame f{};
                if (VCI_Receive(4, 0, 0, &f, 1, 10) != 1) continue;
                wellFormed(f);
                if (f.id == marker.id && f.dataLen == marker.len && f.data[0] == marker.data[0]) return true;
            }
        }
        return false;
    }

    static void wellFormed(const VciCanFrame& f) {
        EXPECT_LE(f.dataLen, 8);
        EXPECT_LE(f.id, f.externFlag ? 0x1FFFFFFFu : 0x7FFu);
    }

    int port_ = 0;
    int socket_ = -1;
    sockaddr_in group_{};
};

TEST_F(UdpMalformed, GarbageOnTheGroupNeverComesThroughAsABadFrame) {
    ASSERT_EQ(VCI_OpenDevice(4, 0, 0), 1u);
    if (!standin::backendProblem().empty()) GTEST_SKIP() << standin::backendProblem();
    VciInitConfig config{0x80000008, 0xFFFFFFFF, 0, 1, 0x00, 0x1C, 0};
    ASSERT_EQ(VCI_InitCAN(4, 0, 0, &config), 1u);
    ASSERT_EQ(VCI_StartCAN(4, 0, 0), 1u);
    standin::BusFrame marker;
    marker.id = 0x123;
    marker.len = 1;
    marker.data[0] = 0xA5;
    if (!roundTrip(marker, std::chrono::seconds(5))) GTEST_SKIP() << "multicast does not reach this machine's own sockets here";

    std::mt19937 rng(7);
    standin::BusFrame sample;
    sample.id = 0x1ABCDEF;
    sample.ext = 1;
    sample.len = 8;
    const std::string valid = standin::udpcodec::pack(sample, 12.5);
    unsigned sent = 0;
    for (size_t cut = 0; cut < valid.size(); ++cut, ++sent) datagram(valid.substr(0, cut));  // truncated
    for (size_t at = 0; at < valid.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit, ++sent) {  // one bit wrong
            std::string bad = valid;
            bad[at] = static_cast<char>(bad[at] ^ (1 << bit));
            datagram(bad);
        }
        if (at % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // room in the socket buffer
    }
    for (int i = 0; i < 2000; ++i, ++sent) {  // random bytes, some starting like a map
        std::string junk(1 + rng() % 300, '\0');
        for (char& c : junk) c = static_cast<char>(rng());
        if (i % 2) junk[0] = static_cast<char>(0x80 | (rng() % 16));
        datagram(junk);
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const char* odd : {"\xdf\xff\xff\xff\xff", "\xdd\xff\xff\xff\xff", "\xc6\xff\xff\xff\xff", "\x81\xa4" "data" "\xc4\x10"})
        datagram(odd);  // huge announced sizes, a short payload
    // Still working: the next good frame comes through.
    marker.data[0] = 0x5A;
    EXPECT_TRUE(roundTrip(marker, std::chrono::seconds(10))) << "after " << sent << " malformed datagrams";
}

}  // namespace
