#pragma once
// A participant on the stand-in's bus that records every frame it sees, for
// whole-library tests: wait for a frame, inspect the trace, inject frames.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include "controlcan/standin.h"

namespace testbus {

// "601#4000100000000000", "12345678#01", "701#R" for a remote frame
// (candump/candump.h). fromCandump throws std::invalid_argument on text that
// is no frame of the bus.
std::string toCandump(const standin::BusFrame& f);
standin::BusFrame fromCandump(const std::string& text);

// A frame carrying the number n in its first four bytes, for order checks;
// numberOf reads it back from a bus frame or an adapter record.
inline standin::BusFrame numbered(uint32_t id, uint32_t n) {
    standin::BusFrame f;
    f.id = id;
    f.len = 4;
    std::memcpy(f.data, &n, 4);
    return f;
}
template <typename Frame>
uint32_t numberOf(const Frame& f) {
    uint32_t n;
    std::memcpy(&n, f.data, 4);
    return n;
}

class BusRecorder {
public:
    BusRecorder();
    ~BusRecorder();

    void send(const standin::BusFrame& f);
    void send(const std::string& candump) { send(fromCandump(candump)); }

    // Optional responder, run on the bus thread for every received frame;
    // may call send().
    void setResponder(std::function<void(const standin::BusFrame&)> fn);

    // What was recorded, and clear(), include every frame on the bus so far.
    std::vector<standin::BusFrame> frames() const;
    std::vector<std::string> trace() const;  // candump texts
    void clear();

    // Waits until a frame matching pred has been recorded (since the last
    // clear); returns false after the timeout.
    bool waitFor(const std::function<bool(const standin::BusFrame&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool waitForId(uint32_t id, std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    void onFrame(const standin::BusFrame& f);
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<standin::BusFrame> frames_;
    std::function<void(const standin::BusFrame&)> responder_;
    mutable standin::Participant participant_;
};

}  // namespace testbus
