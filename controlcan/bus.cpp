#include "controlcan/bus.h"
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
    if (name != "virtual" && name != "udp") {
        std::fprintf(stderr, "ControlCAN: unknown CONTROLCAN_BUS '%s', using the virtual bus\n", name.c_str());
        name = "virtual";
    }
    backend_ = name;
    std::thread t([this] { run(); });
    deliveryThread_ = t.get_id();
    t.detach();  // lives as long as the process
    if (backend_ == "udp") startUdpBridge(*this);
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
    std::unique_lock<std::mutex> lk(mutex_);
    if (std::this_thread::get_id() != deliveryThread_)
        space_.wait(lk, [this] { return queue_.size() < kQueueLimit; });
    queue_.push_back(Item{frame, senderId});
    lk.unlock();
    work_.notify_one();
}

std::string Bus::problem() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return problem_;
}

void Bus::setProblem(const std::string& text) {
    std::lock_guard<std::mutex> lk(mutex_);
    problem_ = text;
}

void Bus::run() {
    std::vector<std::shared_ptr<Member>> members;
    uint64_t seenVersion = ~uint64_t(0);
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> lk(mutex_);
            work_.wait(lk, [this] { return !queue_.empty(); });
            item = queue_.front();
            queue_.pop_front();
            if (seenVersion != membersVersion_) {
                members = members_;
                seenVersion = membersVersion_;
            }
        }
        space_.notify_all();
        for (const auto& m : members) {
            if (m->id == item.sender) continue;
            std::lock_guard<std::recursive_mutex> call(m->callMutex);
            if (!m->alive) continue;
            try {
                m->fn(item.frame);
            } catch (...) {
                // A participant's failure must not stop the bus for the others.
            }
        }
    }
}

}  // namespace detail

Participant::Participant(ReceiveFn onReceive) : impl_(std::make_unique<Impl>()) {
    impl_->member = std::make_shared<detail::Member>(std::move(onReceive));
    detail::Bus::instance().attach(impl_->member);
}

Participant::~Participant() { detail::Bus::instance().detach(impl_->member); }

void Participant::send(const BusFrame& frame) { detail::Bus::instance().post(frame, impl_->member->id); }

}  // namespace standin
