// The raw receive callback: every frame an adapter read brings, before the
// driver drops 29-bit frames and the port layer dispatches the rest.
#include "driver/raw_frames.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include "frame/host_callback.h"
#include "korbex/ext_raw.h"

namespace {

// Calls hold the gate shared, a new setting takes it exclusively: once
// korbex_setRawReceiveCallback returns, no call of the old callback runs.
// Never destroyed: library threads may read the adapter while statics go
// away at exit.
struct RawRegistration {
    std::shared_mutex gate;
    // Atomic for a setting made from inside the callback, which does not
    // take the gate while another reading thread may hold it shared.
    std::atomic<KorbexRawFrameCallback> callback{nullptr};
    std::atomic<void*> user{nullptr};
    std::atomic<bool> set{false};  // spares the gate on every read while none is set
};
RawRegistration& registration = *new RawRegistration();

// The thread is inside the raw callback (it holds the gate shared).
thread_local int inRawCallback = 0;

}  // namespace

void reportRawFrames(const VciCanFrame* records, uint32_t count) {
    if (!records || count == 0 || !registration.set.load(std::memory_order_acquire)) return;
    std::shared_lock<std::shared_mutex> lk(registration.gate, std::defer_lock);
    if (inRawCallback == 0) lk.lock();
    HostCallbackScope scope;  // initDLL and freeDLL from the callback are queued where waiting could deadlock
    ++inRawCallback;
    for (uint32_t i = 0; i < count; ++i) {
        // Loaded per frame: a callback that replaces itself hands the rest
        // of the batch to the new one.
        const KorbexRawFrameCallback callback = registration.callback.load();
        void* const user = registration.user.load();
        if (!callback) break;
        const VciCanFrame& r = records[i];
        KorbexRawFrame frame{};
        frame.extended = r.externFlag ? 1 : 0;
        frame.id = r.id & (frame.extended ? 0x1FFFFFFFu : 0x7FFu);
        frame.rtr = r.remoteFlag ? 1 : 0;
        frame.error = 0;  // the adapter's records carry no error frames
        frame.len = r.dataLen > 8 ? 8 : r.dataLen;
        std::memcpy(frame.data, r.data, frame.len);
        callback(&frame, user);
    }
    --inRawCallback;
}

extern "C" void korbex_setRawReceiveCallback(KorbexRawFrameCallback callback, void* user) {
    std::unique_lock<std::shared_mutex> lk(registration.gate, std::defer_lock);
    if (inRawCallback == 0) lk.lock();  // wait for calls of the old callback to end
    registration.user.store(user);
    registration.callback.store(callback);
    registration.set.store(callback != nullptr, std::memory_order_release);
}
