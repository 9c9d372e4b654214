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
// every other participant and the adapter, in order, none lost; a
// participant never receives its own frames. The receive function is called
// on a bus thread, never concurrently for one participant, and may call
// send(). After the destructor returns it is not called again.
class Participant {
public:
    explicit Participant(ReceiveFn onReceive);
    ~Participant();
    Participant(const Participant&) = delete;
    Participant& operator=(const Participant&) = delete;
    void send(const BusFrame& frame);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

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
// Empty while the backend works; else why it does not (e.g. the udp socket
// could not join its multicast group). The bus then stays in-process only.
std::string backendProblem();

}  // namespace standin
