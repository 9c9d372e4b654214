#include "controlcan/bus.h"
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include "controlcan/socketcan.h"
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace standin {
namespace detail {

namespace {

// Threads that call the members' receive functions. More than one, so that
// a member whose function takes long (or blocks) does not hold up the rest.
constexpr int kDeliveryThreads = 4;
// Frames an idle member that takes them on the sender's thread is handed
// there at most: the sender's own. What others queued behind it meanwhile
// (a real-time thread's SYNC, say) goes to the delivery threads, which run
// at their priority, so a flood never makes a sender do another member's
// work beyond its own frame, and no frame waits for a normally scheduled
// sender that the machine's load holds up.
constexpr int kSenderShare = 1;
// Members served so on one send at most (a SYNC reaches every drive: the
// sender, the alarm thread say, serves two and the delivery threads the rest).
constexpr int kSenderMembers = 2;
// Real-time priority of the delivery threads where the process may use one:
// below the library's receive and alarm threads, above every normally
// scheduled thread, as a CAN controller's delivery is not held up by the
// machine's load.
constexpr int kDeliveryPriority = 9;
// Frames one member is served in a row before the others get their turn.
constexpr int kFairShare = 64;
// Longest wait of a participant for room in its transmit queue.
constexpr auto kSpaceWait = std::chrono::seconds(1);
constexpr auto kDrainLimit = std::chrono::seconds(10);
// The wire thread asks the kernel to wake it this much before a frame's end
// at most (it learns by how much its wake-ups come late) and yields through
// the rest.
constexpr auto kMaxEarlyWake = std::chrono::microseconds(50);

// SCHED_FIFO for the calling thread where permitted (root, CAP_SYS_NICE or
// an RLIMIT_RTPRIO, which caps it); otherwise it stays as it is.
void raiseDeliveryThread() {
    sched_param wanted{};
    wanted.sched_priority = kDeliveryPriority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted) == EPERM) {
        rlimit limit{};
        if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
            limit.rlim_cur < static_cast<rlim_t>(kDeliveryPriority)) {
            wanted.sched_priority = static_cast<int>(limit.rlim_cur);
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted);
        }
    }
}

// How deep this thread is in members' receive functions it runs for
// senders: a frame sent from one of them (a drive's answer) may still be
// handed to an idle member there (the adapter's counterpart, a recorder),
// but one level further it goes the usual way, so one send never runs an
// unbounded chain of members' work.
thread_local int serveDepth = 0;
constexpr int kMaxServeDepth = 2;

bool envFlag(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::strcmp(v, "0") != 0;
}

// The socketcan backend's place on the bus: a member whose receive function
// writes to the interface, and the sender of the frames read from it.
class SocketCanSink final : public socketcan::BusSink {
public:
    explicit SocketCanSink(Bus& bus) : bus_(bus) {}
    void setProblem(const std::string& text) override { bus_.setProblem(text); }
    void join(ReceiveFn transmit) override {
        member_ = std::make_shared<Member>(std::move(transmit));
        bus_.attach(member_);
    }
    void deliver(const BusFrame& frame) override { bus_.post(frame, *member_); }

private:
    Bus& bus_;
    std::shared_ptr<Member> member_;  // set by join(), before the backend reads the interface
};

}  // namespace

Bus& Bus::instance() {
    static Bus* bus = new Bus();
    return *bus;
}

Bus::Bus() {
    const char* env = std::getenv("CONTROLCAN_BUS");
    std::string name = env && *env ? env : "virtual";
    backend_ = name;
    timed_ = envFlag("CONTROLCAN_TIMED");
    // The threads live as long as the bus, which is never destroyed.
    for (int i = 0; i < kDeliveryThreads; ++i) std::thread([this] { deliveryLoop(); }).detach();
    std::thread([this] { wireLoop(); }).detach();
    if (backend_ == "udp") {
        startUdpBridge(*this);
    } else if (backend_ == "socketcan") {
        socketcan::start(*new SocketCanSink(*this));  // kept, like the bus
    } else if (backend_ != "virtual") {
        // No silent stand-in for a bus that was asked for: the adapter does not open.
        problem_ = "unknown CONTROLCAN_BUS '" + name + "' (virtual, udp or socketcan)";
        std::fprintf(stderr, "ControlCAN: %s: the adapter does not open\n", problem_.c_str());
    }
}

void Bus::attach(const std::shared_ptr<Member>& member) {
    std::lock_guard<PiMutex> lk(mutex_);
    member->attached = true;
    member->acceptsAll = true;
    member->ids.clear();
    everything_.push_back(member);
}

