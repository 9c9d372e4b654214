#pragma once
// The stand-in's in-process bus. Every participant (the adapter, simulated
// drives, test recorders, the udp bridge) is a member.
//
// A sender never runs another member's work. Putting a frame on the bus
// only queues it: into each interested member's bounded receive queue (a
// full queue drops the frame and counts an overrun, as an adapter's receive
// buffer does), from which the bus's delivery threads call the member's
// receive function, one call at a time per member, in bus order. A direct
// member (the adapter) has a receive function that only buffers and never
// blocks; it is called as the frame goes on the bus.
//
// Zero-delay bus (the default): the sender puts its frame on the bus at
// once. Timed bus: the frame waits in the sender's bounded transmit queue;
// the wire thread takes one frame at a time, lowest identifier first among
// the senders' oldest frames (arbitration), and puts it on the bus after its
// wire time at the bus's bit rate.
//
// Members register identifier filters: a frame is queued only for the
// members that accept its identifier, found through a table by identifier.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "controlcan/pi_mutex.h"
#include "controlcan/standin.h"

namespace standin {

namespace detail {

using Clock = std::chrono::steady_clock;

// A bus member; shared with the delivery threads so that a delivery in
// progress never touches freed memory.
struct Member : std::enable_shared_from_this<Member> {
    explicit Member(ReceiveFn f) : fn(std::move(f)), direct(false) {}
    // A direct member: take buffers the frame and is called as the frame
    // goes on the bus, under the bus lock; wake is called after the bus lock
    // is released, once per frame taken.
    Member(ReceiveFn take, std::function<void()> wake) : fn(std::move(take)), wakeFn(std::move(wake)), direct(true) {}
    ReceiveFn fn;
    std::function<void()> wakeFn;
    // Timed bus, direct members: called by the wire thread, without the bus
    // lock, as a frame this member will take begins on the wire, with the
    // time its last bit arrives. A waiting reader may then be awake when it
    // comes instead of waking only then.
    std::function<void(Clock::time_point)> arrivingFn;
    const bool direct;
    bool refuseWhenFull = false;     // a full transmit queue refuses at once (the adapter) instead of waiting
    // fn is short and never blocks: when the member is idle, a sender's
    // thread hands it the frame itself (a few frames at most) instead of
    // waking a delivery thread.
    std::atomic<bool> onSenderThread{false};
    // fn takes a lock that a normally scheduled thread of the member's own
    // may hold: a real-time sender does not run it (it would wait on that
    // thread), it wakes a delivery thread as usual.
    std::atomic<bool> normalSendersOnly{false};
    size_t rxLimit = 1 << 16;
    size_t txLimit = 4096;

    std::recursive_mutex callMutex;  // held while fn runs; recursive so fn may detach its own member
    bool alive = true;               // guarded by callMutex

    // Receive queue, guarded by queueMutex.
    PiMutex queueMutex;
    std::deque<BusFrame> rx;
    bool scheduled = false;          // in the delivery threads' ready queue or being served
    uint64_t queued = 0;             // frames ever put in rx
    uint64_t delivered = 0;          // of those, frames handed to fn (or passed over once detached)
    unsigned drainWaiters = 0;
    std::condition_variable_any drained;
    std::atomic<std::thread::id> servedBy{};  // the delivery thread in fn, if any
    std::atomic<uint64_t> overruns{0};

    // Guarded by the bus lock.
    bool attached = false;
    bool acceptsAll = true;
    std::vector<uint32_t> ids;       // accepted standard identifiers when !acceptsAll
    struct Waiting {
        BusFrame frame;
        uint64_t seq;                // order of posting
        Clock::time_point queued;
    };
    std::deque<Waiting> tx;          // timed bus: frames waiting for the wire
};

// Bits a frame takes on the wire (stuff bits and interframe space included),
// arbitration order and bit rate from SJA1000-style bit-timing registers.
unsigned wireBits(const BusFrame& f);
uint64_t arbitrationKey(const BusFrame& f);  // lower wins
uint32_t bitRateFromTiming(uint8_t timing0, uint8_t timing1);

class Bus {
public:
    // Created on first use and kept for the whole process: threads of the
    // library may still use it while static objects are destroyed.
    static Bus& instance();

    void attach(const std::shared_ptr<Member>& member);
    void detach(const std::shared_ptr<Member>& member);
    void setFilter(const std::shared_ptr<Member>& member, bool all, std::vector<uint32_t> ids);
    // Returns once the member has been handed every frame queued for it so far.
    void drain(Member& member);
    // False when the frame was refused (a full transmit queue) or dropped.
    bool post(const BusFrame& frame, Member& sender);

