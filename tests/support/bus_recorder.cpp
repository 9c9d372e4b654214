#include "support/bus_recorder.h"
#include <cstdio>
#include <cstring>
#include <cstdlib>

namespace testbus {

std::string toCandump(const standin::BusFrame& f) {
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, f.ext ? "%08X#" : "%03X#", static_cast<unsigned>(f.id));
    std::string s(buf, static_cast<size_t>(n));
    if (f.rtr) return s + "R";
    for (int i = 0; i < f.len && i < 8; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", f.data[i]);
        s += buf;
    }
    return s;
}

standin::BusFrame fromCandump(const std::string& text) {
    standin::BusFrame f;
    auto hash = text.find('#');
    std::string id = text.substr(0, hash);
    f.id = static_cast<uint32_t>(std::strtoul(id.c_str(), nullptr, 16));
    f.ext = id.size() > 3;
    std::string data = hash == std::string::npos ? "" : text.substr(hash + 1);
    if (!data.empty() && (data[0] == 'R' || data[0] == 'r')) {
        f.rtr = 1;
        return f;
    }
    for (size_t i = 0; i + 1 < data.size() && f.len < 8; i += 2)
        f.data[f.len++] = static_cast<uint8_t>(std::strtoul(data.substr(i, 2).c_str(), nullptr, 16));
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
        responder = responder_;
    }
    cv_.notify_all();
    if (responder) responder(f);
}

std::vector<standin::BusFrame> BusRecorder::frames() const {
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
    size_t seen = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (; seen < frames_.size(); ++seen)
            if (pred(frames_[seen])) return true;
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