namespace {
void eraseFrom(std::vector<std::shared_ptr<Member>>& list, const Member* m) {
    list.erase(std::remove_if(list.begin(), list.end(), [m](const std::shared_ptr<Member>& x) { return x.get() == m; }),
               list.end());
}
}  // namespace

void Bus::detach(const std::shared_ptr<Member>& member) {
    {
        // Waits for a delivery in progress to this member.
        std::lock_guard<std::recursive_mutex> call(member->callMutex);
        member->alive = false;
    }
    {
        std::lock_guard<PiMutex> lk(mutex_);
        if (!member->attached) return;
        member->attached = false;
        if (member->acceptsAll) eraseFrom(everything_, member.get());
        for (uint32_t id : member->ids) eraseFrom(byId_[id], member.get());
        member->ids.clear();
        // Frames it had not sent yet leave with it, as with a node unplugged.
        if (!member->tx.empty()) {
            heads_.erase(Head{timed_ ? arbitrationKey(member->tx.front().frame) : 0, member->tx.front().seq, member.get()});
            pending_ -= member->tx.size();
            member->tx.clear();
        }
    }
    space_.notify_all();
    std::lock_guard<PiMutex> q(member->queueMutex);
    member->rx.clear();
    member->delivered = member->queued;
    member->drained.notify_all();
}

void Bus::drain(Member& member) {
    // From its own receive function: the frames queued behind the current
    // one come after it returns.
    if (member.direct || member.servedBy.load() == std::this_thread::get_id()) return;
    std::unique_lock<PiMutex> q(member.queueMutex);
    const uint64_t target = member.queued;
    ++member.drainWaiters;
    // Bounded, for a receive function that never returns.
    member.drained.wait_for(q, kDrainLimit, [&member, target] { return member.delivered >= target; });
    --member.drainWaiters;
}

void Bus::setFilter(const std::shared_ptr<Member>& member, bool all, std::vector<uint32_t> ids) {
    for (uint32_t& id : ids) id &= 0x7FF;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::lock_guard<PiMutex> lk(mutex_);
    if (!member->attached || (all && member->acceptsAll) || (!all && !member->acceptsAll && ids == member->ids)) return;
    if (member->acceptsAll) eraseFrom(everything_, member.get());
    for (uint32_t id : member->ids) eraseFrom(byId_[id], member.get());
    member->acceptsAll = all;
    member->ids = all ? std::vector<uint32_t>() : std::move(ids);
    if (all) everything_.push_back(member);
    for (uint32_t id : member->ids) byId_[id].push_back(member);
}

bool Bus::post(const BusFrame& frame, Member& sender) {
    std::unique_lock<PiMutex> lk(mutex_);
    if (!sender.attached) return false;
    if (!timed_ && pending_ == 0) {
        // A frame sent while this thread serves a member for a sender comes
        // while the outer send walks its own list.
        thread_local std::vector<std::shared_ptr<Member>> outer;
        std::vector<std::shared_ptr<Member>> nested;
        std::vector<std::shared_ptr<Member>>& wakes = serveDepth > 0 ? nested : outer;
        fanOut(frame, &sender, wakes);
        lk.unlock();
        wakeAll(wakes);
        return true;
    }
    if (sender.tx.size() >= sender.txLimit) {
        if (sender.refuseWhenFull) {
            ++adapterRefused_;
            return false;
        }
        space_.wait_for(lk, kSpaceWait, [&sender] { return !sender.attached || sender.tx.size() < sender.txLimit; });
        if (!sender.attached) return false;
        if (sender.tx.size() >= sender.txLimit) {
            ++participantDropped_;
            return false;
        }
    }
    const uint64_t seq = nextSeq_++;
    sender.tx.push_back(Member::Waiting{frame, seq, Clock::now()});
    if (sender.tx.size() == 1) heads_.insert(Head{timed_ ? arbitrationKey(frame) : 0, seq, &sender});
    ++pending_;
    lk.unlock();
    wireWork_.notify_one();
    return true;
}

