// The stand-in's virtual bus and its VCI_* calls: delivery order, no echo,
// no concurrent delivery, replies from a receive function, the adapter as a
// participant, and the control interface.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#include "controlcan/controlcan.h"
#include "controlcan/standin.h"
#include "support/bus_recorder.h"

using standin::BusFrame;
using standin::Call;
using standin::Participant;
using testbus::BusRecorder;
using testbus::fromCandump;
using testbus::numberOf;
using testbus::numbered;
using testbus::toCandump;

namespace {

// Upper bound for waits on other threads. A passing test returns as soon as its condition holds,
// so raising it only slows failures.
constexpr auto kLimit = std::chrono::seconds(5);

class VirtualBusTest : public ::testing::Test {
protected:
    // Runs before the test body first touches the bus. The tests compare exact traces and frame
    // counts, which frames from simulated nodes would upset.
    void SetUp() override { setenv("CONTROLCAN_SIM_NODES", "none", 1); }

    // Open, init and start have to come in this order. A failed ASSERT returns from this helper
    // only: the test is marked as failed, but its body goes on.
    void openAdapter() {
        ASSERT_EQ(VCI_OpenDevice(4, 0, 0), 1u);
        VciInitConfig config{0x80000008, 0xFFFFFFFF, 0, 1, 0x00, 0x1C, 0};
        ASSERT_EQ(VCI_InitCAN(4, 0, 0, &config), 1u);
        ASSERT_EQ(VCI_StartCAN(4, 0, 0), 1u);
    }

    // Polls with a wait of 0 until a frame comes or the limit passes. Only a result of exactly 1
    // counts, so both 0 and the lost-device value 0xFFFFFFFF are retried.
    bool receiveOne(VciCanFrame* out, std::chrono::seconds limit = kLimit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline)
            if (VCI_Receive(4, 0, 0, out, 1, 0) == 1) return true;
        return false;
    }
};

TEST_F(VirtualBusTest, BackendIsVirtualByDefault) {
    EXPECT_EQ(standin::backendName(), "virtual");
    EXPECT_EQ(standin::backendProblem(), "");
}

// Two participants send at the same time on different identifiers. How the two streams interleave
// is left open; order is checked within each identifier only.
TEST_F(VirtualBusTest, EveryFrameReachesEveryOtherParticipantInOrderButNotItsSender) {
    BusRecorder a, b, c;
    constexpr uint32_t kCount = 5000;
    std::thread sender([&] {
        for (uint32_t i = 0; i < kCount; ++i) a.send(numbered(0x200, i));
    });
    for (uint32_t i = 0; i < kCount; ++i) c.send(numbered(0x300, i));
    sender.join();
    // Waiting for the last number of a stream is enough if order is kept, because the earlier
    // frames are then already recorded. A frame lost on the way is found by the check below.
    for (BusRecorder* r : {&b, &c})
        ASSERT_TRUE(r->waitFor([](const BusFrame& f) { return f.id == 0x200 && numberOf(f) == kCount - 1; }));
    ASSERT_TRUE(b.waitFor([](const BusFrame& f) { return f.id == 0x300 && numberOf(f) == kCount - 1; }));
    ASSERT_TRUE(a.waitFor([](const BusFrame& f) { return f.id == 0x300 && numberOf(f) == kCount - 1; }));

    // Numbers must run 0, 1, 2 and so on without a gap. If frame 7 were lost, frame 8 would be
    // compared with 7, later ones would mismatch too, and the final count would be 4999 instead of
    // 5000. An expected count of 0 proves that no such frame came.
    auto check = [](const std::vector<BusFrame>& frames, uint32_t id, uint32_t expected) {
        uint32_t next = 0;
        for (const auto& f : frames) {
            if (f.id != id) continue;
            EXPECT_EQ(numberOf(f), next) << "frame of " << std::hex << id << " out of order or lost";
            ++next;
        }
        EXPECT_EQ(next, expected);
    };
    check(b.frames(), 0x200, kCount);
    check(b.frames(), 0x300, kCount);
    check(c.frames(), 0x200, kCount);
    check(c.frames(), 0x300, 0);  // own frames do not come back
    check(a.frames(), 0x300, kCount);
    check(a.frames(), 0x200, 0);
}

