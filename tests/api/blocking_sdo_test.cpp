// readSDO / writeSDO and the blocking transfers under them, through the whole
// library against a small SDO server on the virtual bus. Nodes 7 and 8
// answer; every other node is silent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korbex.h"
#include "korbex/ext_sdo.h"
#include "api/blocking_sdo.h"
#include "controlcan/standin.h"
#include "canopen/od.h"
#include "frame/port.h"
#include "master/test_master.h"
#include "support/bus_recorder.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Nodes 7 and 8 have a Peer in the scripted server, so their requests go to 0x607 and 0x608 and
// the answers come from 0x587 and 0x588. Node 9 has none, and onFrame() drops its requests without
// an answer.
constexpr uint8_t kNode = 7;
constexpr uint8_t kOtherNode = 8;
constexpr uint8_t kSilentNode = 9;

// Objects of the scripted server: value and whether writes are refused.
struct Object {
    Bytes value;
    // Looked at when a download is initiated; a refused write never reaches the segment stage.
    bool readOnly = false;
};

// Answers SDO requests of nodes 7 and 8 from its object table, expedited or
// segmented in both directions, with CiA 301 aborts for what it refuses. It
// has no block transfer: it refuses a block request with an abort.
class SdoServer {
public:
    SdoServer() {
        for (uint8_t node : {kNode, kOtherNode}) {
            Peer& p = peers_[node];
            // Stored little-endian as it travels on the bus: 92 01 02 00 reads back as 0x00020192.
            // Four bytes still fit an expedited answer.
            p.objects[key(0x1000, 0)] = {{0x92, 0x01, 0x02, 0x00}, true};
            const std::string name = "Servo drive node " + std::to_string(node);
            // 18 characters, more than the four an expedited answer holds, so reading it takes
            // three segments of 7, 7 and 4 bytes. The node number at the end tells the two peers'
            // answers apart.
            p.objects[key(0x1008, 0)] = {Bytes(name.begin(), name.end()), true};
            p.objects[key(0x6040, 0)] = {{0, 0}, false};
            p.objects[key(0x2000, 1)] = {Bytes(10, 0), false};
        }
        Bytes forty(40);
        // Bytes 0xA0 to 0xC7, all different, so a lost, repeated or swapped segment changes the
        // result. The 40 bytes go out as five segments of 7 and one of 5.
        for (size_t i = 0; i < forty.size(); ++i) forty[i] = uint8_t(0xA0 + i);
        peers_[kNode].objects[key(0x3000, 0)] = {forty, true};
        bus_.setResponder([this](const standin::BusFrame& f) { onFrame(f); });
    }
    // The responder captures this, so it is taken off the bus before any member is destroyed.
    ~SdoServer() { bus_.setResponder(nullptr); }

    // Returns a copy taken under the lock that onFrame() holds while it changes the table. The
    // lookup uses operator[], so asking for an object that is not in the table adds an empty,
    // writable one.
    Bytes value(uint8_t node, uint16_t index, uint8_t sub) {
        std::lock_guard<std::mutex> lk(mutex_);
        return peers_[node].objects[key(index, sub)].value;
    }
    testbus::BusRecorder& bus() { return bus_; }

    // The answer to the next request for staleIndex is held back and goes
    // out just before the answer to the next request for nextIndex: a late
    // answer that arrives while the next transfer waits.
    void answerLate(uint16_t staleIndex, uint16_t nextIndex) {
        std::lock_guard<std::mutex> lk(mutex_);
        // Index 0 means not armed, in both fields. The held answer is released only once
        // staleIndex_ has been used up, so the request for staleIndex must come before the one for
        // nextIndex.
        staleIndex_ = staleIndex;
        nextIndex_ = nextIndex;
    }
    // The adapter refuses the master's next frame after the server takes an
    // initiate request for index (an abort is no such answer).
    void refuseNextFrameAfterInitiate(uint16_t index) {
        std::lock_guard<std::mutex> lk(mutex_);
        refuseAfter_ = index;
    }

    // Requests (client to server frames) seen on the bus for node since the last clear.
    std::vector<std::string> requests(uint8_t node) {
        std::vector<std::string> out;
        // Reads the recorder, not the object table. Aborts sent by the master use the same
        // identifier, so they are listed among the requests, in bus order.
        for (const auto& f : bus_.frames())
            if (f.id == 0x600u + node) out.push_back(testbus::toCandump(f));
        return out;
    }

private:
    // State of one node: its objects and at most one upload and one download in progress. A new
    // initiate request replaces the transfer of the same direction that was open before.
    struct Peer {
        std::map<uint32_t, Object> objects;
        // Key of the object being downloaded. Segments do not name their object, so the initiate
        // request has to leave it here.
        uint32_t current = 0;
        Bytes upload;
        // Offset in upload of the first byte not yet sent.
        size_t uploadAt = 0;
        Bytes download;
    };

    // Index and sub-index in one number: 0x2000 sub 1 becomes 0x200001.
    static uint32_t key(uint16_t index, uint8_t sub) { return uint32_t(index) << 8 | sub; }

