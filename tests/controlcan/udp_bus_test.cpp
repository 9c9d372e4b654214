// The udp backend against a separate process: a python-can peer on the same
// multicast group exchanges frames with the adapter.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "controlcan/controlcan.h"
#include "controlcan/standin.h"
#include "controlcan/udp_codec.h"
#include "support/bus_recorder.h"

using standin::BusFrame;
using testbus::BusRecorder;
using testbus::toCandump;
using Clock = std::chrono::steady_clock;

namespace {

std::string peerScript() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/udp_peer.py";
}

// A child process whose stdout we read line by line.
class Peer {
public:
    Peer(const std::string& group, const std::string& port) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::string script = peerScript();
            execl("/usr/bin/python3", "python3", script.c_str(), group.c_str(), port.c_str(), static_cast<char*>(nullptr));
            std::printf("skip: cannot run /usr/bin/python3\n");
            std::fflush(stdout);
            _exit(77);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~Peer() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    // Next line starting with prefix, or "" after the limit / at the end.
    std::string waitLine(const std::string& prefix, std::chrono::seconds limit) {
        auto deadline = Clock::now() + limit;
        for (;;) {
            size_t nl;
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                lines_.push_back(line);
                if (line.compare(0, prefix.size(), prefix) == 0) return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || out_ < 0) return "";
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) return "";
            char chunk[256];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    int exitCode() {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string buffer_;
    std::vector<std::string> lines_;
};

// The IPv4 group and python-can's default IPv6 group.
class UdpBusTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // A port of our own, so that parallel test runs do not hear each other.
        port_ = std::to_string(20000 + getpid() % 30000);
        setenv("CONTROLCAN_BUS", "udp", 1);
        setenv("CONTROLCAN_UDP_GROUP", GetParam(), 1);
        setenv("CONTROLCAN_UDP_PORT", port_.c_str(), 1);
        setenv("CONTROLCAN_SIM_NODES", "none", 1);
    }

    void openAdapter() {
        ASSERT_EQ(VCI_OpenDevice(4, 0, 0), 1u);
        VciInitConfig config{0x80000008, 0xFFFFFFFF, 0, 1, 0x00, 0x1C, 0};
        ASSERT_EQ(VCI_InitCAN(4, 0, 0, &config), 1u);
        ASSERT_EQ(VCI_StartCAN(4, 0, 0), 1u);
    }

    // Reads adapter frames until one with the id arrives; every frame read is
    // kept in received_.
    bool receiveId(uint32_t id, std::chrono::seconds limit = std::chrono::seconds(10)) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            VciCanFrame f{};
            if (VCI_Receive(4, 0, 0, &f, 1, 100) != 1) continue;
            received_.push_back(f);
            if (f.id == id) return true;
        }
        return false;
    }

    std::string port_;
    std::vector<VciCanFrame> received_;
};