// Four senders send perSender frames each to one participant: every frame
// arrives, in each sender's order, and never two calls at once.
void burstFromFourSenders(bool onSendersThread, uint32_t perSender) {
    // inside counts the calls running right now and maxInside keeps the highest value seen;
    // anything above 1 means two calls overlapped.
    std::atomic<int> inside{0}, maxInside{0};
    std::atomic<unsigned> received{0}, outOfOrder{0};
    std::vector<uint32_t> next(4, 0);  // only touched inside the calls, one at a time
    // Declared after the counters and the vector its function uses, so it is destroyed before
    // them.
    Participant target([&](const BusFrame& f) {
        const int now = ++inside;
        int seen = maxInside.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
        // the stored maximum is at least now.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {}
        // Giving up the processor in the middle of the call makes an overlap more likely to show
        // if the bus permits one.
        std::this_thread::yield();
        // Each sender has its own slot: identifier 0x102 gives 2.
        uint32_t& expected = next[(f.id - 0x100) & 3];
        if (numberOf(f) != expected) ++outOfOrder;
        // Picks up again from the frame that came, so one gap counts once: with 5 expected and 7
        // arriving, one error is noted and 8 is expected next.
        expected = numberOf(f) + 1;
        --inside;
        // Counted last, so when the waiting loop sees the full number, each call has finished with
        // the vector and the other counters.
        ++received;
    });
    // Chosen before a sender thread starts, so the whole burst is taken in the same mode.
    if (onSendersThread) target.receiveOnSenderThread();
    std::vector<std::unique_ptr<Participant>> senders;
    // The senders are on the bus as well and get each other's frames, which their empty functions
    // ignore.
    for (int i = 0; i < 4; ++i) senders.push_back(std::make_unique<Participant>([](const BusFrame&) {}));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (uint32_t n = 0; n < perSender; ++n) senders[i]->send(numbered(0x100 + i, n));
        });
    for (auto& t : threads) t.join();
    // With delivery threads, frames may still be queued after the senders are joined. The deadline
    // turns a lost frame into a failed count instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (received.load() < 4 * perSender && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(received.load(), 4 * perSender);
    EXPECT_EQ(outOfOrder.load(), 0u);
    EXPECT_EQ(maxInside.load(), 1);
}

TEST_F(VirtualBusTest, DeliveryToOneParticipantIsNeverConcurrent) { burstFromFourSenders(false, 500); }

// Sending from inside a receive function must not deadlock, so the bus cannot hold a lock across
// the call that send() needs as well.
TEST_F(VirtualBusTest, ReceiveFunctionMaySendAReply) {
    BusRecorder client;
    // Replies to each request on id + 0x80 from inside its receive function.
    std::unique_ptr<Participant> server;
    // The pointer is declared first and filled here so that the function can refer to its own
    // participant. It is set before the client's first request, which is the earliest it is used.
    server = std::make_unique<Participant>([&](const BusFrame& f) {
        BusFrame reply = f;
        reply.id = f.id + 0x80;
        server->send(reply);
    });
    for (uint32_t i = 0; i < 100; ++i) {
        client.send(numbered(0x601, i));
        // Requests go one at a time: request i on 0x601 must be answered on 0x681 with the same
        // number before i + 1 is sent.
        ASSERT_TRUE(client.waitFor([i](const BusFrame& f) { return f.id == 0x681 && numberOf(f) == i; }))
            << "no reply to request " << i;
    }
    // Exactly the 100 replies; the client's own requests are not handed back to it.
    EXPECT_EQ(client.frames().size(), 100u);
}

TEST_F(VirtualBusTest, DestroyedParticipantIsNotCalledAgain) {
    BusRecorder sender;
    std::atomic<bool> destroyed{false};
    std::atomic<bool> calledAfter{false};
    std::atomic<unsigned> calls{0};
    // The sleep keeps calls long and lets frames pile up behind them, so the destruction is likely
    // to meet a running call and a filled queue.
    auto p = std::make_unique<Participant>([&](const BusFrame&) {
        if (destroyed.load()) calledAfter = true;
        ++calls;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        for (uint32_t n = 0; !stop.load(); ++n) sender.send(numbered(0x111, n));
    });
    while (calls.load() < 20) std::this_thread::yield();
    // Destroyed in the middle of the flood, after at least 20 calls. The flag is set only once
    // reset() has returned, so a call that reads it as true is running after the destruction.
    p.reset();
    destroyed = true;
    // The flood goes on for another 50 ms to give a late call the chance to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    flood.join();
    EXPECT_FALSE(calledAfter.load());
}