    // Every answer passes through here, with mutex_ held by onFrame(), so this is where the faults
    // armed by answerLate() and refuseNextFrameAfterInitiate() take effect. Segment answers carry
    // data where an initiate answer has its index, so they must not be compared with the armed
    // indexes.
    void reply(uint8_t node, const uint8_t* d) {
        standin::BusFrame f;
        f.id = 0x580u + node;
        f.len = 8;
        std::memcpy(f.data, d, 8);
        const uint16_t index = uint16_t(d[1] | d[2] << 8);
        // Initiate responses and aborts: the answers that name their object.
        const bool initiate = (d[0] >> 5) == 2 || (d[0] >> 5) == 3 || (d[0] >> 5) == 4;
        // The answer is kept off the bus and the requester runs into its time-out. Clearing
        // staleIndex_ is what lets the next branch release the frame.
        if (initiate && staleIndex_ && index == staleIndex_) {
            held_ = f;
            staleIndex_ = 0;
            return;
        }
        // Both frames go out under the same identifier, the late one first, so a client can tell
        // them apart only by the object named in bytes 1 to 3. Aborts count here too, so a late
        // answer can also precede a refusal.
        if (initiate && nextIndex_ && index == nextIndex_ && !staleIndex_) {
            bus_.send(held_);
            nextIndex_ = 0;
        }
        // The failure is armed before the answer is sent, because the master may react to the
        // answer with its next frame at once. It works for one frame and then disarms itself.
        if (initiate && d[0] != 0x80 && refuseAfter_ && index == refuseAfter_) {
            standin::failNext(standin::Call::Transmit);
            refuseAfter_ = 0;
        }
        bus_.send(f);
    }
    // Copies index and sub-index from the request, so the answer names the object asked for, and
    // puts value little-endian in the last four bytes. Abort code 0x06020000 becomes 00 00 02 06.
    void answer(uint8_t node, uint8_t command, const uint8_t* request, uint32_t value) {
        uint8_t d[8] = {command, request[1], request[2], request[3],
                        uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        reply(node, d);
    }

    void onFrame(const standin::BusFrame& f) {
        uint8_t node = uint8_t(f.id - 0x600);
        // The server's own answers at 0x587 and 0x588 lie below 0x600 and are not taken for
        // requests. Remote frames and frames shorter than 8 bytes get no answer either.
        if (f.id < 0x600 || !peers_.count(node) || f.rtr || f.len != 8) return;
        std::lock_guard<std::mutex> lk(mutex_);
        Peer& p = peers_[node];
        const uint8_t* d = f.data;
        const uint8_t cmd = d[0];
        const uint32_t k = key(uint16_t(d[1] | d[2] << 8), d[3]);
        // The top three bits of the first byte select the service; the lower bits are flags whose
        // meaning depends on it.
        switch (cmd >> 5) {
        case 2: {  // initiate upload
            auto it = p.objects.find(k);
            if (it == p.objects.end()) return answer(node, 0x80, d, 0x06020000);
            const Bytes& v = it->second.value;
            if (v.size() <= 4) {
                uint32_t word = 0;
                std::memcpy(&word, v.data(), v.size());
                // Bits 2 and 3 give the number of unused data bytes: a 4-byte value is answered
                // with 0x43, a 2-byte value with 0x43 | 2 << 2 = 0x4B.
                return answer(node, uint8_t(0x43 | (4 - v.size()) << 2), d, word);
            }
            // The segments are served from this copy, so a write to the object during the upload
            // does not mix old and new bytes. The 0x41 answer announces the full size, 18 for the
            // text of node 7.
            p.upload = v;
            p.uploadAt = 0;
            return answer(node, 0x41, d, uint32_t(v.size()));
        }
        case 3: {  // upload segment
            uint8_t out[8] = {};
            size_t n = std::min<size_t>(7, p.upload.size() - p.uploadAt);
            bool last = p.uploadAt + n == p.upload.size();
            // The toggle bit is copied from the request, not checked. Bits 1 to 3 hold the unused
            // bytes and bit 0 marks the end. The 18-byte text gives 0x00, 0x10 and, with 4 bytes
            // left, 3 << 1 | 1 = 0x07.
            out[0] = uint8_t((cmd & 0x10) | (7 - n) << 1 | (last ? 1 : 0));
            std::memcpy(out + 1, p.upload.data() + p.uploadAt, n);
            p.uploadAt += n;
            return reply(node, out);
        }
        case 1: {  // initiate download
            auto it = p.objects.find(k);
            if (it == p.objects.end()) return answer(node, 0x80, d, 0x06020000);
            // Tested after existence, so a missing object aborts with 0x06020000 and a present but
            // read-only one with 0x06010002.
            if (it->second.readOnly) return answer(node, 0x80, d, 0x06010002);
            p.current = k;
            // Bit 1 set means expedited: the data is in this frame and is stored at once. With
            // 0x2B two bytes are unused, so d[4] and d[5] are taken. With 0x21 the bit is clear
            // and the old value stays until the last segment.
            if (cmd & 2) it->second.value.assign(d + 4, d + 8 - ((cmd >> 2) & 3));
            p.download.clear();
            return answer(node, 0x60, d, 0);
        }
        case 0: {  // download segment
            // Bits 1 to 3 count the unused bytes. Ten bytes arrive as 0x00 with seven, then 0x19
            // with 0x19 >> 1 & 7 = 4 unused, which leaves three. The command 0x0F has seven unused
            // and adds nothing.
            p.download.insert(p.download.end(), d + 1, d + 8 - ((cmd >> 1) & 7));
            // The object changes only when the segment marked last arrives, so a download broken
            // off halfway leaves the former value in place.
            if (cmd & 1) p.objects[p.current].value = p.download;
            uint8_t out[8] = {uint8_t(0x20 | (cmd & 0x10))};
            return reply(node, out);
        }
        case 5:  // block upload
        case 6:  // block download
            // Only the initiate forms are refused, so that the client learns at once that it has
            // to fall back to segments. Any other block command is dropped without an answer.
            if ((cmd >> 5 == 5 && (cmd & 3) == 0) || (cmd >> 5 == 6 && (cmd & 1) == 0))
                return answer(node, 0x80, d, 0x05040001);
            return;
        // An abort from the client, specifier 4, ends up here: it must not be answered. The copies
        // left in the Peer do no harm, since the next initiate request replaces them.
        default: return;
        }
    }

    std::mutex mutex_;
    std::map<uint8_t, Peer> peers_;
    uint16_t staleIndex_ = 0, nextIndex_ = 0, refuseAfter_ = 0;
    standin::BusFrame held_{};
    testbus::BusRecorder bus_;  // last: its responder stops before the rest goes
};

// The scripted server is a member, so it is on the bus before SetUp() starts the library and stays
// there until after freeDLL() in TearDown().
class BlockingSdo : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("CONTROLCAN_SIM_NODES", "none", 1); }
    void SetUp() override {
        ASSERT_TRUE(initDLL(1000));
        ASSERT_TRUE(server.bus().waitForId(0x700));  // the master's boot-up ends start-up
        // Start-up traffic is dropped here, so that a test can compare requests() with an exact
        // list of frames.
        server.bus().clear();
    }
    void TearDown() override { freeDLL(); }

    // Reads the master's own dictionary, not the bus. StackLock keeps the library's threads out
    // meanwhile. v starts at zero, so an entry narrower than four bytes leaves the remaining bytes
    // clear.
    uint32_t clientEntry(uint8_t sub) {
        uint32_t v = 0, size = 4;
        uint8_t type;
        StackLock lock;
        EXPECT_EQ(readEntry(&TestMaster, 0x1280, sub, &v, &size, &type, false), 0u);
        return v;
    }

    // Milliseconds a call took.
    template <class F>
    static long long timed(F f) {
        auto start = Clock::now();
        f();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }

    SdoServer server;
};

