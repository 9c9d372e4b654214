/*
 * Runs the library for one tool command with standard output muted while it starts and stops,
 * reports failures, and collects bus frames. The library's callbacks convert each frame and hand
 * it to the FrameTap found through activeTap; push queues it under a mutex and take empties the
 * queue for the reader. callbacksRunning lets the tap's destructor wait until no callback can
 * still be using it.
 */
#include "tools/korbex/session.h"
#include <QJsonDocument>
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <thread>
#include "korbex.h"
#include "korbex/ext_raw.h"
#include "korbex/ext_start.h"

namespace korbex_tool {

// Returns a duplicate of the old descriptor 1, which the caller must hand to restoreStdout, or -1
// with standard output left as it was.
int redirectStdoutToNull() {
    // Text still buffered from before would otherwise be flushed into /dev/null later.
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null < 0) {
        if (saved >= 0) ::close(saved);
        if (null >= 0) ::close(null);
        return -1;
    }
    dup2(null, 1);
    ::close(null);
    return saved;
}

void restoreStdout(int saved) {
    if (saved < 0) return;
    // Flushed while descriptor 1 still points to /dev/null, so buffered adapter messages do not
    // surface after the switch back.
    std::fflush(stdout);
    dup2(saved, 1);
    ::close(saved);
}

namespace {

void logToStderr(void*, const char* category, int32_t, const char* message) {
    std::fprintf(stderr, "%s: %s\n", category, message);
}
void dropLog(void*, const char*, int32_t, const char*) {}

}  // namespace

int reportFailure(bool json, const QString& doing, const QString& message, QJsonObject detail) {
    std::fprintf(stderr, "%s\n", qPrintable(message));
    if (json) {
        // These three keys overwrite fields of the same name in detail.
        detail["ok"] = false;
        detail["doing"] = doing;
        detail["error"] = message;
        std::printf("%s\n", QJsonDocument(detail).toJson(QJsonDocument::Compact).constData());
        std::fflush(stdout);
    }
    return 1;
}

Session::Session(bool verbose, int masterNodeId) : verbose_(verbose), nodeId_(masterNodeId) {
    korbex_setLogHandler(verbose ? logToStderr : dropLog, nullptr);
}

Session::~Session() { close(); }

bool Session::open(int bitrateKbit, StartKind kind) {
    const uint32_t flags = kind == StartKind::Join ? KORBEX_START_JOIN : 0;
    open_ = quietStdout(verbose_, [&] { return korbex_start(bitrateKbit, nodeId_, flags) == 1; });
    return open_;
}

void Session::close() {
    if (!open_) return;
    // Cleared first, so the destructor's call after an explicit close does not free the library
    // twice.
    open_ = false;
    quietStdout(verbose_, [] {
        freeDLL();
        return 0;
    });
}

namespace {

std::atomic<FrameTap*> activeTap{nullptr};
std::atomic<int> callbacksRunning{0};  // callbacks that may still use the tap

// The running count must rise before activeTap is read. The destructor clears the pointer and then
// waits for zero, so a callback either has been counted or finds null; with the two swapped, it
// could hold a pointer to a destroyed tap.
void tapFrame(const Frame& frame, bool sent) {
    struct Running {
        Running() { ++callbacksRunning; }
        ~Running() { --callbacksRunning; }
    } running;
    FrameTap* tap = activeTap.load();
    if (!tap) return;
    TappedFrame t;
    t.frame = frame;
    t.sent = sent;
    t.when = std::chrono::steady_clock::now();
    t.wallSeconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    tap->push(t);
}

void onSent(const CanFrame* f) {
    if (!f) return;
    Frame frame;
    frame.id = f->cobId;
    frame.rtr = f->rtr != 0;
    // The length is capped at 8 so that the copy below stays within the data bytes of a classic
    // CAN frame.
    frame.len = f->len > 8 ? 8 : f->len;
    for (int i = 0; i < frame.len; ++i) frame.data[i] = f->data[i];
    tapFrame(frame, true);
}

// Received frames come from the raw callback: it sees 29-bit frames too,
// which the specified receive callback never does.
void onReceived(const KorbexRawFrame* f, void*) {
    if (!f) return;
    Frame frame;
    frame.id = f->id;
    frame.ext = f->extended != 0;
    frame.error = f->error != 0;
    frame.rtr = f->rtr != 0;
    frame.len = f->len > 8 ? 8 : f->len;
    for (int i = 0; i < frame.len; ++i) frame.data[i] = f->data[i];
    tapFrame(frame, false);
}

constexpr size_t kTapLimit = 1 << 20;  // frames held while the reader is behind

}  // namespace

FrameTap::FrameTap() {
    // Set before the callbacks are registered, so the first frame already finds the tap.
    activeTap = this;
    setSendDataCallBack(onSent);
    korbex_setRawReceiveCallback(onReceived, nullptr);
}

FrameTap::~FrameTap() {
    setSendDataCallBack(nullptr);
    korbex_setRawReceiveCallback(nullptr, nullptr);
    activeTap = nullptr;
    // A callback that loaded the tap before it was withdrawn finishes first.
    while (callbacksRunning.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (dropped_) std::fprintf(stderr, "korbex: %zu frames not shown (output too slow)\n", dropped_);
}

void FrameTap::push(const TappedFrame& f) {
    {
        std::lock_guard<std::mutex> lk(m_);
        // When full, the new frame is dropped and counted while the queued ones stay, so what the
        // reader gets has its gap at the end.
        if (q_.size() >= kTapLimit) {
            ++dropped_;
            return;
        }
        q_.push_back(f);
    }
    // Notified after the lock is released, so the woken reader does not run straight into a held
    // mutex.
    cv_.notify_one();
}

std::vector<TappedFrame> FrameTap::take(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lk(m_);
    // The condition is checked under the lock, so frames already queued return at once; after a
    // timeout the result is empty.
    cv_.wait_for(lk, wait, [&] { return !q_.empty(); });
    std::vector<TappedFrame> out(q_.begin(), q_.end());
    q_.clear();
    return out;
}

}  // namespace korbex_tool