TEST_P(UdpBusTest, ExchangesFramesWithAPythonCanPeer) {
    ASSERT_EQ(standin::backendName(), "udp");
    if (!standin::backendProblem().empty()) GTEST_SKIP() << standin::backendProblem();
    BusRecorder local;
    openAdapter();

    Peer peer(GetParam(), port_);
    std::string ready = peer.waitLine("", std::chrono::seconds(20));
    if (ready.rfind("skip", 0) == 0) GTEST_SKIP() << ready;
    ASSERT_EQ(ready, "ready");
    if (peer.waitLine("loop ok", std::chrono::seconds(10)).empty())
        GTEST_SKIP() << "multicast does not reach this machine's own sockets here";

    // The peer's greeting reaches the adapter and the in-process participant.
    ASSERT_TRUE(receiveId(0x321));
    const VciCanFrame& hello = received_.back();
    ASSERT_EQ(hello.dataLen, 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hello.data), 5), "HELLO");
    ASSERT_TRUE(local.waitForId(0x321));

    // Our frame reaches the peer, which answers with the data reversed.
    VciCanFrame out{};
    out.id = 0x123;
    out.dataLen = 4;
    const uint8_t bytes[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    std::memcpy(out.data, bytes, 4);
    ASSERT_EQ(VCI_Transmit(4, 0, 0, &out, 1), 1u);
    ASSERT_TRUE(receiveId(0x124)) << "no answer from the peer";
    const VciCanFrame& answer = received_.back();
    ASSERT_EQ(answer.dataLen, 4);
    EXPECT_EQ(answer.data[0], 0xEF);
    EXPECT_EQ(answer.data[3], 0xDE);
    EXPECT_FALSE(peer.waitLine("answered deadbeef", std::chrono::seconds(10)).empty());
    ASSERT_TRUE(local.waitForId(0x124));
    EXPECT_EQ(toCandump(local.frames().front()), "321#48454C4C4F");

    // End the peer; our own frames never came back to the adapter.
    out.id = 0x7FF;
    out.dataLen = 0;
    ASSERT_EQ(VCI_Transmit(4, 0, 0, &out, 1), 1u);
    EXPECT_FALSE(peer.waitLine("bye", std::chrono::seconds(10)).empty());
    EXPECT_EQ(peer.exitCode(), 0);
    receiveId(0xFFFF, std::chrono::seconds(1));  // drain what is still in flight
    for (const VciCanFrame& f : received_) {
        EXPECT_NE(f.id, 0x123u);
        EXPECT_NE(f.id, 0x7FFu);
    }
    // The in-process participant heard the adapter's frames directly, once each.
    int ours = 0;
    for (const BusFrame& f : local.frames()) ours += f.id == 0x123;
    EXPECT_EQ(ours, 1);
}

INSTANTIATE_TEST_SUITE_P(Groups, UdpBusTest, ::testing::Values("239.74.163.2", "ff15:7079:7468:6f6e:6465:6d6f:6d63:6173"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(std::strchr(info.param, ':') ? "IPv6" : "IPv4");
                         });

// The wire records themselves.
TEST(UdpCodecTest, RoundTripsDataRemoteAndExtendedFrames) {
    std::vector<BusFrame> frames = {testbus::fromCandump("601#4000100000000000"), testbus::fromCandump("701#R"),
                                    testbus::fromCandump("080#"), testbus::fromCandump("1ABCDEF0#0102")};
    frames[1].len = 1;  // a remote request still carries its length code
    for (const BusFrame& f : frames) {
        std::string wire = standin::udpcodec::pack(f, 1234.5);
        BusFrame back;
        ASSERT_TRUE(standin::udpcodec::unpack(wire.data(), wire.size(), back)) << toCandump(f);
        EXPECT_EQ(toCandump(back), toCandump(f));
        EXPECT_EQ(back.ext, f.ext);
        EXPECT_EQ(back.len, f.len);
    }
}

TEST(UdpCodecTest, RejectsWhatIsNotAClassicFrame) {
    const char garbage[] = "\xC1\xFF\x00";
    BusFrame f;
    EXPECT_FALSE(standin::udpcodec::unpack(garbage, sizeof garbage - 1, f));
    EXPECT_FALSE(standin::udpcodec::unpack("", 0, f));
    // A valid record with an identifier beyond 11 bits but not marked extended.
    BusFrame big = testbus::fromCandump("1ABCDEF0#01");
    std::string wire = standin::udpcodec::pack(big, 0);
    // Flip "is_extended_id" true -> false: msgpack true is 0xC3, false 0xC2.
    size_t key = wire.find("is_extended_id");
    ASSERT_NE(key, std::string::npos);
    ASSERT_EQ(static_cast<unsigned char>(wire[key + 14]), 0xC3);
    wire[key + 14] = static_cast<char>(0xC2);
    EXPECT_FALSE(standin::udpcodec::unpack(wire.data(), wire.size(), f));
    // Truncated records.
    std::string good = standin::udpcodec::pack(testbus::fromCandump("123#0102"), 0);
    for (size_t cut = 0; cut + 1 < good.size(); cut += 7)
        EXPECT_FALSE(standin::udpcodec::unpack(good.data(), cut, f)) << cut;
}

}  // namespace