TEST_F(BlockingSdo, ReadsExpeditedObject) {
    uint32_t value = 0;
    EXPECT_EQ(readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 1000), 1);
    EXPECT_EQ(getLastError(), 0);
    EXPECT_EQ(value, 0x00020192u);
    // One frame is the whole exchange: 0x40 initiates the upload and the index follows low byte
    // first. A segment request here would mean the expedited answer was not recognised.
    EXPECT_EQ(server.requests(kNode), (std::vector<std::string>{"607#4000100000000000"}));
}

TEST_F(BlockingSdo, ReadsSegmentedTextAndReportsItsSize) {
    char text[64] = {};
    // Capacity on entry, number of bytes received on return. The text comes without a terminating
    // zero, so the string is built from text and size.
    uint32_t size = sizeof text;
    ASSERT_TRUE(blockingRead(kNode, 0x1008, 0, 0x09, text, &size, 1000));
    EXPECT_EQ(getLastError(), 0);
    EXPECT_EQ(std::string(text, size), "Servo drive node 7");
}

TEST_F(BlockingSdo, ReadsFortyBytes) {
    Bytes got(64);
    uint32_t size = uint32_t(got.size());
    ASSERT_TRUE(blockingRead(kNode, 0x3000, 0, 0x09, got.data(), &size, 1000));
    got.resize(size);
    EXPECT_EQ(got, server.value(kNode, 0x3000, 0));
}

// The object has four bytes and the buffer two. The read must fail as a whole: nothing is copied,
// not even the part that would fit. Last error 4 stands for a failed read throughout these tests,
// 5 for a failed write.
TEST_F(BlockingSdo, CapacityTooSmallFailsAndFreesTheLine) {
    uint8_t small[2] = {0xEE, 0xEE};
    EXPECT_EQ(readSDO(kNode, 0x1000, 0, 0x07, small, 2, 1000), 0);
    EXPECT_EQ(getLastError(), 4);
    EXPECT_EQ(small[0], 0xEE);
    uint32_t value = 0;
    EXPECT_EQ(readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 1000), 1);
    EXPECT_EQ(getLastError(), 0);
}

TEST_F(BlockingSdo, ReadOfMissingObjectFailsWhenTheNodeAborts) {
    uint32_t value = 0;
    long long ms = timed([&] { EXPECT_EQ(readSDO(kNode, 0x1234, 0, 0x07, &value, 4, 10000), 0); });
    EXPECT_EQ(getLastError(), 4);
    // The caller allows 10000 ms, so a result below 2500 ms can come from neither time-out.
    EXPECT_LT(ms, 2500) << "the abort ends the wait, not the 3000 ms time-out";
    // The line was closed: the next transfer starts at once.
    EXPECT_EQ(readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 1000), 1);
}

// Two bytes fit the initiate frame. Ten bytes need segments of 7 and 3, and the server stores them
// when the second one arrives.
TEST_F(BlockingSdo, WritesExpeditedAndSegmented) {
    uint16_t control = 0x000F;
    EXPECT_EQ(writeSDO(kNode, 0x6040, 0, 0x06, &control, 2, 1000), 1);
    EXPECT_EQ(getLastError(), 0);
    EXPECT_EQ(server.value(kNode, 0x6040, 0), (Bytes{0x0F, 0x00}));
    const Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(writeSDO(kNode, 0x2000, 1, 0x09, ten.data(), uint32_t(ten.size()), 1000), 1);
    EXPECT_EQ(server.value(kNode, 0x2000, 1), ten);
}

TEST_F(BlockingSdo, WriteOfReadOnlyObjectFailsWhenTheNodeAborts) {
    uint32_t value = 1;
    long long ms = timed([&] { EXPECT_EQ(writeSDO(kNode, 0x1000, 0, 0x07, &value, 4, 10000), 0); });
    EXPECT_EQ(getLastError(), 5);
    EXPECT_LT(ms, 2500);
    // A write to another object must succeed right away, which shows that the refused one left no
    // transfer open.
    uint16_t control = 6;
    EXPECT_EQ(writeSDO(kNode, 0x6040, 0, 0x06, &control, 2, 1000), 1);
}

