// The adapter: the VCI_* calls over the stand-in's bus, plus the control
// interface tests use to inspect and steer it. One device (type 3 or 4,
// index 0) with one connected channel (0).
#include "controlcan/controlcan.h"
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <thread>
#include <vector>
#include "controlcan/bus.h"
#include "controlcan/pi_mutex.h"
#include "controlcan/socketcan.h"
#include "controlcan/standin.h"

namespace standin {
namespace {

using Clock = std::chrono::steady_clock;

// An empty poll with a zero wait still waits a little for a frame, so that a
// caller polling without pause does not spin a core; it returns as soon as
// a frame arrives, an unplug or a close happens, so the wait adds no latency
// there. The bound stays under a millisecond, so a caller that stops its own
// polling loop waits less than that. Each timed wake costs CPU (15-20 us on
// a nested VM): 900 us keeps an idle library under 2% of a core there.
// CONTROLCAN_IDLE_WAIT_US overrides it (0..100000).
constexpr long kDefaultIdleWaitUs = 900;
std::chrono::microseconds idleWait() {
    static const std::chrono::microseconds wait = [] {
        const char* env = std::getenv("CONTROLCAN_IDLE_WAIT_US");
        long us = env && *env ? std::strtol(env, nullptr, 10) : kDefaultIdleWaitUs;
        if (us < 0 || us > 100000) us = kDefaultIdleWaitUs;
        return std::chrono::microseconds(us);
    }();
    return wait;
}
// While the device is missing a poll takes this long, as a failing USB call
// would, so that back-to-back reconnect attempts leave the core to others.
constexpr auto kLostWait = std::chrono::milliseconds(5);
// Frames the adapter buffers for a reader that does not read; more are
// dropped, as a real adapter's receive buffer overflows.
constexpr size_t kReceiveBufferLimit = 1 << 16;
// Frames the adapter holds for the timed bus's wire; VCI_Transmit refuses more.
constexpr size_t kTransmitQueueLimit = 512;
std::atomic<uint64_t> receiveOverruns{0};

struct Device {
    Device() : wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    PiMutex mutex;
    std::condition_variable_any changed;  // a frame arrived or the device state changed
    bool open = false;
    bool started = false;
    bool lost = false;
    InitRecord init;
    std::deque<BusFrame> rx;
    std::array<std::atomic<unsigned>, static_cast<size_t>(Call::Count)> counts{};
    std::array<std::atomic<bool>, static_cast<size_t>(Call::Count)> failPending{};
    std::shared_ptr<detail::Member> member;  // the adapter's place on the bus
    // Timed bus: when the frame now on the wire, which the adapter takes,
    // ends (set as it begins).
    Clock::time_point arriving{};
    // A reader waiting on the udp bridge's socket (the thread, while it
    // waits there) and what ends that wait for anything else that ends a
    // reader's wait: a frame from a participant of this process, a close,
    // an unplug.
    const int wakeFd;
    std::atomic<std::thread::id> socketReader{};
};

Device& device() {
    static Device* d = new Device();  // kept: receive threads may still poll at exit
    return *d;
}

// Counts the call and tells whether it was told to fail.
bool enter(Call call) {
    Device& d = device();
    auto i = static_cast<size_t>(call);
    d.counts[i].fetch_add(1);
    return d.failPending[i].exchange(false);
}

// The functions that create the participants living in this process.
struct EmbeddedStarts {
    PiMutex mutex;
    std::vector<std::function<void()>> functions;
};

EmbeddedStarts& embeddedStarts() {
    static EmbeddedStarts* s = new EmbeddedStarts();  // registered while static objects are built
    return *s;
}

void startEmbedded() {
    std::vector<std::function<void()>> functions;
    {
        EmbeddedStarts& s = embeddedStarts();
        std::lock_guard<PiMutex> lk(s.mutex);
        functions = s.functions;
    }
    for (const auto& start : functions) start();
}

bool ourDevice(uint32_t type, uint32_t index) { return (type == 3 || type == 4) && index == 0; }
bool ourChannel(uint32_t type, uint32_t index, uint32_t channel) { return ourDevice(type, index) && channel == 0; }

// Wakes the readers waiting for a frame or a change of the device's state:
// those waiting on the condition and the one waiting on the udp socket,
// unless that is the calling thread (it posted the frame itself and looks
// for it next). The change was made under the device's lock.
void wakeReaders(Device& d) {
    d.changed.notify_all();
    const std::thread::id reader = d.socketReader.load();
    if (reader != std::thread::id() && reader != std::this_thread::get_id()) {
        const uint64_t one = 1;
        ssize_t written = write(d.wakeFd, &one, sizeof one);
        (void)written;  // a full counter still wakes it
    }
}

void onBusFrame(const BusFrame& f) {
    Device& d = device();
    {
        std::lock_guard<PiMutex> lk(d.mutex);
        if (!d.open || !d.started || d.lost) return;
        if (d.rx.size() >= kReceiveBufferLimit) {
            receiveOverruns.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        d.rx.push_back(f);
    }
}

void wakeReceiver() { wakeReaders(device()); }

void frameArriving(Clock::time_point at) {
    Device& d = device();
    {
        std::lock_guard<PiMutex> lk(d.mutex);
        d.arriving = at;
    }
    wakeReaders(d);
}

// A reader of normal priority waits for a frame on the timed bus's wire
// awake: woken as the frame begins, it sleeps to shortly before its end and
// yields through the rest, so the frame is read as its last bit arrives and
// not a thread wake-up later. A real-time reader does not yield-wait (it
// would keep normally scheduled threads off its core); it waits as usual.
constexpr auto kArrivalEarly = std::chrono::microseconds(60);  // the kernel's timer slack and wake-up
constexpr auto kArrivalSlack = std::chrono::microseconds(20);
bool readerMayYieldWait() {
    const int policy = sched_getscheduler(0);
    return policy == SCHED_OTHER || policy == SCHED_BATCH;
}

void awaitArrival(Device& d, std::unique_lock<PiMutex>& lk, Clock::time_point at) {
    lk.unlock();
    if (Clock::now() < at - kArrivalEarly) std::this_thread::sleep_until(at - kArrivalEarly);
    while (Clock::now() < at + kArrivalSlack) {
        {
            std::lock_guard<PiMutex> look(d.mutex);
            if (!d.rx.empty()) break;
        }
        sched_yield();
    }
    lk.lock();
}

bool onSocketCan() {
    static const bool socketcan = detail::Bus::instance().backend() == "socketcan";
    return socketcan;
}

// The interface under the socketcan backend went down, vanished or went
// bus-off: the adapter reports the device lost until it opens again.
bool interfaceLost() { return onSocketCan() && detail::socketcan::lost(); }

bool readerDone(const Device& d) { return !d.rx.empty() || !d.open || d.lost || interfaceLost(); }

// The udp bridge's socket gate wakes the readers waiting without the socket
// when it becomes free to take.
void wakeSocketWaiters() {
    Device& d = device();
    { std::lock_guard<PiMutex> lk(d.mutex); }
    d.changed.notify_all();
}

// The socket a normally scheduled reader waiting for frames reads itself:
// the udp bridge's, on the zero-delay bus.
detail::UdpReader* socketToRead(const Device& d) {
    if (d.wakeFd < 0) return nullptr;
    detail::UdpReader* udp = detail::udpReader();
    return udp && !detail::Bus::instance().timed() ? udp : nullptr;
}

// The wait of a normally scheduled reader on the udp bus: it holds and
// reads the bridge's socket itself whenever the gate lets it (the bridge's
// receive thread stands aside and no other reader holds it; the frames it
// reads go onto the bus, and those for the adapter come back into its
// buffer at once), and otherwise waits as usual until the gate offers the
// socket. `held` is the socket once taken; the caller releases it after
// letting go of the device's lock.
void waitReadingSocket(Device& d, std::unique_lock<PiMutex>& lk, detail::UdpReader& udp, Clock::time_point end,
                       detail::UdpReader*& held) {
    using Read = detail::UdpReader::Read;
    bool failed = false;  // the socket failed this reader: it waits as usual
    while (!readerDone(d) && Clock::now() < end) {
        if (!held && !failed && udp.take()) held = &udp;
        if (held) {
            d.socketReader.store(std::this_thread::get_id());
            lk.unlock();
            const Read read = udp.readUntil(end, d.wakeFd);
            d.socketReader.store(std::thread::id());
            if (read == Read::Woken) {
                uint64_t count = 0;
                ssize_t got = ::read(d.wakeFd, &count, sizeof count);
                (void)got;  // emptied: the next wait on it blocks
            } else if (read == Read::Failed) {
                held = nullptr;
                failed = true;
                udp.release();
            }
            lk.lock();
            continue;
        }
        if (failed) {
            d.changed.wait_until(lk, end, [&d] { return readerDone(d); });
            continue;
        }
        udp.waiting(true);
        d.changed.wait_until(lk, end, [&] { return readerDone(d) || udp.takeable(); });
        udp.waiting(false);
    }
}

// Whether the bus backend lets the adapter open: an unknown backend or a
// udp bus with a bad setting never does (it was logged when the bus came
// up), socketcan needs its interface.
bool backendOpens() {
    const std::string& backend = detail::Bus::instance().backend();
    if (backend == "virtual") return true;
    if (backend == "udp") return detail::Bus::instance().problem().empty();
    return backend == "socketcan" && detail::socketcan::open();
}

// Joins the adapter to the bus, once, when the adapter is first opened, and
// starts the embedded participants (the simulated drives): on the virtual
// bus by default, on a bus that other processes or real nodes share only
// when CONTROLCAN_SIM_NODES names drives.
void joinBus() {
    static std::once_flag once;
    std::call_once(once, [] {
        detail::Bus& bus = detail::Bus::instance();
        // Taking a frame only buffers it: called as the frame goes on the bus.
        auto member = std::make_shared<detail::Member>(onBusFrame, wakeReceiver);
        member->arrivingFn = frameArriving;
        member->refuseWhenFull = true;
        member->txLimit = kTransmitQueueLimit;
        bus.attach(member);
        device().member = member;
        if (bus.backend() == "socketcan") {
            detail::socketcan::setLostListener([] {
                Device& d = device();
                { std::lock_guard<PiMutex> lk(d.mutex); }
                wakeReaders(d);
            });
        }
        if (detail::UdpReader* udp = detail::udpReader()) udp->setWaiterWake(wakeSocketWaiters);
        if (bus.backend() == "virtual" || std::getenv("CONTROLCAN_SIM_NODES")) startEmbedded();
    });
}

uint32_t microsSince(const Clock::time_point& t0) {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
}

}  // namespace

void addEmbeddedStart(std::function<void()> start) {
    if (!start) return;
    EmbeddedStarts& s = embeddedStarts();
    std::lock_guard<PiMutex> lk(s.mutex);
    s.functions.push_back(std::move(start));
}

InitRecord lastInitRecord() {
    Device& d = device();
    std::lock_guard<PiMutex> lk(d.mutex);
    return d.init;
}

void failNext(Call call) {
    if (call < Call::Count) device().failPending[static_cast<size_t>(call)] = true;
}

unsigned callCount(Call call) { return call < Call::Count ? device().counts[static_cast<size_t>(call)].load() : 0; }

void setDeviceLost(bool lost) {
    Device& d = device();
    {
        std::lock_guard<PiMutex> lk(d.mutex);
        d.lost = lost;
        if (lost) {
            // Unplugged: the adapter forgets its channel set-up and buffers.
            d.open = false;
            d.started = false;
            d.rx.clear();
        }
    }
    wakeReaders(d);
}

bool deviceOpen() {
    Device& d = device();
    std::lock_guard<PiMutex> lk(d.mutex);
    return d.open;
}

bool channelStarted() {
    Device& d = device();
    std::lock_guard<PiMutex> lk(d.mutex);
    return d.started;
}

void resetControl() {
    Device& d = device();
    for (auto& c : d.counts) c = 0;
    for (auto& f : d.failPending) f = false;
    {
        std::lock_guard<PiMutex> lk(d.mutex);
        d.lost = false;
    }
    wakeReaders(d);
}

BusStatistics busStatistics() {
    BusStatistics s = detail::Bus::instance().statistics();
    s.adapterReceiveOverruns = receiveOverruns.load();
    return s;
}

std::string backendName() { return detail::Bus::instance().backend(); }
std::string backendProblem() { return detail::Bus::instance().problem(); }
bool backendLost() { return interfaceLost(); }
bool reconnectBackend() { return !interfaceLost() || detail::socketcan::open(); }

}  // namespace standin

using namespace standin;

extern "C" {

uint32_t VCI_OpenDevice(uint32_t devType, uint32_t devIndex, uint32_t) {
    if (enter(Call::Open) || !ourDevice(devType, devIndex)) return 0;
    joinBus();
    if (!backendOpens()) return 0;
    Device& d = device();
    std::lock_guard<PiMutex> lk(d.mutex);
    if (d.lost) return 0;
    d.open = true;
    return 1;
}

uint32_t VCI_CloseDevice(uint32_t devType, uint32_t devIndex) {
    if (enter(Call::Close) || !ourDevice(devType, devIndex)) return 0;
    Device& d = device();
    {
        std::lock_guard<PiMutex> lk(d.mutex);
        d.open = false;
        d.started = false;
        d.rx.clear();
    }
    wakeReaders(d);
    if (onSocketCan()) detail::socketcan::close();
    return 1;
}

uint32_t VCI_InitCAN(uint32_t devType, uint32_t devIndex, uint32_t canIndex, VciInitConfig* config) {
    if (enter(Call::Init) || !ourChannel(devType, devIndex, canIndex) || !config) return 0;
    if (deviceOpen() && onSocketCan() && !detail::socketcan::configure(config->timing0, config->timing1)) return 0;
    Device& d = device();
    {
        std::lock_guard<PiMutex> lk(d.mutex);
        if (!d.open || d.lost) return 0;
        d.init.valid = true;
        d.init.accCode = config->accCode;
        d.init.accMask = config->accMask;
        d.init.filter = config->filter;
        d.init.timing0 = config->timing0;
        d.init.timing1 = config->timing1;
        d.init.mode = config->mode;
    }
    // Not under the device's lock: the bus calls the adapter under its own.
    detail::Bus::instance().setAdapterTiming(config->timing0, config->timing1);
    return 1;
}

uint32_t VCI_ReadBoardInfo(uint32_t devType, uint32_t devIndex, VciBoardInfo* info) {
    if (enter(Call::ReadBoardInfo) || !ourDevice(devType, devIndex) || !info) return 0;
    Device& d = device();
    std::lock_guard<PiMutex> lk(d.mutex);
    if (!d.open || d.lost) return 0;
    std::memset(info, 0, sizeof *info);
    info->hardwareVersion = 0x0100;
    info->interfaceVersion = 0x0240;
    info->irqNumber = 0;
    info->canChannels = 2;
    std::strncpy(info->serialNumber, "KX00000001", sizeof info->serialNumber - 1);
    std::strncpy(info->hardwareType, "Korbex stand-in", sizeof info->hardwareType - 1);
    return 1;
}

uint32_t VCI_ClearBuffer(uint32_t devType, uint32_t devIndex, uint32_t canIndex) {
    if (enter(Call::ClearBuffer) || !ourChannel(devType, devIndex, canIndex)) return 0;
    Device& d = device();
    std::lock_guard<PiMutex> lk(d.mutex);
    if (!d.open || d.lost) return 0;
    d.rx.clear();
    return 1;
}

uint32_t VCI_StartCAN(uint32_t devType, uint32_t devIndex, uint32_t canIndex) {
    if (enter(Call::Start) || !ourChannel(devType, devIndex, canIndex)) return 0;
    Device& d = device();
    std::lock_guard<PiMutex> lk(d.mutex);
    if (!d.open || d.lost || !d.init.valid) return 0;
    d.started = true;
    return 1;
}

uint32_t VCI_Transmit(uint32_t devType, uint32_t devIndex, uint32_t canIndex, const VciCanFrame* frames,
                      uint32_t count) {
    if (enter(Call::Transmit) || !ourChannel(devType, devIndex, canIndex) || !frames) return 0;
    Device& d = device();
    std::shared_ptr<detail::Member> member;
    {
        std::lock_guard<PiMutex> lk(d.mutex);
        if (!d.open || !d.started || d.lost || interfaceLost()) return 0;
        member = d.member;
    }
    if (!member) return 0;
    for (uint32_t i = 0; i < count; ++i) {
        const VciCanFrame& v = frames[i];
        BusFrame f;
        f.ext = v.externFlag ? 1 : 0;
        f.id = v.id & (f.ext ? 0x1FFFFFFFu : 0x7FFu);
        f.rtr = v.remoteFlag ? 1 : 0;
        f.len = v.dataLen > 8 ? 8 : v.dataLen;
        if (!f.rtr) std::memcpy(f.data, v.data, f.len);
        if (!detail::Bus::instance().post(f, *member)) return i;  // transmit queue full
    }
    return count;
}

uint32_t VCI_Receive(uint32_t devType, uint32_t devIndex, uint32_t canIndex, VciCanFrame* frames, uint32_t count,
                     int32_t waitMs) {
    if (enter(Call::Receive) || !ourChannel(devType, devIndex, canIndex)) return static_cast<uint32_t>(-1);
    Device& d = device();
    // The udp socket this reader took, released once the device's lock is let go.
    struct SocketHold {
        detail::UdpReader* socket = nullptr;
        ~SocketHold() {
            if (socket) socket->release();
        }
    } hold;
    // Looked up before the device's lock: the bus takes that lock under its own.
    detail::UdpReader* const udp = waitMs > 0 ? socketToRead(d) : nullptr;
    std::unique_lock<PiMutex> lk(d.mutex);
    if (d.lost || !d.open || interfaceLost()) {
        d.changed.wait_for(lk, kLostWait, [&d] { return !d.lost && d.open && !interfaceLost(); });
        return static_cast<uint32_t>(-1);
    }
    if (!frames || count == 0) return 0;
    Clock::duration wait = waitMs > 0 ? Clock::duration(std::chrono::milliseconds(waitMs))
                                      : Clock::duration(idleWait());
    const auto end = Clock::now() + wait;
    const bool normalReader = waitMs > 0 && readerMayYieldWait();
    if (udp && normalReader && !readerDone(d)) {
        waitReadingSocket(d, lk, *udp, end, hold.socket);
    } else {
        for (;;) {
            const Clock::time_point seen = d.arriving;
            d.changed.wait_until(lk, end, [&] { return readerDone(d) || (normalReader && d.arriving != seen); });
            if (readerDone(d) || !normalReader || Clock::now() >= end) break;
            awaitArrival(d, lk, std::min(d.arriving, end));
        }
    }
    if (d.rx.empty() && interfaceLost()) return static_cast<uint32_t>(-1);
    static const Clock::time_point t0 = Clock::now();
    uint32_t n = 0;
    while (n < count && !d.rx.empty()) {
        const BusFrame& f = d.rx.front();
        VciCanFrame& v = frames[n++];
        std::memset(&v, 0, sizeof v);
        v.id = f.id;
        v.timeStamp = microsSince(t0) / 100;  // 0.1 ms units
        v.timeFlag = 1;
        v.remoteFlag = f.rtr;
        v.externFlag = f.ext;
        v.dataLen = f.len;  // passed through as sent, even a length code above 8
        std::memcpy(v.data, f.data, 8);
        d.rx.pop_front();
    }
    return n;
}

}  // extern "C"
