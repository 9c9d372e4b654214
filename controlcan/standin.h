#pragma once
// Control interface of the adapter stand-in `ControlCAN` (C++; not part of
// the vendor's API). Tests, the simulated drive and tools use it to join the
// bus the adapter is on and to steer the adapter's behaviour.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace standin {

// A frame as it travels on the stand-in's buses.
struct BusFrame {
    uint32_t id = 0;    // 11-bit (or 29-bit when ext) identifier
    uint8_t rtr = 0;
    uint8_t ext = 0;
    uint8_t len = 0;    // 0..8
    uint8_t data[8] = {};
};

using ReceiveFn = std::function<void(const BusFrame&)>;

// One participant of the bus the adapter uses (the virtual bus by default,
// the udp bus when CONTROLCAN_BUS=udp). Frames sent by one participant reach
// every other participant that accepts them and the adapter, in order; a
// participant never receives its own frames. Sending only queues the frame:
// the receive function is called on one of the bus's delivery threads (or
// on the sender's, see receiveOnSenderThread()), never concurrently for one
// participant, and may call send(). Each participant
// has a bounded receive queue (65536 frames): a participant that falls that
// far behind loses the frames that do not fit, counted in receiveOverruns().
// After the destructor returns the receive function is not called again.
class Participant {
public:
    explicit Participant(ReceiveFn onReceive);
    ~Participant();
    Participant(const Participant&) = delete;
    Participant& operator=(const Participant&) = delete;
    // On the timed bus the frame waits for the wire in this participant's
    // transmit queue (4096 frames); when it is full, send() waits for room,
    // at most a second, and then drops the frame (counted in busStatistics()).
    void send(const BusFrame& frame);

    // Which frames this participant takes: every frame (the default), or
    // only standard frames (data or remote) with one of these identifiers.
    // Takes effect for every frame sent after the call returns.
    void acceptAll();
    void acceptOnly(const std::vector<uint32_t>& standardIds);
    uint64_t receiveOverruns() const;
    // The receive function is short and never waits on another participant
    // (a simulated drive): while this participant has nothing queued, the
    // sender's thread calls it itself, for the first few frames, instead of
    // waking a delivery thread; frames it sends from there reach idle
    // participants of this kind the same way, one level deep. A real-time
    // sender does not (the function may wait for a lock the participant's
    // own normally scheduled threads hold), unless realTimeSendersToo: the
    // function's locks inherit priority (standin::PiMutex), so a real-time
    // sender that waits for one lifts the holder to its own priority.
    void receiveOnSenderThread(bool realTimeSendersToo = false);
    // Returns once every frame on the bus so far that this participant takes
    // has been handed to its receive function: what another participant saw
    // before (a reply to a request, say), this one has seen too. Returns at
    // once when called from the receive function itself, and after 10 s for
    // a receive function that does not return.
    void drain();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Participants that live in the adapter's process from its start (the
// simulated drives) register the function that creates them, before the
// adapter is first opened; a static object's constructor in the library
// that carries them does. The first VCI_OpenDevice calls each such function
// once, in order of registration, after the adapter has joined its bus: on
// the virtual bus always, on a bus shared with other processes (udp,
// socketcan) only when CONTROLCAN_SIM_NODES is set. Functions registered
// after that are not called.
void addEmbeddedStart(std::function<void()> start);

// The adapter's calls, for counting and fault injection.
enum class Call { Open, ClearBuffer, Init, ReadBoardInfo, Start, Transmit, Receive, Close, Count };

struct InitRecord {
    bool valid = false;  // false until the first VCI_InitCAN
    uint32_t accCode = 0;
    uint32_t accMask = 0;
    uint8_t filter = 0;
    uint8_t timing0 = 0;
    uint8_t timing1 = 0;
    uint8_t mode = 0;
};

InitRecord lastInitRecord();
void failNext(Call call);              // the next call of this kind reports failure
unsigned callCount(Call call);
void setDeviceLost(bool lost);         // VCI_Receive returns -1 while lost
bool deviceOpen();
bool channelStarted();
void resetControl();                   // counters, pending failures, lost flag

// Name of the bus backend in use: "virtual" or "udp" (CONTROLCAN_BUS).
std::string backendName();
// Empty while the backend works; else why it does not (a bad udp setting,
// the udp socket could not join its multicast group, the socketcan
// interface is missing). The adapter then does not open; participants of
// this process still share the in-process bus.
std::string backendProblem();
// For a program on a kernel bus without the adapter (the drive program):
// whether the socketcan backend has lost its interface (taken down, gone,
// bus-off) since it last had it, and an attempt to take it again, as the
// adapter's reopen does (true once the interface is back and the bus hears
// it again). On the other buses nothing is ever lost.
bool backendLost();
bool reconnectBackend();

// What the bus moved and what it dropped, since the process started.
struct BusStatistics {
    uint64_t frames = 0;                      // frames put on the bus
    uint64_t adapterReceiveOverruns = 0;      // frames lost: the adapter's receive buffer was full
    uint64_t participantReceiveOverruns = 0;  // frames lost: a participant's receive queue was full
    uint64_t adapterTransmitRefused = 0;      // VCI_Transmit frames refused: its transmit queue was full
    uint64_t participantTransmitDropped = 0;  // participants' frames dropped after waiting for room
};
BusStatistics busStatistics();

// Timed bus (CONTROLCAN_TIMED=1 at start, or this call; off by default):
// each frame takes its wire time at the bus's bit rate, one frame on the
// wire at a time, and among the frames waiting (each sender's oldest) the
// lowest identifier goes first, as CAN arbitration decides. The adapter's
// transmit queue holds 512 frames; VCI_Transmit refuses frames beyond that.
// Off: frames reach the other participants without delay.
void setTimedBus(bool on);
bool timedBus();
// The timed bus's bit rate: the one set here, or with 0 (the default) the
// one the adapter was configured for (bit timing of the last VCI_InitCAN,
// SJA1000 registers at 16 MHz), 1 Mbit/s before any.
void setBusBitRate(uint32_t bitsPerSecond);
uint32_t busBitRate();
// Bits the frame occupies on the wire: start of frame to end of frame with
// the stuff bits its content needs, plus the 3-bit interframe space.
unsigned frameBits(const BusFrame& frame);

}  // namespace standin