TEST_F(BlockingSdo, SilentNodeFailsAtTheCallersTimeout) {
    uint32_t value = 0;
    long long ms = timed([&] { EXPECT_EQ(readSDO(kSilentNode, 0x1000, 0, 0x07, &value, 4, 200), 0); });
    EXPECT_EQ(getLastError(), 4);
    EXPECT_GE(ms, 200);
    EXPECT_LT(ms, 2500) << "the caller's time-out comes before the SDO time-out";
    EXPECT_EQ(readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 1000), 1) << "the line was freed";
}

TEST_F(BlockingSdo, SilentNodeFailsAtTheSdoTimeout) {
    uint16_t control = 6;
    // The caller's 20000 ms are far longer than the SDO time-out of 3000 ms, so the latter must
    // end the call. The lower bound of 2900 ms leaves some room for timer granularity.
    long long ms = timed([&] { EXPECT_EQ(writeSDO(kSilentNode, 0x6040, 0, 0x06, &control, 2, 20000), 0); });
    EXPECT_EQ(getLastError(), 5);
    EXPECT_GE(ms, 2900);
    EXPECT_LT(ms, 15000);
    EXPECT_TRUE(server.bus().waitFor([](const standin::BusFrame& f) {
        // The master tells the node that it gave up: 0x80, index 0x6040 low byte first, then abort
        // code 0x05040000 as 00 00 04 05.
        return testbus::toCandump(f) == "609#8040600000000405";
    }));
}

TEST_F(BlockingSdo, ZeroTimeoutPollsOnceAndNegativeSendsNothing) {
    uint32_t value = 0;
    long long ms = timed([&] { EXPECT_EQ(readSDO(kSilentNode, 0x1000, 0, 0x07, &value, 4, 0), 0); });
    EXPECT_EQ(getLastError(), 4);
    EXPECT_LT(ms, 1000);
    // A negative time-out fails before any request goes out: the node keeps its value.
    uint16_t control = 0x1F;
    EXPECT_EQ(writeSDO(kNode, 0x6040, 0, 0x06, &control, 2, -1), 0);
    EXPECT_EQ(getLastError(), 5);
    EXPECT_EQ(readSDO(kNode, 0x1000, 0, 0x07, &value, 4, -5), 0);
    EXPECT_EQ(getLastError(), 4);
    // The zero time-out read above did send a request, but to node 9, so it does not show up in
    // the list for node 7.
    EXPECT_TRUE(server.requests(kNode).empty()) << "nothing went out";
    EXPECT_EQ(server.value(kNode, 0x6040, 0), (Bytes{0, 0}));
    // Neither left a line behind.
    EXPECT_EQ(readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 1000), 1);
}

// The master has one client record, 0x1280, and points it at the node of each transfer: sub 1 is
// the request identifier, sub 2 the answer identifier and sub 3 the node. Going from node 7 to
// node 8 must change all three.
TEST_F(BlockingSdo, ClientChannelFollowsTheLatestNode) {
    uint32_t value = 0;
    ASSERT_EQ(readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 1000), 1);
    EXPECT_EQ(clientEntry(1), 0x607u);
    EXPECT_EQ(clientEntry(2), 0x587u);
    EXPECT_EQ(clientEntry(3) & 0xFF, kNode);
    char text[64];
    uint32_t size = sizeof text;
    ASSERT_TRUE(blockingRead(kOtherNode, 0x1008, 0, 0x09, text, &size, 1000));
    EXPECT_EQ(std::string(text, size), "Servo drive node 8");
    EXPECT_EQ(clientEntry(1), 0x608u);
    EXPECT_EQ(clientEntry(2), 0x588u);
    EXPECT_EQ(clientEntry(3) & 0xFF, kOtherNode);
}

// A null pointer is an error only together with a size. The check must come before anything is
// sent, as the empty request list shows.
TEST_F(BlockingSdo, NullDataWithSizeFailsWithoutATransfer) {
    EXPECT_EQ(readSDO(kNode, 0x1000, 0, 0x07, nullptr, 4, 1000), 0);
    EXPECT_EQ(getLastError(), 4);
    EXPECT_EQ(writeSDO(kNode, 0x6040, 0, 0x06, nullptr, 2, 1000), 0);
    EXPECT_EQ(getLastError(), 5);
    EXPECT_TRUE(server.requests(kNode).empty());
    // No size, no data: an empty write goes out and is confirmed.
    EXPECT_EQ(writeSDO(kNode, 0x6040, 0, 0x06, nullptr, 0, 1000), 1);
}

TEST_F(BlockingSdo, SuccessClearsAnEarlierError) {
    uint32_t value = 0;
    // The result is not checked here; the next line makes sure that an error is really there to be
    // cleared.
    readSDO(kNode, 0x1234, 0, 0x07, &value, 4, 1000);
    ASSERT_EQ(getLastError(), 4);
    EXPECT_EQ(readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 1000), 1);
    EXPECT_EQ(getLastError(), 0);
}

