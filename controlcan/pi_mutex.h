#pragma once
// A mutex with priority inheritance where the platform has it: a normally
// scheduled thread holding it (a test's participant, a drive's model
// thread, a host thread sending) runs at the priority of a real-time thread
// waiting for it (the library's alarm thread sending SYNC) instead of
// waiting behind every other thread of a loaded machine. Lockable, for
// std::lock_guard, std::unique_lock and std::condition_variable_any.
#include <pthread.h>

namespace standin {

class PiMutex {
public:
    PiMutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        const bool inherit = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0;
        if (pthread_mutex_init(&mutex_, &attr) != 0 && inherit) {
            pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_NONE);
            pthread_mutex_init(&mutex_, &attr);
        }
        pthread_mutexattr_destroy(&attr);
    }
    ~PiMutex() { pthread_mutex_destroy(&mutex_); }
    PiMutex(const PiMutex&) = delete;
    PiMutex& operator=(const PiMutex&) = delete;
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

private:
    pthread_mutex_t mutex_;
};

}  // namespace standin
