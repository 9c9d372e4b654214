// A reader waiting in VCI_Receive on the udp bus reads the bridge's socket
// on its own thread: what it reads still reaches every participant of the
// process, in order and once, and once it stops waiting (or when it runs at
// real-time priority) the bridge reads the socket again.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>
#include "controlcan/controlcan.h"
#include "controlcan/standin.h"
#include "controlcan/udp_codec.h"
#include "support/bus_recorder.h"

using standin::BusFrame;
using Clock = std::chrono::steady_clock;
using testbus::numberOf;
using testbus::numbered;

namespace {

constexpr char kGroup[] = "239.74.163.2";
constexpr uint32_t kId = 0x2A0;
constexpr auto kLimit = std::chrono::seconds(10);

// Another program on the group: a socket of its own that sends on loopback.
class GroupSender {
public:
    explicit GroupSender(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        inet_pton(AF_INET, kGroup, &to_.sin_addr);
        ip_mreqn out{};
        out.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
        unsigned char ttl = 0, loop = 1;
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    }
    ~GroupSender() { close(fd_); }
    void send(const BusFrame& f) {
        const std::string wire = standin::udpcodec::pack(f, 0.0);
        sendto(fd_, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }

private:
    int fd_ = -1;
    sockaddr_in to_{};
};

// Whether a datagram sent on loopback to the group reaches a member socket
// of this machine at all (not so in some sandboxes).
bool multicastLoopsBack(uint16_t port, GroupSender& sender) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, kGroup, &at.sin_addr);
    ip_mreqn join{};
    join.imr_multiaddr = at.sin_addr;
    join.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
              setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
    if (ok) {
        sender.send(numbered(0x7F0, 0));
        pollfd p{s, POLLIN, 0};
        ok = poll(&p, 1, 2000) == 1;
    }
    close(s);
    return ok;
}

// A participant of this process that takes frames on the sender's thread
// when idle, and notes which thread handed each over.
class Witness {
public:
    Witness()
        : participant_([this](const BusFrame& f) {
              {
                  std::lock_guard<std::mutex> lk(mutex_);
                  frames_.push_back(f);
                  threads_.push_back(std::this_thread::get_id());
              }
              cv_.notify_all();
          }) {
        participant_.acceptOnly({kId});
        participant_.receiveOnSenderThread();
    }
    bool waitForCount(size_t n) {
        std::unique_lock<std::mutex> lk(mutex_);
        return cv_.wait_for(lk, kLimit, [&] { return frames_.size() >= n; });
    }
    std::vector<uint32_t> numbers() {
        std::lock_guard<std::mutex> lk(mutex_);
        std::vector<uint32_t> out;
        for (const BusFrame& f : frames_) out.push_back(numberOf(f));
        return out;
    }
    std::thread::id handedOverBy(size_t i) {
        std::lock_guard<std::mutex> lk(mutex_);
        return i < threads_.size() ? threads_[i] : std::thread::id();
    }
    size_t handedOverBy(std::thread::id who) {
        std::lock_guard<std::mutex> lk(mutex_);
        size_t n = 0;
        for (const std::thread::id& t : threads_) n += t == who;
        return n;
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(mutex_);
        return frames_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<BusFrame> frames_;
    std::vector<std::thread::id> threads_;
    standin::Participant participant_;
};

// A thread that reads the adapter with waits until told to stop, keeping
// the numbers of the frames with identifier kId it read.
class Reader {
public:
    explicit Reader(int policy = SCHED_OTHER) {
        thread_ = std::thread([this, policy] {
            if (policy != SCHED_OTHER) {
                sched_param p{};
                p.sched_priority = 1;
                realTime_ = pthread_setschedparam(pthread_self(), policy, &p) == 0;
            }
            started_ = true;
            while (!stop_) {
                VciCanFrame in{};
                if (VCI_Receive(4, 0, 0, &in, 1, 100) != 1 || in.id != kId) continue;
                {
                    std::lock_guard<std::mutex> lk(mutex_);
                    numbers_.push_back(numberOf(in));
                }
                cv_.notify_all();
            }
        });
        while (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Reader() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::thread::id id() const { return thread_.get_id(); }
    bool realTime() const { return realTime_; }
    bool waitForCount(size_t n) {
        std::unique_lock<std::mutex> lk(mutex_);
        return cv_.wait_for(lk, kLimit, [&] { return numbers_.size() >= n; });
    }
    std::vector<uint32_t> numbers() {
        std::lock_guard<std::mutex> lk(mutex_);
        return numbers_;
    }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false}, started_{false}, realTime_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<uint32_t> numbers_;
};

std::vector<uint32_t> sequence(uint32_t from, uint32_t to) {
    std::vector<uint32_t> out;
    for (uint32_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

class UdpReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = static_cast<uint16_t>(10000 + getpid() % 10000);
        const std::string port = std::to_string(port_);
        setenv("CONTROLCAN_BUS", "udp", 1);
        setenv("CONTROLCAN_UDP_GROUP", kGroup, 1);
        setenv("CONTROLCAN_UDP_PORT", port.c_str(), 1);
        setenv("CONTROLCAN_SIM_NODES", "none", 1);
        sender_ = std::make_unique<GroupSender>(port_);
        if (!multicastLoopsBack(port_, *sender_)) GTEST_SKIP() << "multicast does not reach this machine's own sockets here";
        witness_ = std::make_unique<Witness>();
        if (!standin::backendProblem().empty()) GTEST_SKIP() << standin::backendProblem();
        ASSERT_EQ(VCI_OpenDevice(4, 0, 0), 1u);
        VciInitConfig config{0x80000008, 0xFFFFFFFF, 0, 1, 0x00, 0x1C, 0};
        ASSERT_EQ(VCI_InitCAN(4, 0, 0, &config), 1u);
        ASSERT_EQ(VCI_StartCAN(4, 0, 0), 1u);
    }
    void TearDown() override {
        standin::setDeviceLost(false);
        VCI_CloseDevice(4, 0);
    }

    // Sends frames next..next+n-1 one at a time, each once the reader has
    // the one before; true when the reader had them all.
    bool sendOneByOne(Reader& reader, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            sender_->send(numbered(kId, next_++));
            if (!reader.waitForCount(next_)) return false;
        }
        return true;
    }

