/*
 * Collects the frames the bus delivers and lets a test thread read, clear or wait for them.
 * onFrame() stores a frame, wakes the waiters and then runs the responder. One mutex guards both
 * the frames and the responder. Reading and clearing first drain the participant, so frames still
 * under way are counted.
 */
#include "support/bus_recorder.h"
#include <stdexcept>
#include "sim/drive.h"

namespace testbus {

std::string toCandump(const standin::BusFrame& f) { return sim::toCandump(f); }

standin::BusFrame fromCandump(const std::string& text) {
    standin::BusFrame f;
    std::string why;
    if (!sim::fromCandump(text, f, &why)) throw std::invalid_argument("not a frame on the bus: \"" + text + "\": " + why);
    return f;
}

BusRecorder::BusRecorder() : participant_([this](const standin::BusFrame& f) { onFrame(f); }) {}
BusRecorder::~BusRecorder() = default;

void BusRecorder::send(const standin::BusFrame& f) { participant_.send(f); }

void BusRecorder::setResponder(std::function<void(const standin::BusFrame&)> fn) {
    std::lock_guard<std::mutex> lk(mutex_);
    responder_ = std::move(fn);
}

void BusRecorder::onFrame(const standin::BusFrame& f) {
    std::function<void(const standin::BusFrame&)> responder;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        frames_.push_back(f);
        // Copied so that it runs without the mutex; a responder that calls setResponder() would
        // otherwise deadlock.
        responder = responder_;
    }
    cv_.notify_all();
    if (responder) responder(f);
}

std::vector<standin::BusFrame> BusRecorder::frames() const {
    // Drain before locking: onFrame() needs the mutex to deliver what is being waited for.
    participant_.drain();
    std::lock_guard<std::mutex> lk(mutex_);
    return frames_;
}

std::vector<std::string> BusRecorder::trace() const {
    std::vector<std::string> out;
    for (const auto& f : frames()) out.push_back(toCandump(f));
    return out;
}

void BusRecorder::clear() {
    participant_.drain();
    std::lock_guard<std::mutex> lk(mutex_);
    frames_.clear();
}

bool BusRecorder::waitFor(const std::function<bool(const standin::BusFrame&)>& pred,
                          std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mutex_);
    // Index of the next frame to test, so a wake-up does not repeat earlier ones. pred runs with
    // the mutex held and must not call frames() or clear().
    size_t seen = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (; seen < frames_.size(); ++seen)
            if (pred(frames_[seen])) return true;
        // Frames may arrive just as the time runs out, hence one last look.
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
            for (; seen < frames_.size(); ++seen)
                if (pred(frames_[seen])) return true;
            return false;
        }
    }
}

bool BusRecorder::waitForId(uint32_t id, std::chrono::milliseconds timeout) {
    return waitFor([id](const standin::BusFrame& f) { return f.id == id; }, timeout);
}

}  // namespace testbus