// The master's own server seen from a remote client on the bus.
TEST_F(BlockingSdo, MasterServesItsDictionaryOnTheBus) {
    auto& bus = server.bus();
    auto exchange = [&](const std::string& request, const std::string& expected) {
        // Clearing first keeps waitFor() from matching a frame recorded during an earlier
        // exchange.
        bus.clear();
        bus.send(request);
        return bus.waitFor([&](const standin::BusFrame& f) { return testbus::toCandump(f) == expected; });
    };
    // The exchanges build on each other. The first announces 0x14 = 20 bytes, and the next three
    // fetch 7, 7 and 6 of them with the toggle bit alternating; 0x03 marks the last segment with
    // one byte unused. The final pair writes 0x12345678 to 0x607A and reads it back.
    EXPECT_TRUE(exchange("600#4008100000000000", "580#4108100014000000"));
    EXPECT_TRUE(exchange("600#6000000000000000", "580#0053747261766F6E"));
    EXPECT_TRUE(exchange("600#7000000000000000", "580#1020536572766F20"));
    EXPECT_TRUE(exchange("600#6000000000000000", "580#0344726976657200"));
    EXPECT_TRUE(exchange("600#237A600078563412", "580#607A600000000000"));
    EXPECT_TRUE(exchange("600#407A600000000000", "580#437A600078563412"));
}

TEST(BlockingSdoStopped, ReadFailsAfterFreeDllWithoutWaiting) {
    setenv("CONTROLCAN_SIM_NODES", "none", 1);
    ASSERT_TRUE(initDLL(1000));
    freeDLL();
    // The master keeps its state, but no board is open: the request cannot go out.
    uint32_t value = 0;
    auto start = Clock::now();
    EXPECT_EQ(readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 5000), 0);
    EXPECT_EQ(getLastError(), 4);
    // Well below the caller's 5000 ms: a request that cannot be sent must end the call without
    // waiting for an answer.
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST(BlockingSdoStopped, ReadBeforeInitDllFails) {
    uint32_t value = 0;
    EXPECT_EQ(readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 100), 0);
    EXPECT_EQ(getLastError(), 4);
}

}  // namespace