void Bus::fanOut(const BusFrame& frame, const Member* sender, std::vector<std::shared_ptr<Member>>& wakes) {
    ++frames_;
    auto offer = [&](const std::shared_ptr<Member>& m) {
        if (m.get() == sender) return;
        if (m->direct) {
            m->fn(frame);
            if (m->wakeFn) wakes.push_back(m);
            return;
        }
        std::lock_guard<PiMutex> q(m->queueMutex);
        if (m->rx.size() >= m->rxLimit) {
            m->overruns.fetch_add(1, std::memory_order_relaxed);
            participantOverruns_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        m->rx.push_back(frame);
        ++m->queued;
        if (!m->scheduled) {
            m->scheduled = true;
            wakes.push_back(m);
        }
    };
    for (const auto& m : everything_) offer(m);
    if (!frame.ext)
        for (const auto& m : byId_[frame.id & 0x7FF]) offer(m);
}

namespace {
bool realTimeThread() {
    const int policy = sched_getscheduler(0);
    return policy == SCHED_FIFO || policy == SCHED_RR;
}
}  // namespace

void Bus::wakeAll(std::vector<std::shared_ptr<Member>>& wakes) {
    int servedHere = 0;
    int realTime = -1;  // looked up once it matters
    for (const auto& m : wakes) {
        bool here = serveDepth < kMaxServeDepth && servedHere < kSenderMembers &&
                    m->onSenderThread.load(std::memory_order_relaxed);
        if (here && m->normalSendersOnly.load(std::memory_order_relaxed)) {
            if (realTime < 0) realTime = realTimeThread() ? 1 : 0;
            here = realTime == 0;
        }
        if (m->direct) {
            m->wakeFn();
        } else if (here) {
            ++servedHere;
            // Idle until now (it was just scheduled): taking the frame here
            // saves waking a delivery thread for it.
            ++serveDepth;
            const bool more = serve(m, kSenderShare);
            --serveDepth;
            if (more) schedule(m);
        } else {
            schedule(m);
        }
    }
    wakes.clear();
}

void Bus::schedule(const std::shared_ptr<Member>& m) {
    bool notify;
    {
        std::lock_guard<PiMutex> p(poolMutex_);
        ready_.push_back(m);
        notify = idleWorkers_ > 0;
    }
    if (notify) poolWork_.notify_one();
}

bool Bus::serve(const std::shared_ptr<Member>& m, int limit) {
    for (int served = 0;; ++served) {
        BusFrame f;
        {
            std::lock_guard<PiMutex> q(m->queueMutex);
            if (served > 0) {
                ++m->delivered;
                if (m->drainWaiters) m->drained.notify_all();
            }
            if (m->rx.empty()) {
                m->scheduled = false;
                return false;
            }
            if (served >= limit) return true;
            f = m->rx.front();
            m->rx.pop_front();
        }
        std::lock_guard<std::recursive_mutex> call(m->callMutex);
        if (!m->alive) continue;
        const std::thread::id before = m->servedBy.exchange(std::this_thread::get_id());
        try {
            m->fn(f);
        } catch (...) {
            // A member's failure must not stop the bus for the others.
        }
        m->servedBy.store(before);
    }
}

void Bus::deliveryLoop() {
    raiseDeliveryThread();
    for (;;) {
        std::shared_ptr<Member> m;
        {
            std::unique_lock<PiMutex> p(poolMutex_);
            ++idleWorkers_;
            poolWork_.wait(p, [this] { return !ready_.empty(); });
            --idleWorkers_;
            m = std::move(ready_.front());
            ready_.pop_front();
        }
        if (serve(m, kFairShare)) schedule(m);
    }
}

void Bus::sleepUntil(Clock::time_point t) {
    const auto early = t - lateEstimate_;
    auto now = Clock::now();
    if (now < early) {
        std::this_thread::sleep_until(early);
        now = Clock::now();
        // How late the kernel woke us, smoothed, kept within bounds.
        const auto late = std::chrono::duration_cast<std::chrono::nanoseconds>(now - early);
        lateEstimate_ += (std::min<std::chrono::nanoseconds>(late, kMaxEarlyWake) - lateEstimate_) / 8;
    }
    while (Clock::now() < t) sched_yield();
}

void Bus::wireLoop() {
    // Wake-ups as exact as the kernel gives them: frames last tens of µs.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    std::vector<std::shared_ptr<Member>> wakes, arriving;
    std::unique_lock<PiMutex> lk(mutex_);
    for (;;) {
        wireWork_.wait(lk, [this] { return !heads_.empty(); });
        const Head head = *heads_.begin();
        heads_.erase(heads_.begin());
        Member* sender = head.member;
        const Member::Waiting item = sender->tx.front();
        sender->tx.pop_front();
        --pending_;
        if (!sender->tx.empty())
            heads_.insert(Head{timed_ ? arbitrationKey(sender->tx.front().frame) : 0, sender->tx.front().seq, sender});
        space_.notify_all();
        if (timed_) {
            const auto bit = std::chrono::nanoseconds(1000000000ull / bitRateLocked());
            const auto now = Clock::now();
            // The frame starts when the bus is free and it is there; a frame
            // that waited starts as the previous one's interframe space ends,
            // even when this thread runs late (up to a millisecond behind).
            const auto start = std::max({busFreeAt_, item.queued, now - std::chrono::milliseconds(1)});
            const unsigned bits = wireBits(item.frame);
            const auto delivered = start + bit * (bits - 3);  // end of frame
            busFreeAt_ = delivered + bit * 3;               // after the interframe space
            if (delivered > now) {
                const std::shared_ptr<Member> keep = sender->shared_from_this();
                arriving.clear();
                for (const auto& m : everything_)
                    if (m->arrivingFn && m.get() != sender) arriving.push_back(m);
                lk.unlock();
                for (const auto& m : arriving) m->arrivingFn(delivered);
                sleepUntil(delivered);
                lk.lock();
                if (!keep->attached) continue;  // unplugged while its frame was on the wire
            }
        }
        fanOut(item.frame, sender, wakes);
        lk.unlock();
        // The wire thread hands frames over as a sender does: a drive's
        // answer then waits for no delivery thread to wake.
        wakeAll(wakes);
        lk.lock();
    }
}

void Bus::rebuildHeads() {
    std::vector<Member*> senders;
    for (const Head& h : heads_) senders.push_back(h.member);
    heads_.clear();
    for (Member* m : senders)
        heads_.insert(Head{timed_ ? arbitrationKey(m->tx.front().frame) : 0, m->tx.front().seq, m});
}

void Bus::setTimed(bool on) {
    std::lock_guard<PiMutex> lk(mutex_);
    if (timed_ == on) return;
    timed_ = on;
    rebuildHeads();
}

bool Bus::timed() const {
    std::lock_guard<PiMutex> lk(mutex_);
    return timed_;
}

void Bus::setBitRateOverride(uint32_t bitsPerSecond) {
    std::lock_guard<PiMutex> lk(mutex_);
    bitRateOverride_ = bitsPerSecond;
}

void Bus::setAdapterTiming(uint8_t timing0, uint8_t timing1) {
    std::lock_guard<PiMutex> lk(mutex_);
    adapterBitRate_ = bitRateFromTiming(timing0, timing1);
}

uint32_t Bus::bitRateLocked() const {
    if (bitRateOverride_) return bitRateOverride_;
    return adapterBitRate_ ? adapterBitRate_ : 1000000u;
}

uint32_t Bus::bitRate() const {
    std::lock_guard<PiMutex> lk(mutex_);
    return bitRateLocked();
}

BusStatistics Bus::statistics() const {
    std::lock_guard<PiMutex> lk(mutex_);
    BusStatistics s;
    s.frames = frames_;
    s.participantReceiveOverruns = participantOverruns_.load();
    s.adapterTransmitRefused = adapterRefused_;
    s.participantTransmitDropped = participantDropped_;
    return s;
}

std::string Bus::problem() const {
    std::lock_guard<PiMutex> lk(mutex_);
    return problem_;
}

void Bus::setProblem(const std::string& text) {
    std::lock_guard<PiMutex> lk(mutex_);
    problem_ = text;
}

}  // namespace detail

