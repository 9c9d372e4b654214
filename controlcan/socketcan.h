#pragma once
// The socketcan backend: the in-process bus mirrored onto a Linux SocketCAN
// interface (CONTROLCAN_SOCKETCAN_IF, default can0) through a raw CAN socket.
// Frames of the in-process participants go out on the interface, the
// interface's frames (from other processes and other nodes) reach them; the
// socket never hands back its own frames.
#include <cstdint>
#include <functional>
#include <string>
#include "controlcan/standin.h"

namespace standin {
namespace detail {
namespace socketcan {

// The bus the backend mirrors, as the backend sees it (the bus implements
// it and keeps it for the whole process).
class BusSink {
public:
    // Why the adapter cannot open ("" once it can).
    virtual void setProblem(const std::string& text) = 0;
    // Makes the backend a member of the bus: transmit is called, on one of
    // the bus's delivery threads, with each frame the other members send.
    virtual void join(ReceiveFn transmit) = 0;
    // Puts a frame heard on the interface onto the bus, as the backend's
    // own (never handed back to transmit). Only after join().
    virtual void deliver(const BusFrame& frame) = 0;

protected:
    ~BusSink() = default;
};

// The bit rate (bit/s) that the adapter's bit-timing bytes (SJA1000 BTR0 and
// BTR1, 16 MHz oscillator) stand for; 0 when they make no sense.
uint32_t bitRateOf(uint8_t timing0, uint8_t timing1);

// What is known of an interface when the adapter's channel is initialised.
struct LinkState {
    bool up = false;
    bool controller = false;  // a CAN controller with a bit rate (vcan has none)
    bool busOff = false;
    uint32_t bitRate = 0;     // current bit rate of a controller, 0 when unset
};

enum class LinkAction { Use, Configure, Restart, Refuse };

struct LinkPlan {
    LinkAction action = LinkAction::Refuse;
    std::string message;  // for Refuse: what is wrong and what to run
};

// Decides how to run interface `name` at `wanted` bit/s.
LinkPlan planLink(const std::string& name, const LinkState& state, uint32_t wanted);

// The command line that sets up a controller for `wanted` bit/s.
std::string setupCommand(const std::string& name, uint32_t wanted);

// Starts the backend on the bus (the bus calls it when it comes up). A
// missing interface is recorded as the bus's problem.
void start(BusSink& bus);

// The adapter's side. open(): (re)opens the raw socket; false, with the
// reason logged once, while the interface is missing, or still down or
// bus-off after a loss. configure(): runs the interface at the bit rate of
// the timing bytes, bringing a down controller up where the process may.
// lost(): the interface went down, vanished or went bus-off since the last
// successful open.
// close(): the adapter is closed; its socket goes, so a closed adapter
// neither sends nor hears the interface.
bool open();
bool configure(uint8_t timing0, uint8_t timing1);
void close();
bool lost();

// Called (on the backend's thread) when the interface is lost, so that a
// waiting receive call returns at once.
void setLostListener(std::function<void()> listener);

}  // namespace socketcan
}  // namespace detail
}  // namespace standin