namespace {

// Faults of a real network: late answers, refused frames, results per thread.
TEST_F(BlockingSdo, LateAnswerOfATimedOutReadIsNotTakenByTheNext) {
    // The answer for 0x1000 is held past the 20 ms time-out and released just before the one for
    // 0x6040, when the next read is already waiting. Both come from 0x587, so a client that
    // checked only the identifier would return the wrong object's bytes.
    server.answerLate(0x1000, 0x6040);
    uint32_t value = 0;
    EXPECT_EQ(readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 20), 0);
    EXPECT_EQ(getLastError(), 4);
    EXPECT_EQ(korbex_sdoLastResult(), KORBEX_SDO_TIMEOUT);
    EXPECT_EQ(korbex_sdoLastAbortCode(), 0u);
    // The caller's time-out ended a running transfer: the server is told.
    EXPECT_TRUE(server.bus().waitFor(
        [](const standin::BusFrame& f) { return testbus::toCandump(f) == "607#8000100000000405"; }));
    uint8_t got[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint32_t n = 0;
    ASSERT_EQ(korbex_readSDO(kNode, 0x6040, 0, got, sizeof got, &n, 1000), 1);
    EXPECT_EQ(n, 2u) << "the answer for 0x6040, not the late one for 0x1000";
    EXPECT_EQ(Bytes(got, got + 2), server.value(kNode, 0x6040, 0));
    EXPECT_EQ(got[2], 0xEE) << "no byte written that did not arrive";
    // The abort goes out between the two reads, and the late answer causes no frame of its own.
    EXPECT_EQ(server.requests(kNode), (std::vector<std::string>{"607#4000100000000000", "607#8000100000000405",
                                                                "607#4040600000000000"}));
}

TEST_F(BlockingSdo, LateConfirmationDoesNotConfirmARefusedWrite) {
    // The held frame is a positive write confirmation, released just before the abort for 0x1000.
    // Taking it for the current transfer would report the refused write as done.
    server.answerLate(0x6040, 0x1000);
    uint16_t control = 0x0F;
    EXPECT_EQ(writeSDO(kNode, 0x6040, 0, 0x06, &control, 2, 20), 0);
    EXPECT_EQ(korbex_sdoLastResult(), KORBEX_SDO_TIMEOUT);
    uint32_t value = 1;
    EXPECT_EQ(writeSDO(kNode, 0x1000, 0, 0x07, &value, 4, 1000), 0) << "the drive refuses 0x1000";
    EXPECT_EQ(getLastError(), 5);
    EXPECT_EQ(korbex_sdoLastResult(), KORBEX_SDO_ABORTED);
    EXPECT_EQ(korbex_sdoLastAbortCode(), 0x06010002u);
    EXPECT_STREQ(korbex_sdoAbortText(korbex_sdoLastAbortCode()), "Attempt to write a read only object");
}

TEST_F(BlockingSdo, EmptyWriteIsASegmentedDownloadOfSizeZero) {
    EXPECT_EQ(writeSDO(kNode, 0x2000, 1, 0x09, nullptr, 0, 1000), 1);
    // 0x21 announces a size of zero. The single segment 0x0F has all seven bytes unused and is
    // marked last, so the server stores an empty value.
    EXPECT_EQ(server.requests(kNode), (std::vector<std::string>{"607#2100200100000000", "607#0F00000000000000"}));
    EXPECT_TRUE(server.value(kNode, 0x2000, 1).empty());
}

// The adapter refuses the master's segment request or segment: the call
// ends at once instead of waiting out its time-out.
TEST_F(BlockingSdo, RefusedSegmentEndsTheTransferAtOnce) {
    // The text is longer than four bytes, so the answer to the initiate request must be followed
    // by a segment request, and that is the frame the adapter refuses. The time-out of 20000 ms
    // leaves no doubt that the refusal ended the call.
    server.refuseNextFrameAfterInitiate(0x1008);
    char text[64];
    uint32_t size = sizeof text;
    long long ms = timed([&] { EXPECT_FALSE(blockingRead(kNode, 0x1008, 0, 0x09, text, &size, 20000)); });
    EXPECT_LT(ms, 10000);
    EXPECT_EQ(getLastError(), 4);
    EXPECT_EQ(korbex_sdoLastResult(), KORBEX_SDO_SEND_FAILED);

    server.refuseNextFrameAfterInitiate(0x2000);
    const Bytes ten(10, 0x5A);
    ms = timed([&] { EXPECT_EQ(writeSDO(kNode, 0x2000, 1, 0x09, ten.data(), 10, 20000), 0); });
    EXPECT_LT(ms, 10000);
    EXPECT_EQ(getLastError(), 5);
    EXPECT_EQ(korbex_sdoLastResult(), KORBEX_SDO_SEND_FAILED);
    // Nothing is left behind.
    EXPECT_TRUE(blockingRead(kNode, 0x1008, 0, 0x09, text, &size, 1000));
}

// A server without block transfer: the block transfer goes on segmented, and
// a segment the adapter refuses then ends it at once as a frame not sent,
// as it does a transfer that was segmented from the start.
TEST_F(BlockingSdo, RefusedSegmentAfterTheFallBackFromBlockTransferIsAFrameNotSent) {
    const Bytes ten(10, 0x5A);
    Bytes got(64);
    uint32_t n = 0;
    const struct {
        const char* what;
        uint16_t index;
        std::function<int32_t()> call;
        int32_t lastError;
    } cases[] = {
        {"download", 0x2000,
         [&] { return korbex_blockDownload(kNode, 0x2000, 1, ten.data(), 10, nullptr, nullptr, 20000); }, 5},
        {"upload", 0x1008,
         [&] { return korbex_blockUpload(kNode, 0x1008, 0, got.data(), 64, &n, nullptr, nullptr, 20000); }, 4},
    };
    for (const auto& c : cases) {
        // Run without a fault first: the server refuses the block request and the same call
        // finishes with segments. The failure below can then be put down to the refused frame.
        ASSERT_EQ(c.call(), 1) << c.what << ": the fall-back itself works";
        // The abort that refuses the block request names the same index but does not use up the
        // fault. It is triggered by the initiate answer of the segmented transfer that follows, so
        // the first segment frame is the one refused.
        server.refuseNextFrameAfterInitiate(c.index);
        const long long ms = timed([&] { EXPECT_EQ(c.call(), 0) << c.what; });
        EXPECT_LT(ms, 10000) << c.what;
        EXPECT_EQ(getLastError(), c.lastError) << c.what;
        EXPECT_EQ(korbex_sdoLastResult(), KORBEX_SDO_SEND_FAILED) << c.what;
        EXPECT_EQ(korbex_sdoLastAbortCode(), 0u) << c.what;
    }
    // The first upload set n to 18; the failed one must put it back to 0.
    EXPECT_EQ(n, 0u) << "no byte count of the failed upload";
}

// One korbex_readSDO() call and the outcome expected of it. The abort code is non-zero only where
// the node itself aborted; failures found on the master's side report 0.
struct ResultCase {
    const char* name;
    uint8_t node;
    uint16_t index;
    uint32_t capacity;
    bool nullData;
    int32_t timeoutMs;
    int32_t result;
    uint32_t abortCode;
    uint32_t bytes;  // on success
};

// Lets GoogleTest print a case by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const ResultCase& c) { return os << c.name; }

class BlockingSdoResult : public BlockingSdo, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(BlockingSdoResult, ReadSdoExtensionReportsTheOutcome) {
    const ResultCase& c = GetParam();
    Bytes buf(64, 0xEE);
    // Neither 0 nor a size in the table, so a call that leaves the count unwritten is noticed in
    // the failing cases as well.
    uint32_t n = 99;
    const int32_t ok = korbex_readSDO(c.node, c.index, 0, c.nullData ? nullptr : buf.data(), c.capacity, &n,
                                      c.timeoutMs);
    EXPECT_EQ(ok, c.result == KORBEX_SDO_OK ? 1 : 0);
    EXPECT_EQ(getLastError(), ok ? 0 : 4);
    EXPECT_EQ(korbex_sdoLastResult(), c.result);
    EXPECT_EQ(korbex_sdoLastAbortCode(), c.abortCode);
    EXPECT_EQ(n, c.bytes);
    if (!ok) EXPECT_EQ(buf, Bytes(64, 0xEE)) << "the caller's buffer is untouched by a failure";
}

// The last four rows must be refused for their arguments: a null buffer with a capacity, node
// numbers just outside 1 to 127, and a negative time-out. BufferTooSmall asks for 18 bytes with
// room for 4.
INSTANTIATE_TEST_SUITE_P(
    Sdo, BlockingSdoResult,
    ::testing::Values(ResultCase{"Expedited", kNode, 0x1000, 64, false, 1000, KORBEX_SDO_OK, 0, 4},
                      ResultCase{"Text", kNode, 0x1008, 64, false, 1000, KORBEX_SDO_OK, 0, 18},
                      ResultCase{"FortyBytes", kNode, 0x3000, 64, false, 1000, KORBEX_SDO_OK, 0, 40},
                      ResultCase{"MissingObject", kNode, 0x1234, 64, false, 1000, KORBEX_SDO_ABORTED, 0x06020000, 0},
                      ResultCase{"SilentNode", kSilentNode, 0x1000, 64, false, 50, KORBEX_SDO_TIMEOUT, 0, 0},
                      ResultCase{"BufferTooSmall", kNode, 0x1008, 4, false, 1000, KORBEX_SDO_BUFFER_TOO_SMALL, 0, 0},
                      ResultCase{"NullData", kNode, 0x1000, 4, true, 1000, KORBEX_SDO_BAD_ARGUMENT, 0, 0},
                      ResultCase{"NodeZero", 0, 0x1000, 4, false, 1000, KORBEX_SDO_BAD_ARGUMENT, 0, 0},
                      ResultCase{"NodeAbove127", 128, 0x1000, 4, false, 1000, KORBEX_SDO_BAD_ARGUMENT, 0, 0},
                      ResultCase{"NegativeTimeout", kNode, 0x1000, 4, false, -1, KORBEX_SDO_BAD_ARGUMENT, 0, 0}),
    [](const ::testing::TestParamInfo<ResultCase>& i) { return std::string(i.param.name); });

TEST_F(BlockingSdo, ResultsBelongToTheCallingThread) {
    uint32_t value = 0;
    ASSERT_EQ(readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 1000), 1);
    int32_t otherResult = -1;
    uint32_t otherCode = 0;
    std::thread other([&] {
        uint32_t v = 0;
        readSDO(kNode, 0x1234, 0, 0x07, &v, 4, 1000);
        otherResult = korbex_sdoLastResult();
        otherCode = korbex_sdoLastAbortCode();
    });
    // Joined before the comparison, so the other thread's failure is certainly the latest call. It
    // shows in getLastError(), while the result and abort code of this thread still describe its
    // own earlier read.
    other.join();
    EXPECT_EQ(otherResult, KORBEX_SDO_ABORTED);
    EXPECT_EQ(otherCode, 0x06020000u);
    EXPECT_EQ(getLastError(), 4) << "LastError is library-wide";
    EXPECT_EQ(korbex_sdoLastResult(), KORBEX_SDO_OK) << "this thread's own result";
    EXPECT_EQ(korbex_sdoLastAbortCode(), 0u);
}