    void setTimed(bool on);
    bool timed() const;
    void setBitRateOverride(uint32_t bitsPerSecond);
    void setAdapterTiming(uint8_t timing0, uint8_t timing1);
    uint32_t bitRate() const;
    BusStatistics statistics() const;

    const std::string& backend() const { return backend_; }
    std::string problem() const;
    void setProblem(const std::string& text);

private:
    Bus();
    // Queues the frame for the members that accept it (mutex_ held); the
    // members to wake are added to wakes and woken by wakeAll() after
    // mutex_ is released, so that the bus lock is never held across a
    // thread wake-up.
    void fanOut(const BusFrame& frame, const Member* sender, std::vector<std::shared_ptr<Member>>& wakes);
    // Called on the sending thread (or the wire thread), which may serve
    // idle members that take frames there (Member::onSenderThread).
    void wakeAll(std::vector<std::shared_ptr<Member>>& wakes);
    void schedule(const std::shared_ptr<Member>& m);
    // Hands the member up to limit frames of its queue; true when frames
    // remain (it stays scheduled and must be scheduled again).
    bool serve(const std::shared_ptr<Member>& m, int limit);
    void wireLoop();
    void deliveryLoop();
    void sleepUntil(Clock::time_point t);
    void rebuildHeads();  // mutex_ held
    uint32_t bitRateLocked() const;

    struct Head {
        uint64_t key;
        uint64_t seq;
        Member* member;
        bool operator<(const Head& o) const { return key != o.key ? key < o.key : seq < o.seq; }
    };

    mutable PiMutex mutex_;
    std::condition_variable_any wireWork_;
    std::condition_variable_any space_;
    std::vector<std::shared_ptr<Member>> everything_;           // members that accept every frame
    std::vector<std::shared_ptr<Member>> byId_[0x800];          // members by accepted standard identifier
    std::set<Head> heads_;                                      // oldest waiting frame of each sender
    size_t pending_ = 0;                                        // frames in transmit queues
    uint64_t nextSeq_ = 1;
    bool timed_ = false;
    uint32_t bitRateOverride_ = 0;
    uint32_t adapterBitRate_ = 0;
    Clock::time_point busFreeAt_{};
    std::chrono::nanoseconds lateEstimate_{20000};              // wire thread only
    uint64_t frames_ = 0;
    uint64_t adapterRefused_ = 0;
    uint64_t participantDropped_ = 0;
    std::atomic<uint64_t> participantOverruns_{0};
    std::string backend_;
    std::string problem_;

    // Delivery threads.
    PiMutex poolMutex_;
    std::condition_variable_any poolWork_;
    std::deque<std::shared_ptr<Member>> ready_;
    int idleWorkers_ = 0;
};

// Starts the udp bridge on the bus (controlcan/udp_bridge.cpp).
void startUdpBridge(Bus& bus);

// The udp bridge's receiving socket, which a normally scheduled reader
// waiting in VCI_Receive reads on its own thread: it takes the socket, posts
// each datagram's frame onto the bus as the bridge's receive thread would
// (every participant still gets every frame, in order, once; the bridge's
// own looped-back datagrams are dropped) and so has the adapter's frames
// without another thread's wake-up. One holder at a time. The bridge's
// receive thread stands aside while a reader holds the socket, and for
// kUdpStandAside after a reader last held it or waited for it (the next
// answer's reader is usually back by then), and otherwise reads itself, so
// no datagram waits longer than that with nobody reading the socket.
class UdpReader {
public:
    enum class Read { Posted, Woken, Deadline, Failed };
    // Called, without any lock of the gate, when the socket becomes free to
    // take for a reader that waits without holding it.
    virtual void setWaiterWake(void (*wake)()) = 0;
    // A reader begins (true) or ends (false) a wait without the socket.
    virtual void waiting(bool begins) = 0;
    // The socket is the caller's from a true return until release(): the
    // receive thread stands aside and no other reader holds it.
    virtual bool take() = 0;
    virtual bool takeable() = 0;
    // Holder only: waits for datagrams and posts their frames (every one the
    // socket holds, in order) until at least one frame went onto the bus,
    // wakeFd became readable (left unread), the deadline passed, or the
    // socket failed.
    virtual Read readUntil(Clock::time_point deadline, int wakeFd) = 0;
    virtual void release() = 0;

protected:
    ~UdpReader() = default;
};
constexpr auto kUdpStandAside = std::chrono::milliseconds(1);
// The running udp bridge's receiving side, or null without one.
UdpReader* udpReader();

}  // namespace detail

struct Participant::Impl {
    std::shared_ptr<detail::Member> member;
};

}  // namespace standin