TEST_F(VirtualBusTest, AdapterTransmitsToAllParticipantsAndReceivesTheirFrames) {
    BusRecorder one, two;
    openAdapter();
    VciCanFrame out{};
    out.id = 0x601;
    out.dataLen = 8;
    const uint8_t bytes[8] = {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0};
    std::memcpy(out.data, bytes, 8);
    ASSERT_EQ(VCI_Transmit(4, 0, 0, &out, 1), 1u);
    ASSERT_TRUE(one.waitForId(0x601));
    ASSERT_TRUE(two.waitForId(0x601));
    EXPECT_EQ(one.trace(), std::vector<std::string>{"601#4000100000000000"});
    EXPECT_EQ(two.trace(), std::vector<std::string>{"601#4000100000000000"});

    // The first frame read must be this one: had the adapter queued its own 0x601, that would come
    // out before it.
    one.send("581#4300100092010200");
    VciCanFrame in{};
    ASSERT_TRUE(receiveOne(&in));
    EXPECT_EQ(in.id, 0x581u);
    EXPECT_EQ(in.dataLen, 8);
    EXPECT_EQ(in.data[4], 0x92);
    EXPECT_EQ(VCI_Receive(4, 0, 0, &in, 1, 0), 0u);  // the adapter never hears itself
}

TEST_F(VirtualBusTest, ReceiveWithAWaitReturnsAsSoonAsAFrameArrives) {
    BusRecorder peer;
    openAdapter();
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer.send("181#01");
    });
    VciCanFrame in{};
    auto t0 = std::chrono::steady_clock::now();
    // The wait is 20 s and the frame comes after about 100 ms. The 10 s bound below tells a
    // wake-up on the frame from a wait that ran to its end, with ample room for a slow machine.
    uint32_t n = VCI_Receive(4, 0, 0, &in, 1, 20000);
    auto waited = std::chrono::steady_clock::now() - t0;
    later.join();
    EXPECT_EQ(n, 1u);
    EXPECT_LT(waited, std::chrono::seconds(10));  // woke on the frame, not at the end of the wait
}

TEST_F(VirtualBusTest, FramesAreOnlyBufferedWhileTheChannelIsStarted) {
    BusRecorder peer;
    ASSERT_EQ(VCI_OpenDevice(4, 0, 0), 1u);
    BusRecorder witness;  // joined after the adapter, so it is served after it
    peer.send("181#01");
    // Once the witness has the frame, the adapter has been offered it too, while still not
    // started. Without this wait the frame could arrive after the start and be buffered.
    ASSERT_TRUE(witness.waitForId(0x181));
    VciInitConfig config{0x80000008, 0xFFFFFFFF, 0, 1, 0x00, 0x1C, 0};
    ASSERT_EQ(VCI_InitCAN(4, 0, 0, &config), 1u);
    ASSERT_EQ(VCI_StartCAN(4, 0, 0), 1u);
    peer.send("182#02");
    VciCanFrame in{};
    ASSERT_TRUE(receiveOne(&in));
    EXPECT_EQ(in.id, 0x182u);  // 181 came before the start
    VciCanFrame out{};
    out.id = 0x100;
    ASSERT_EQ(VCI_CloseDevice(4, 0), 1u);
    // A closed adapter reports 0 frames sent.
    EXPECT_EQ(VCI_Transmit(4, 0, 0, &out, 1), 0u);
}

TEST_F(VirtualBusTest, ClearBufferDropsQueuedFrames) {
    BusRecorder peer;
    openAdapter();
    BusRecorder witness;  // joined after the adapter, so it is served after it
    peer.send("181#01");
    peer.send("182#02");
    // Waits for the second frame, so both are in the adapter's buffer before it is cleared; a
    // frame arriving after the clear would be received below.
    ASSERT_TRUE(witness.waitForId(0x182));
    ASSERT_EQ(VCI_ClearBuffer(4, 0, 0), 1u);
    VciCanFrame in{};
    EXPECT_EQ(VCI_Receive(4, 0, 0, &in, 1, 0), 0u);
}

TEST_F(VirtualBusTest, OnlyDeviceZeroChannelZeroIsThere) {
    EXPECT_EQ(VCI_OpenDevice(4, 1, 0), 0u);
    EXPECT_EQ(VCI_OpenDevice(21, 0, 0), 0u);
    ASSERT_EQ(VCI_OpenDevice(4, 0, 0), 1u);
    VciInitConfig config{};
    EXPECT_EQ(VCI_InitCAN(4, 0, 1, &config), 0u);
    EXPECT_EQ(VCI_InitCAN(4, 0, 0, nullptr), 0u);
    // Both init calls above were refused, for a wrong channel and for a null config, and must not
    // have left channel 0 initialised.
    EXPECT_EQ(VCI_StartCAN(4, 0, 0), 0u);  // not initialised
}