TEST(SdoAbortText, CiA301TextsAndUnknownCodes) {
    const std::pair<uint32_t, const char*> rows[] = {
        {0x05030000, "Toggle bit not alternated"},
        {0x05040000, "SDO protocol timed out"},
        {0x05040004, "CRC error"},
        {0x06020000, "Object does not exist in the object dictionary"},
        {0x06090011, "Sub-index does not exist"},
        {0x06070010, "Data type does not match, length of service parameter does not match"},
        {0x08000022, "Data cannot be transferred or stored to the application because of the present device state"},
        {0x08000021, "Data cannot be transferred or stored to the application because of local control"},
        {0x060A0023, "Resource not available: SDO connection"},
        {0x08000024, "No data available"},
        {0, "Unknown abort code"},
        {0x12345678, "Unknown abort code"},
    };
    // Codes without a text, 0 among them, must yield the fallback string and not a null pointer.
    for (const auto& r : rows) EXPECT_STREQ(korbex_sdoAbortText(r.first), r.second) << std::hex << r.first;
}

TEST(BlockingSdoStoppedExtension, ReadAfterFreeDllReportsTheFrameNotSent) {
    setenv("CONTROLCAN_SIM_NODES", "none", 1);
    ASSERT_TRUE(initDLL(1000));
    freeDLL();
    uint32_t value = 0, n = 7;
    EXPECT_EQ(korbex_readSDO(kNode, 0x1000, 0, &value, 4, &n, 5000), 0);
    EXPECT_EQ(korbex_sdoLastResult(), KORBEX_SDO_SEND_FAILED);
    EXPECT_EQ(n, 0u);
}

// A blocking call on a library thread could never see its answer there:
// it fails at once, says why in the log, and the library keeps working.
struct CallbackProbe {
    std::atomic<int> calls{0};
    std::atomic<int32_t> ok{-1};
    std::atomic<int32_t> lastError{-1};
    std::atomic<int32_t> result{-1};
    std::atomic<long long> ms{-1};
    // Set by the test and taken by the first matching frame, so the callback makes its blocking
    // call once.
    std::atomic<bool> armed{false};
};
// Global because the library takes a plain function pointer, which cannot carry a reference to the
// test.
CallbackProbe probe;

void readFromCallback(const CanFrame* frame) {
    // The order of the tests matters: other frames return before the exchange and leave the probe
    // armed. Disarming before the read also keeps a nested or repeated callback from starting
    // another one.
    if (!frame || frame->cobId != 0x123 || !probe.armed.exchange(false)) return;
    uint32_t value = 0;
    auto start = Clock::now();
    probe.ok = readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 5000);
    probe.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    probe.lastError = getLastError();
    probe.result = korbex_sdoLastResult();
    // Counted last: the test waits for this number, and the results must all be stored by then.
    ++probe.calls;
}

struct ThreadCase {
    const char* name;
    bool receive;  // the receive callback on the receive thread, else the send callback
};

std::ostream& operator<<(std::ostream& os, const ThreadCase& c) { return os << c.name; }

class BlockingSdoWrongThread : public BlockingSdo, public ::testing::WithParamInterface<ThreadCase> {};

