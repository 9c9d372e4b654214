#pragma once
// Which thread runs a host callback right now.

// Marks the calling thread as running a host callback while it lives: a
// start or stop of the library asked for from there never waits for another
// thread's start or stop (that one may be waiting for this thread).
struct HostCallbackScope {
    HostCallbackScope();
    ~HostCallbackScope();
    HostCallbackScope(const HostCallbackScope&) = delete;
    HostCallbackScope& operator=(const HostCallbackScope&) = delete;
};

// True while the calling thread runs a host callback.
bool runningHostCallback();