    // Sends frames one at a time until the witness got one handed over by
    // the reader's own thread: the reader holds the socket from then on,
    // while it keeps waiting.
    bool untilReaderReadsTheSocket(Reader& reader) {
        for (int tries = 0; tries < 100; ++tries) {
            sender_->send(numbered(kId, next_++));
            if (!reader.waitForCount(next_) || !witness_->waitForCount(next_)) return false;
            if (witness_->handedOverBy(next_ - 1) == reader.id()) return true;
        }
        return false;
    }

    uint16_t port_ = 0;
    uint32_t next_ = 0;
    std::unique_ptr<GroupSender> sender_;
    std::unique_ptr<Witness> witness_;
};

TEST_F(UdpReaderTest, FramesAWaitingReaderReadsReachTheOtherParticipantsInOrderOnce) {
    Reader reader;
    ASSERT_TRUE(untilReaderReadsTheSocket(reader));
    ASSERT_TRUE(sendOneByOne(reader, 100));
    // A burst: the reader takes what the socket holds, in order.
    const uint32_t burst = 40;
    for (uint32_t i = 0; i < burst; ++i) sender_->send(numbered(kId, next_++));
    ASSERT_TRUE(reader.waitForCount(next_));
    ASSERT_TRUE(witness_->waitForCount(next_));
    // Once each, in order, for the adapter's reader and for the other
    // participant alike; the reader read the socket for some of them.
    EXPECT_EQ(reader.numbers(), sequence(0, next_));
    EXPECT_EQ(witness_->numbers(), sequence(0, next_));
    EXPECT_GT(witness_->handedOverBy(reader.id()), 0u);
    EXPECT_EQ(standin::busStatistics().participantReceiveOverruns, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(witness_->count(), next_);  // nothing came twice after all
}

TEST_F(UdpReaderTest, AReaderThatStopsWaitingLeavesTheBridgeReading) {
    std::thread::id readerThread;
    {
        Reader reader;
        readerThread = reader.id();
        ASSERT_TRUE(untilReaderReadsTheSocket(reader));
    }  // stops waiting in VCI_Receive for good
    const uint32_t first = next_;
    for (uint32_t i = 0; i < 20; ++i) {
        sender_->send(numbered(kId, next_++));
        ASSERT_TRUE(witness_->waitForCount(next_)) << "frame " << next_ - 1 << " sent after the reader left";
    }
    EXPECT_EQ(witness_->numbers(), sequence(0, next_));
    for (uint32_t i = first; i < next_; ++i) EXPECT_NE(witness_->handedOverBy(i), readerThread);
    // The adapter buffered them, in order, for the next read.
    std::vector<uint32_t> later;
    VciCanFrame in[64] = {};
    for (auto deadline = Clock::now() + kLimit; later.size() < next_ - first && Clock::now() < deadline;) {
        const uint32_t n = VCI_Receive(4, 0, 0, in, 64, 0);
        for (uint32_t i = 0; i < n && i < 64; ++i) later.push_back(numberOf(in[i]));
    }
    EXPECT_EQ(later, sequence(first, next_));
}

TEST_F(UdpReaderTest, ARealTimeReaderLeavesTheSocketToTheBridge) {
    Reader reader(SCHED_FIFO);
    if (!reader.realTime()) GTEST_SKIP() << "no real-time priority for this process";
    ASSERT_TRUE(sendOneByOne(reader, 50));
    ASSERT_TRUE(witness_->waitForCount(next_));
    EXPECT_EQ(reader.numbers(), sequence(0, next_));
    EXPECT_EQ(witness_->numbers(), sequence(0, next_));
    EXPECT_EQ(witness_->handedOverBy(reader.id()), 0u);
}

// A participant's receive function run on the bridge's receive thread, the
// frame's reader, may itself wait in VCI_Receive: that wait ends at its
// time, and the frames keep coming.
TEST_F(UdpReaderTest, AReceiveFunctionThatWaitsForTheAdapterHoldsUpNothing) {
    std::atomic<int> stage{0};  // 1: the function runs, 2: one of its reads waited to the end
    std::mutex mutex;
    std::condition_variable cv;
    auto reach = [&](int s) {
        {
            std::lock_guard<std::mutex> lk(mutex);
            stage = s;
        }
        cv.notify_all();
    };
    auto await = [&](int s) {
        std::unique_lock<std::mutex> lk(mutex);
        return cv.wait_for(lk, kLimit, [&] { return stage.load() >= s; });
    };
    standin::Participant nested([&](const BusFrame& f) {
        if (f.id != 0x2A2) return;
        reach(1);
        // The first read may find this very frame in the adapter's buffer;
        // one after waits its whole 300 ms: the frame sent meanwhile comes
        // only once this function has returned.
        VciCanFrame in[4] = {};
        for (int i = 0; i < 3; ++i)
            if (VCI_Receive(4, 0, 0, in, 4, 300) == 0) {
                reach(2);
                break;
            }
    });
    nested.acceptOnly({0x2A2});
    nested.receiveOnSenderThread();
    sender_->send(numbered(0x2A2, 0));  // no reader waits: the receive thread reads it
    ASSERT_TRUE(await(1));
    sender_->send(numbered(kId, next_++));
    ASSERT_TRUE(await(2));
    for (uint32_t i = 0; i < 20; ++i) {
        sender_->send(numbered(kId, next_++));
        ASSERT_TRUE(witness_->waitForCount(next_)) << "frame " << next_ - 1;
    }
    EXPECT_EQ(witness_->numbers(), sequence(0, next_));
}

// What ends the wait of a reader that holds the socket: a frame from a
// participant of this process, a close, an unplug; at once, not after the
// 20 s it asked for.
struct EndCase {
    const char* name;
    std::function<void(standin::Participant& local)> act;
    uint32_t expected;  // frames the wait returns; ~0u: 0 or -1 (lost, closed)
};
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class UdpReaderWaitEnds : public UdpReaderTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(UdpReaderWaitEnds, AtOnce) {
    std::atomic<uint32_t> result{12345};
    std::atomic<bool> done{false};
    Clock::duration took{};
    standin::Participant local([](const BusFrame&) {});
    // A reader that holds the socket (it took it for the first frame's
    // read, or on the read after), waiting 20 s.
    const unsigned polls = standin::callCount(standin::Call::Receive);
    std::thread waiter([&] {
        VciCanFrame in{};
        const auto t0 = Clock::now();
        for (int i = 0; i < 2; ++i) {
            // The first takes the socket and the frame it holds.
            if (i == 0) sender_->send(numbered(kId, next_++));
            const uint32_t n = VCI_Receive(4, 0, 0, &in, 1, 20000);
            if (i == 1) {
                took = Clock::now() - t0;
                result = n;
            }
        }
        done = true;
    });
    while (standin::callCount(standin::Call::Receive) < polls + 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach its wait
    GetParam().act(local);
    waiter.join();
    ASSERT_TRUE(done);
    if (GetParam().expected == ~0u)
        EXPECT_TRUE(result == 0u || static_cast<int32_t>(result.load()) == -1) << result;
    else
        EXPECT_EQ(result, GetParam().expected);
    EXPECT_LT(took, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, UdpReaderWaitEnds,
    ::testing::Values(EndCase{"FrameOfThisProcess", [](standin::Participant& local) { local.send(numbered(0x2A1, 1)); },
                              1u},
                      EndCase{"Close", [](standin::Participant&) { VCI_CloseDevice(4, 0); }, ~0u},
                      EndCase{"Unplug", [](standin::Participant&) { standin::setDeviceLost(true); }, ~0u}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