TEST_P(BlockingSdoWrongThread, FailsAtOnceWithALogLine) {
    testlog::LogCapture log;
    probe.armed = true;
    const uint8_t data[2] = {1, 2};
    if (GetParam().receive) {
        setReceiveDataCallBack(readFromCallback);
        // Frame 0x123 comes from the bus in one case and from sendCanData() in the other, so the
        // same callback runs once on the receiving and once on the sending side.
        server.bus().send("123#0102");
    } else {
        setSendDataCallBack(readFromCallback);
        ASSERT_TRUE(sendCanData(0x123, data, 2));
    }
    for (auto deadline = Clock::now() + 10s; probe.calls == 0 && Clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    // Both callbacks are removed whichever was set, so the closing read runs without the probe
    // attached.
    setReceiveDataCallBack(nullptr);
    setSendDataCallBack(nullptr);
    ASSERT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.ok, 0);
    EXPECT_EQ(probe.lastError, 4);
    EXPECT_EQ(probe.result, KORBEX_SDO_WRONG_THREAD);
    EXPECT_LT(probe.ms, 2500) << "not the caller's 5000 ms";
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("SDO transfer refused") != std::string::npos; }));
    EXPECT_TRUE(server.requests(kNode).empty()) << "nothing went out";
    uint32_t value = 0;
    EXPECT_EQ(readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 1000), 1);
}

INSTANTIATE_TEST_SUITE_P(Sdo, BlockingSdoWrongThread,
                         ::testing::Values(ThreadCase{"ReceiveCallback", true}, ThreadCase{"SendCallback", false}),
                         [](const ::testing::TestParamInfo<ThreadCase>& i) { return std::string(i.param.name); });

// A peer on the bus rewrites the master's client record 0x1280 while the host
// reads: a read may fail meanwhile, but never returns another answer, and
// once the peer stops every read works again.
TEST_F(BlockingSdo, PeerRewritingTheClientRecordBreaksNothingForGood) {
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        // Three expedited writes to 0x1280: sub 3 to node 127, sub 2 to 0x581 and sub 1 to 0x601.
        // They can fall anywhere within a read and turn its request or its expected answer away
        // from node 7.
        const char* writes[] = {"600#2F8012037F000000", "600#2380120281050000", "600#2380120201060000"};
        for (int i = 0; !stop; ++i) {
            server.bus().send(writes[i % 3]);
            std::this_thread::sleep_for(200us);
        }
    });
    int ok = 0, failed = 0;
    for (int i = 0; i < 300; ++i) {
        uint32_t value = 0;
        // The short time-out keeps 300 reads quick even if many go unanswered. A failure is merely
        // counted, but a read that reports success must deliver the right value.
        if (readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 20) == 1) {
            ++ok;
            EXPECT_EQ(value, 0x00020192u);
        } else {
            ++failed;
        }
    }
    stop = true;
    peer.join();
    std::this_thread::sleep_for(50ms);  // the last rewrite has been served
    for (int i = 0; i < 20; ++i) {
        uint32_t value = 0;
        ASSERT_EQ(readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 1000), 1) << "read " << i << " after the peer stopped";
        EXPECT_EQ(value, 0x00020192u);
    }
    // Recorded, not asserted: how many reads get through depends on the timing of the two threads.
    RecordProperty("reads_ok_during_rewrites", ok);
    RecordProperty("reads_failed_during_rewrites", failed);
}

// Host threads on simulated drives 1 and 2 at once.
class BlockingSdoThreads : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CONTROLCAN_SIM_NODES", "1,2", 1);
        ASSERT_TRUE(initDLL(1000));
    }
    void TearDown() override { freeDLL(); }
};

TEST_F(BlockingSdoThreads, TwoReadersAndAWriterEachGetTheirOwnAnswers) {
    constexpr int kReads = 1000;
    std::atomic<int> wrong{0}, failedReads{0}, failedWrites{0};
    std::atomic<bool> readersDone{false};
    auto reader = [&](uint8_t node) {
        for (int i = 0; i < kReads; ++i) {
            uint32_t cobId = 0;
            // Sub 1 of 0x1200 holds the drive's own request identifier, 0x601 or 0x602, so the
            // value itself shows which node answered. Failures and foreign answers are counted
            // apart.
            if (readSDO(node, 0x1200, 1, 0x07, &cobId, 4, 1000) != 1)
                ++failedReads;
            else if (cobId != 0x600u + node)
                ++wrong;
        }
    };
    uint32_t lastWritten[3] = {};
    std::thread writer([&] {
        // Writes as long as the readers run, and at least 199 times if they finish early. The
        // nodes alternate, odd i going to node 2, and each value is new: i = 199 writes 1199 to
        // node 2.
        for (uint32_t i = 1; !readersDone || i < 200; ++i) {
            const uint8_t node = uint8_t(1 + i % 2);
            const uint32_t velocity = 1000 + i;
            // Kept only for a confirmed write. The array needs no lock, as the main thread reads
            // it after joining the writer; element 0 is unused because nodes count from 1.
            if (writeSDO(node, 0x6081, 0, 0x07, &velocity, 4, 1000) == 1)
                lastWritten[node] = velocity;
            else
                ++failedWrites;
            // Bounds the test should the readers take very long.
            if (i > 100000) break;
        }
    });
    std::thread one(reader, uint8_t(1)), two(reader, uint8_t(2));
    one.join();
    two.join();
    readersDone = true;
    writer.join();
    EXPECT_EQ(failedReads, 0);
    EXPECT_EQ(wrong, 0) << "a read took another node's answer";
    EXPECT_EQ(failedWrites, 0);
    for (uint8_t node : {uint8_t(1), uint8_t(2)}) {
        uint32_t v = 0;
        ASSERT_EQ(readSDO(node, 0x6081, 0, 0x07, &v, 4, 1000), 1);
        // The drive must hold the last value confirmed for it, so no write was lost or delivered
        // to the other node.
        EXPECT_EQ(v, lastWritten[node]);
        EXPECT_EQ(getLastError(), 0);
    }
}

}  // namespace
