// The library started for one command of the korbex tool, and a tap on the
// frames it sends and receives.
#pragma once
#include <QJsonObject>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>
#include "tools/korbex/frames.h"

namespace korbex_tool {

// How the master starts.
enum class StartKind {
    Join,     // joins the running bus: no boot-up, no NMT command
    Announce  // the library's full start: boot-up and NMT Reset Node to all nodes
};

// The library started on open, freeDLL when it goes. The adapter layer
// prints its own messages on standard output while it opens and closes, and
// the library logs its diagnostics; unless verbose, both are kept off the
// terminal, so that the tool's output (and --json) stays clean. Verbose, the
// log lines go to standard error with their category in front.
class Session {
public:
    explicit Session(bool verbose, int masterNodeId = 0);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    bool open(int bitrateKbit, StartKind kind);
    void close();
    int masterNodeId() const { return nodeId_; }

private:
    bool verbose_;
    int nodeId_;
    bool open_ = false;
};

struct TappedFrame {
    Frame frame;
    bool sent = false;  // sent by this master, else received
    std::chrono::steady_clock::time_point when;
    double wallSeconds = 0;  // seconds since the epoch, for candump logs
};

// Collects every frame the library sends (through its host send callback)
// and receives (through the raw receive callback, 29-bit frames too)
// until it goes. One tap at a time.
class FrameTap {
public:
    FrameTap();
    ~FrameTap();
    FrameTap(const FrameTap&) = delete;
    FrameTap& operator=(const FrameTap&) = delete;
    // Waits up to `wait` for frames and returns those collected so far.
    std::vector<TappedFrame> take(std::chrono::milliseconds wait);
    void push(const TappedFrame& f);
    // When the tap was put in place: the time origin of watch.
    std::chrono::steady_clock::time_point started() const { return started_; }

private:
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<TappedFrame> q_;
    size_t dropped_ = 0;
};

// A failed operation: the reason on standard error and, with --json, a JSON
// object on standard output saying what was being done and why it failed
// (detail's fields beside "ok": false, "doing" and "error"). Returns 1, the
// exit code.
int reportFailure(bool json, const QString& doing, const QString& message, QJsonObject detail = {});

// Runs fn with standard output sent to /dev/null (for the adapter's own
// messages), unless verbose.
template <typename Fn>
auto quietStdout(bool verbose, Fn fn) -> decltype(fn());
int redirectStdoutToNull();
void restoreStdout(int saved);

template <typename Fn>
auto quietStdout(bool verbose, Fn fn) -> decltype(fn()) {
    const int saved = verbose ? -1 : redirectStdoutToNull();
    struct Restore {
        int fd;
        ~Restore() { restoreStdout(fd); }
    } restore{saved};
    return fn();
}

}  // namespace korbex_tool
