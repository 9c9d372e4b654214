#include "controlcan/bus.h"
#include "controlcan/socketcan.h"
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace standin {
namespace detail {

Bus& Bus::instance() {
    static Bus* bus = new Bus();
    return *bus;
}

Bus::Bus() {
    const char* env = std::getenv("CONTROLCAN_BUS");
    std::string name = env && *env ? env : "virtual";
    backend_ = name;
    if (backend_ == "udp") {
        startUdpBridge(*this);
    } else if (backend_ == "socketcan") {
        socketcan::start(*this);
    } else if (backend_ != "virtual") {
        // No silent stand-in for a bus that was asked for: the adapter does not open.
        problem_ = "unknown CONTROLCAN_BUS '" + name + "' (virtual, udp or socketcan)";
        std::fprintf(stderr, "ControlCAN: %s: the adapter does not open\n", problem_.c_str());
    }
}

namespace {
thread_local bool deliveringHere = false;
}

uint64_t Bus::attach(const std::shared_ptr<Member>& member) {
    std::lock_guard<std::mutex> lk(mutex_);
    member->id = nextId_++;
    members_.push_back(member);
    ++membersVersion_;
    return member->id;
}

void Bus::detach(const std::shared_ptr<Member>& member) {
    {
        // Waits for a delivery in progress to this member.
        std::lock_guard<std::recursive_mutex> call(member->callMutex);
        member->alive = false;
    }
    std::lock_guard<std::mutex> lk(mutex_);
    members_.erase(std::remove_if(members_.begin(), members_.end(),
                                  [&member](const std::shared_ptr<Member>& m) { return m == member; }),
                   members_.end());
    ++membersVersion_;
}

void Bus::post(const BusFrame& frame, uint64_t senderId) {
    {
        std::unique_lock<std::mutex> lk(mutex_);
        // Back-pressure for a poster that outruns delivery; bounded, so that
        // a deliverer stuck in a member cannot hang every poster.
        if (!deliveringHere && queue_.size() >= kQueueLimit)
            space_.wait_for(lk, std::chrono::seconds(1), [this] { return queue_.size() < kQueueLimit; });
        queue_.push_back(Item{frame, senderId});
    }
    drain();
}

void Bus::drain() {
    for (;;) {
        bool expected = false;
        // Someone else (or this thread, further up the stack) is delivering
        // and will take the queued frame on.
        if (!delivering_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
        deliveringHere = true;
        for (;;) {
            Item item;
            {
                std::lock_guard<std::mutex> lk(mutex_);
                if (queue_.empty()) break;
                item = queue_.front();
                queue_.pop_front();
                if (snapshotVersion_ != membersVersion_) {
                    snapshot_ = members_;
                    snapshotVersion_ = membersVersion_;
                }
            }
            space_.notify_all();
            for (const auto& m : snapshot_) {
                if (m->id == item.sender) continue;
                std::lock_guard<std::recursive_mutex> call(m->callMutex);
                if (!m->alive) continue;
                try {
                    m->fn(item.frame);
                } catch (...) {
                    // A member's failure must not stop the bus for the others.
                }
            }
        }
        deliveringHere = false;
        delivering_.store(false, std::memory_order_release);
        // A frame queued between our last look and the release is ours to
        // deliver unless another poster has taken over.
        std::lock_guard<std::mutex> lk(mutex_);
        if (queue_.empty()) return;
    }
}

std::string Bus::problem() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return problem_;
}

void Bus::setProblem(const std::string& text) {
    std::lock_guard<std::mutex> lk(mutex_);
    problem_ = text;
}

}  // namespace detail

Participant::Participant(ReceiveFn onReceive) : impl_(std::make_unique<Impl>()) {
    impl_->member = std::make_shared<detail::Member>(std::move(onReceive));
    detail::Bus::instance().attach(impl_->member);
}

Participant::~Participant() { detail::Bus::instance().detach(impl_->member); }

void Participant::send(const BusFrame& frame) { detail::Bus::instance().post(frame, impl_->member->id); }

}  // namespace standin