TEST_F(VirtualBusTest, FailNextMakesExactlyOneCallFailAndCallsAreCounted) {
    struct Step {
        Call call;
        std::function<uint32_t()> run;
    };
    VciInitConfig config{0x80000008, 0xFFFFFFFF, 0, 1, 0x03, 0x1C, 0};
    VciBoardInfo info{};
    VciCanFrame frame{};
    frame.id = 0x100;
    // The steps follow a session's order, because each one's second run has to succeed and leaves
    // the state the next needs: the repeated open makes the adapter available to the calls after
    // it.
    std::vector<Step> steps = {
        {Call::Open, [] { return VCI_OpenDevice(4, 0, 0); }},
        {Call::ClearBuffer, [] { return VCI_ClearBuffer(4, 0, 0); }},
        {Call::Init, [&] { return VCI_InitCAN(4, 0, 0, &config); }},
        {Call::ReadBoardInfo, [&] { return VCI_ReadBoardInfo(4, 0, &info); }},
        {Call::Start, [] { return VCI_StartCAN(4, 0, 0); }},
        {Call::Transmit, [&] { return VCI_Transmit(4, 0, 0, &frame, 1); }},
        {Call::Close, [] { return VCI_CloseDevice(4, 0); }},
    };
    for (const Step& s : steps) {
        standin::failNext(s.call);
        EXPECT_EQ(s.run(), 0u) << "call " << static_cast<int>(s.call) << " did not fail";
        EXPECT_EQ(s.run(), 1u) << "call " << static_cast<int>(s.call) << " failed twice";
        // A call made to fail is counted like one that works, hence 2. This needs the counters to
        // be at zero when the test begins.
        EXPECT_EQ(standin::callCount(s.call), 2u);
    }
    // Keeps the values passed to VCI_InitCAN, so a test can see how the channel was set up.
    standin::InitRecord init = standin::lastInitRecord();
    EXPECT_TRUE(init.valid);
    EXPECT_EQ(init.timing0, 0x03);
    EXPECT_EQ(init.accCode, 0x80000008u);
    standin::resetControl();
    EXPECT_EQ(standin::callCount(Call::Open), 0u);
}

TEST_F(VirtualBusTest, LostDeviceReportsMinusOneUntilItIsBackAndReopened) {
    openAdapter();
    standin::setDeviceLost(true);
    VciCanFrame in{};
    // The call returns an unsigned number, so the lost-device result 0xFFFFFFFF has to be cast to
    // compare as -1.
    EXPECT_EQ(static_cast<int32_t>(VCI_Receive(4, 0, 0, &in, 1, 0)), -1);
    EXPECT_EQ(VCI_OpenDevice(4, 0, 0), 0u);
    standin::setDeviceLost(false);
    EXPECT_EQ(static_cast<int32_t>(VCI_Receive(4, 0, 0, &in, 1, 0)), -1);  // still closed
    ASSERT_EQ(VCI_OpenDevice(4, 0, 0), 1u);
    // Now 0, which means no frame waiting, instead of -1: the reopening ended the error state.
    EXPECT_EQ(VCI_Receive(4, 0, 0, &in, 1, 0), 0u);
    EXPECT_FALSE(standin::channelStarted());  // a re-plugged adapter must be set up again
}

}  // namespace

