#pragma once
// The stand-in's in-process bus. Every participant (the adapter, simulated
// drives, test recorders, the udp bridge) is a member; one delivery thread
// hands each posted frame to every member but its sender, in posting order,
// so a member is never called concurrently and may post from its callback.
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
    void run();

    struct Item {
        BusFrame frame;
        uint64_t sender;
    };
    static constexpr size_t kQueueLimit = 65536;  // posters wait above this, the delivery thread never

    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable space_;
    std::deque<Item> queue_;
    std::vector<std::shared_ptr<Member>> members_;
    uint64_t membersVersion_ = 0;
    uint64_t nextId_ = 1;
    std::string backend_;
    std::string problem_;
    std::thread::id deliveryThread_;
};

// Starts the udp bridge on the bus (controlcan/udp_bridge.cpp).
void startUdpBridge(Bus& bus);

}  // namespace detail

struct Participant::Impl {
    std::shared_ptr<detail::Member> member;
};

}  // namespace standin