Participant::Participant(ReceiveFn onReceive) : impl_(std::make_unique<Impl>()) {
    impl_->member = std::make_shared<detail::Member>(std::move(onReceive));
    detail::Bus::instance().attach(impl_->member);
}

Participant::~Participant() { detail::Bus::instance().detach(impl_->member); }

void Participant::send(const BusFrame& frame) { detail::Bus::instance().post(frame, *impl_->member); }

void Participant::acceptAll() { detail::Bus::instance().setFilter(impl_->member, true, {}); }

void Participant::acceptOnly(const std::vector<uint32_t>& standardIds) {
    detail::Bus::instance().setFilter(impl_->member, false, standardIds);
}

void Participant::drain() { detail::Bus::instance().drain(*impl_->member); }

void Participant::receiveOnSenderThread(bool realTimeSendersToo) {
    impl_->member->normalSendersOnly = !realTimeSendersToo;
    impl_->member->onSenderThread = true;
}

uint64_t Participant::receiveOverruns() const { return impl_->member->overruns.load(); }

void setTimedBus(bool on) { detail::Bus::instance().setTimed(on); }
bool timedBus() { return detail::Bus::instance().timed(); }
void setBusBitRate(uint32_t bitsPerSecond) { detail::Bus::instance().setBitRateOverride(bitsPerSecond); }
uint32_t busBitRate() { return detail::Bus::instance().bitRate(); }

}  // namespace standin