namespace {

// A participant whose receive function can be held: it blocks in its first
// call until released.
class Held {
public:
    // The participant is the last member and so is built last; the mutex, flags and vector exist
    // before the first frame can come in.
    Held() : participant_([this](const BusFrame& f) { onFrame(f); }) {}
    // A call still blocked in onFrame has to be let go before the members it waits on are
    // destroyed.
    ~Held() { release(); }
    bool waitEntered() {
        std::unique_lock<std::mutex> lk(mutex_);
        return cv_.wait_for(lk, kLimit, [this] { return entered_; });
    }
    // The flag stays set, so later calls pass straight through. It is changed under the mutex so
    // that a waiter cannot miss it between testing the flag and going to sleep.
    void release() {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }
    // Counts the frame taken by the held call too, and returns false if n frames have not come
    // within kLimit.
    bool waitReceived(size_t n) {
        std::unique_lock<std::mutex> lk(mutex_);
        return cv_.wait_for(lk, kLimit, [&] { return frames_.size() >= n; });
    }
    std::vector<BusFrame> frames() {
        std::lock_guard<std::mutex> lk(mutex_);
        return frames_;
    }
    Participant& participant() { return participant_; }

private:
    // The frame is stored before blocking, so frames() shows it while the call is held. Waiting on
    // cv_ gives up the mutex, which lets the test's thread use the other methods meanwhile.
    void onFrame(const BusFrame& f) {
        std::unique_lock<std::mutex> lk(mutex_);
        entered_ = true;
        frames_.push_back(f);
        cv_.notify_all();
        cv_.wait(lk, [this] { return released_; });
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
    std::vector<BusFrame> frames_;
    Participant participant_;  // last: leaves the bus before the rest goes
};

}  // namespace

TEST_F(VirtualBusTest, AStuckParticipantStallsNoSenderAndItsOverflowIsCounted) {
    Held stuck;
    BusRecorder other;
    BusRecorder sender;
    openAdapter();
    sender.send(numbered(0x200, 0));
    // Frame 0 must have left the queue and be held in the call before more are sent; otherwise it
    // would take up one of the 65536 places and shift the counts below by one.
    ASSERT_TRUE(stuck.waitEntered());
    // 65536 frames fit in its receive queue; the rest are lost to it alone.
    constexpr uint32_t kMore = 65536 + 300;
    // The figure is for the whole bus, so it is read before the burst, and the difference is
    // tested as a lower bound.
    const uint64_t before = standin::busStatistics().participantReceiveOverruns;
    for (uint32_t i = 1; i <= kMore; ++i) {
        sender.send(numbered(0x200, i));
        // In steps, so that the other recorder's queue never fills on a slow machine.
        if (i % 8192 == 0) {
            // Eight waits in all, at 8192, 16384 and so on up to 65536, each until the other
            // recorder has caught up.
            ASSERT_TRUE(other.waitFor([i](const BusFrame& f) { return f.id == 0x200 && numberOf(f) == i; }));
        }
    }
    VciCanFrame out{};
    out.id = 0x201;
    EXPECT_EQ(VCI_Transmit(4, 0, 0, &out, 1), 1u);  // the adapter is not held up either
    // Frames 1 to 65536 fill the queue and the next 300 are lost. The adapter's 0x201 finds it
    // still full, which makes 301.
    EXPECT_EQ(stuck.participant().receiveOverruns(), 301u);
    EXPECT_GE(standin::busStatistics().participantReceiveOverruns - before, 301u);
    // Sent last on the bus, so once it has arrived the numbered frames before it are recorded too.
    ASSERT_TRUE(other.waitForId(0x201, std::chrono::seconds(30)));
    uint32_t next = 0;
    for (const BusFrame& f : other.frames()) {
        if (f.id == 0x200) {
            EXPECT_EQ(numberOf(f), next++);
        }
    }
    EXPECT_EQ(next, kMore + 1);  // everyone else got every frame, in order

    stuck.release();
    // One frame held in the call plus the 65536 queued, numbered 0 to 65536.
    ASSERT_TRUE(stuck.waitReceived(65536 + 1));
    const std::vector<BusFrame> got = stuck.frames();
    // Shows that a full queue turns away the new frames: if it dropped old ones instead, the
    // numbers would jump right after frame 0.
    for (size_t i = 0; i < 65536 + 1; ++i) ASSERT_EQ(numberOf(got[i]), i);  // the oldest ones, in order
}

TEST_F(VirtualBusTest, AParticipantWithAFilterGetsOnlyTheIdentifiersItAccepts) {
    BusRecorder all;
    BusRecorder sender;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> got;
    // Declared after the mutex, condition variable and vector that its function uses, so it leaves
    // the bus before they are destroyed.
    Participant picky([&](const BusFrame& f) {
        std::lock_guard<std::mutex> lk(m);
        got.push_back(toCandump(f));
        cv.notify_all();
    });
    // 0x181 is listed twice on purpose: a repeated identifier must not make a frame arrive twice.
    picky.acceptOnly({0x181, 0x701, 0x181});
    // The eight-digit form is an extended identifier with the same number as 0x181, and the
    // standard one in the list must not let it in. Three of the six pass: 181#03, the remote frame
    // on 701, and 181#04.
    for (const char* text : {"182#01", "00000181#02", "181#03", "080#", "701#R", "181#04"}) sender.send(text);
    {
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(cv.wait_for(lk, kLimit, [&] { return got.size() >= 3; }));
    }
    ASSERT_TRUE(all.waitFor([](const BusFrame& f) { return toCandump(f) == "181#04"; }));
    EXPECT_EQ(all.frames().size(), 6u);
    // Lifts the filter, so 182, which was kept out before, now comes through.
    picky.acceptAll();
    sender.send("182#05");
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, kLimit, [&] { return got.size() >= 4; }));
    // In bus order, so nothing else came in between.
    EXPECT_EQ(got, (std::vector<std::string>{"181#03", "701#R", "181#04", "182#05"}));
}

