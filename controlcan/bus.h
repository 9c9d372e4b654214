#pragma once
// The stand-in's in-process bus. Every participant (the adapter, simulated
// drives, test recorders, the udp bridge) is a member. Posted frames are
// handed to every member but their sender in posting order by one thread at
// a time: the poster delivers itself when nobody else is delivering (saving
// a thread wake-up per frame), else it queues and the current deliverer
// takes the frame on. So a member is never called concurrently, and a frame
// it posts from its callback is delivered after the current one.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "controlcan/standin.h"

namespace standin {

namespace detail {

// A bus member; shared with the delivery thread so that a delivery in
// progress never touches freed memory.
struct Member {
    explicit Member(ReceiveFn f) : fn(std::move(f)) {}
    ReceiveFn fn;
    uint64_t id = 0;
    std::recursive_mutex callMutex;  // held while fn runs; recursive so fn may detach its own member
    bool alive = true;               // guarded by callMutex
};

class Bus {
public:
    // Created on first use and kept for the whole process: threads of the
    // library may still use it while static objects are destroyed.
    static Bus& instance();

    uint64_t attach(const std::shared_ptr<Member>& member);
    void detach(const std::shared_ptr<Member>& member);
    void post(const BusFrame& frame, uint64_t senderId);

    const std::string& backend() const { return backend_; }
    std::string problem() const;
    void setProblem(const std::string& text);

private:
    Bus();
    void drain();

    struct Item {
        BusFrame frame;
        uint64_t sender;
    };
    static constexpr size_t kQueueLimit = 65536;  // posters wait (boundedly) above this, deliverers never

    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable space_;
    std::deque<Item> queue_;
    std::vector<std::shared_ptr<Member>> members_;
    uint64_t membersVersion_ = 0;
    uint64_t nextId_ = 1;
    std::string backend_;
    std::string problem_;
    std::atomic<bool> delivering_{false};
    std::vector<std::shared_ptr<Member>> snapshot_;  // members as the deliverer sees them; owned by it
    uint64_t snapshotVersion_ = ~uint64_t(0);
};

// Starts the udp bridge on the bus (controlcan/udp_bridge.cpp).
void startUdpBridge(Bus& bus);

}  // namespace detail

struct Participant::Impl {
    std::shared_ptr<detail::Member> member;
};

}  // namespace standin