// Participants whose receive function is short may take frames on the
// sender's thread: a request and the answer sent from inside it are both
// handed over before send() returns, one level further the bus's delivery
// threads take over, and a real-time sender never runs them.
TEST_F(VirtualBusTest, ParticipantsTakingFramesOnTheSendersThread) {
    // Notes the identifier and the calling thread of each frame. It is locked because delivery
    // threads may add to it while the test reads, and declared before the participants so that it
    // outlives them.
    struct Calls {
        std::mutex m;
        std::vector<std::pair<uint32_t, std::thread::id>> seen;
        void add(const BusFrame& f) {
            std::lock_guard<std::mutex> lk(m);
            seen.emplace_back(f.id, std::this_thread::get_id());
        }
        std::vector<std::pair<uint32_t, std::thread::id>> get() {
            std::lock_guard<std::mutex> lk(m);
            return seen;
        }
    } calls;
    // 0x601 is answered on 0x581, 0x581 on 0x481: a chain three deep.
    std::unique_ptr<Participant> drive, relay;
    drive = std::make_unique<Participant>([&](const BusFrame& f) {
        calls.add(f);
        if (f.id == 0x601) drive->send(numbered(0x581, numberOf(f)));
    });
    relay = std::make_unique<Participant>([&](const BusFrame& f) {
        calls.add(f);
        if (f.id == 0x581) relay->send(numbered(0x481, numberOf(f)));
    });
    // With these filters each request adds exactly two entries, one from drive and one from relay.
    // Neither accepts 0x481, so the chain ends at the host.
    drive->acceptOnly({0x601});
    relay->acceptOnly({0x581});
    drive->receiveOnSenderThread();
    relay->receiveOnSenderThread();
    BusRecorder host;  // wakes a delivery thread as usual

    host.send(numbered(0x601, 1));
    const auto me = std::this_thread::get_id();
    // Read right after send() without any wait: the two entries can be relied on here only if both
    // calls were made before it returned.
    const auto seen = calls.get();
    ASSERT_EQ(seen.size(), 2u) << "not both handed over before send() returned";
    EXPECT_EQ(seen[0], std::make_pair(0x601u, me));
    EXPECT_EQ(seen[1], std::make_pair(0x581u, me));
    // The third level may still be on its way when send() returns, so this one is waited for.
    ASSERT_TRUE(host.waitFor([](const BusFrame& f) { return f.id == 0x481; })) << "the third level got lost";
    EXPECT_EQ(host.frames().size(), 2u);  // the answer and the relayed one, not its own request

    // A real-time sender hands the frame to a delivery thread.
    std::thread realTime([&] {
        sched_param p{};
        p.sched_priority = 1;
        // Real-time scheduling usually needs a privilege. Where it is refused, this part is
        // skipped without failing the test.
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) return;
        host.send(numbered(0x601, 2));
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        // Two entries from the first request plus two from this one. Delivery now happens on other
        // threads, so it has to be waited for.
        while (calls.get().size() < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto after = calls.get();
        ASSERT_EQ(after.size(), 4u);
        // Entries 0 and 1 belong to the first request, which was rightly run on its sender's
        // thread, so the check starts at 2.
        for (size_t i = 2; i < after.size(); ++i)
            EXPECT_NE(after[i].second, std::this_thread::get_id()) << "run on the real-time sender's thread";
    });
    realTime.join();
}

// The same burst to a participant that takes frames on the senders' threads.
TEST_F(VirtualBusTest, ABurstToAParticipantTakingFramesOnTheSendersThreadKeepsOrderAndOneCallAtATime) {
    // Here the four senders may reach the target at the same moment on their own threads, so the
    // bus itself has to keep them from entering it together. The larger burst, 8000 frames instead
    // of 2000, gives more such meetings.
    burstFromFourSenders(true, 2000);
}
