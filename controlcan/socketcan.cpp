// The socketcan backend: a member of the in-process bus that writes its
// frames to a raw CAN socket on CONTROLCAN_SOCKETCAN_IF (default can0) and
// posts the socket's frames onto the bus. Error frames are received: bus-off
// and an interface that goes down or vanishes make the adapter report the
// device lost until the interface is back, so the driver's reconnect path
// runs. Every condition is logged once, not per frame.
#include <libsocketcan.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include "controlcan/socketcan.h"

namespace standin {
namespace detail {
namespace socketcan {
namespace {

using Clock = std::chrono::steady_clock;

// A frame longer than this on a full transmit queue is dropped (and the
// drop logged): the bus thread that writes must not stall the other members.
constexpr auto kTransmitPatience = std::chrono::milliseconds(20);
// The receive buffer asked for: bursts of thousands of frames from another
// process must fit while the bus hands the first ones on.
constexpr int kReceiveBuffer = 8 << 20;
// A bus-off controller is restarted at most this often by reconnect attempts.
constexpr auto kRestartInterval = std::chrono::seconds(1);

std::string errnoText() { return std::strerror(errno); }

// The kind of a network interface ("can" for a CAN controller, "vcan",
// "vxcan", ...) as rtnetlink reports it; "" when it cannot be read.
std::string linkKind(unsigned index) {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return "";
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = static_cast<int>(index);
    std::string kind;
    alignas(nlmsghdr) char answer[16384];
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
        const ssize_t n = recv(fd, answer, sizeof answer, 0);
        const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
        if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == RTM_NEWLINK &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
            int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
            for (const rtattr* a = IFLA_RTA(reinterpret_cast<const ifinfomsg*>(NLMSG_DATA(h))); RTA_OK(a, left);
                 a = RTA_NEXT(a, left)) {
                if ((a->rta_type & NLA_TYPE_MASK) != IFLA_LINKINFO) continue;
                int inner = static_cast<int>(RTA_PAYLOAD(a));
                for (const rtattr* b = static_cast<const rtattr*>(RTA_DATA(a)); RTA_OK(b, inner); b = RTA_NEXT(b, inner)) {
                    if ((b->rta_type & NLA_TYPE_MASK) != IFLA_INFO_KIND) continue;
                    const char* text = static_cast<const char*>(RTA_DATA(b));
                    kind.assign(text, strnlen(text, RTA_PAYLOAD(b)));
                }
            }
        }
    }
    ::close(fd);
    return kind;
}

struct Socket {
    explicit Socket(int f) : fd(f) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

class Backend {
public:
    explicit Backend(BusSink& bus) : bus_(bus) {
        const char* env = std::getenv("CONTROLCAN_SOCKETCAN_IF");
        name_ = env && *env ? env : "can0";
    }

    void start() {
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::string why;
        LinkState st;
        // Recorded, not logged: a program without the adapter (the drive
        // program) shows it, and the adapter's open logs what it still finds
        // wrong after trying to set the interface up.
        if (!readLink(st, why) || (!st.up && (why = downText(st), true)) || !bindSocket(why))
            bus_.setProblem("socketcan: " + why);
        bus_.join([this](const BusFrame& f) { transmit(f); });
        std::thread([this] { receiveLoop(); }).detach();
    }

    bool open() {
        std::lock_guard<std::mutex> serial(openMutex_);
        std::string why;
        LinkState st;
        if (!readLink(st, why)) return refuse(why);
        if (lost_.load()) {
            // Back only once the interface is up again and not bus-off.
            if (!st.up) return refuse(name_ + " is still down: the adapter reports the device lost until it is up");
            if (st.controller && st.busOff && !restart(why)) return refuse(why);
        }
        if (st.up) {
            if (!bindSocket(why)) return refuse(why);
        } else {
            // Bound once configure() has brought it up: a socket bound to a
            // down interface starts with an error.
            std::lock_guard<std::mutex> lk(mutex_);
            socket_.reset();
        }
        if (lost_.exchange(false)) {
            // The reader may have looked at lost_ before it changed and
            // gone to wait without the new socket: it looks again.
            wakeReader();
            report(name_ + " is back");
        }
        bus_.setProblem("");
        lastReport_.clear();
        return true;
    }

    bool configure(uint8_t timing0, uint8_t timing1) {
        std::lock_guard<std::mutex> serial(openMutex_);
        const uint32_t wanted = bitRateOf(timing0, timing1);
        std::string why;
        LinkState st;
        if (!readLink(st, why)) return refuse(why);
        const LinkPlan plan = planLink(name_, st, wanted);
        switch (plan.action) {
            case LinkAction::Use:
                break;
            case LinkAction::Restart:
                if (!restart(why)) return refuse(why);
                break;
            case LinkAction::Configure:
                errno = 0;
                if (can_set_bitrate(name_.c_str(), wanted) != 0 || can_do_start(name_.c_str()) != 0) {
                    const int e = errno;
                    return refuse("cannot configure " + name_ + " (" + (e ? std::strerror(e) : "refused") +
                                  "): run " + setupCommand(name_, wanted));
                }
                report(name_ + " set to " + std::to_string(wanted) + " bit/s and brought up");
                break;
            case LinkAction::Refuse:
                return refuse(plan.message);
        }
        bool bound;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            bound = socket_ != nullptr;
        }
        return bound || bindSocket(why) || refuse(why);
    }

    void close() {
        std::lock_guard<std::mutex> serial(openMutex_);
        {
            std::lock_guard<std::mutex> lk(mutex_);
            socket_.reset();
        }
        wakeReader();
    }

    bool lost() const { return lost_.load(); }

    void setLostListener(std::function<void()> listener) {
        std::lock_guard<std::mutex> lk(mutex_);
        listener_ = std::move(listener);
    }

private:
    bool refuse(const std::string& why) {
        if (why != lastReport_) report(why);
        lastReport_ = why;  // guarded by openMutex_
        return false;
    }

    std::string downText(const LinkState& st) const {
        return name_ + " is down: run " +
               (st.controller ? "ip link set " + name_ + " type can bitrate <bit/s> && ip link set " + name_ + " up"
                              : "ip link set " + name_ + " up");
    }

    // A new raw socket on the interface in place of the old one.
    bool bindSocket(std::string& why) {
        std::shared_ptr<Socket> s = openSocket(why);
        if (!s) return false;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            socket_ = s;
            ++socketGeneration_;
            reportedErrors_ = 0;
        }
        wakeReader();
        return true;
    }

    void report(const std::string& text) { std::fprintf(stderr, "ControlCAN: socketcan: %s\n", text.c_str()); }

    std::shared_ptr<Socket> openSocket(std::string& why) {
        const unsigned index = if_nametoindex(name_.c_str());
        if (index == 0) {
            why = missing();
            return nullptr;
        }
        const int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
        if (fd < 0) {
            why = "no raw CAN socket (" + errnoText() + "): the kernel needs the can and can-raw modules";
            return nullptr;
        }
        auto s = std::make_shared<Socket>(fd);
        can_err_mask_t errors = CAN_ERR_MASK;
        setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
        int size = kReceiveBuffer;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_can addr{};
        addr.can_family = AF_CAN;
        addr.can_ifindex = static_cast<int>(index);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            why = "cannot bind to " + name_ + " (" + errnoText() + ")";
            return nullptr;
        }
        return s;
    }

    std::string missing() const {
        return "no CAN interface " + name_ + " (load the adapter's driver, or for a virtual bus: ip link add dev " +
               name_ + " type vcan && ip link set " + name_ + " up; CONTROLCAN_SOCKETCAN_IF names another)";
    }

    bool readLink(LinkState& st, std::string& why) {
        const unsigned index = if_nametoindex(name_.c_str());
        if (index == 0) {
            why = missing();
            return false;
        }
        ifreq req{};
        std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name_.c_str());
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool known = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0;
        const int e = errno;
        if (fd >= 0) ::close(fd);
        if (!known) {
            why = "cannot read the state of " + name_ + " (" + std::strerror(e) + ")";
            return false;
        }
        st.up = (req.ifr_flags & IFF_UP) != 0;
        int state = 0;
        // A CAN controller has a bit rate and a state; vcan and vxcan have none.
        st.controller = linkKind(index) == "can" && can_get_state(name_.c_str(), &state) == 0;
        st.busOff = st.controller && state == CAN_STATE_BUS_OFF;
        can_bittiming bt{};
        st.bitRate = st.controller && can_get_bittiming(name_.c_str(), &bt) == 0 ? bt.bitrate : 0;
        return true;
    }

    bool restart(std::string& why) {
        const auto now = Clock::now();
        if (now - lastRestart_ >= kRestartInterval) {
            lastRestart_ = now;
            if (can_do_restart(name_.c_str()) == 0) {
                report(name_ + " restarted after bus-off");
                return true;
            }
        }
        why = name_ + " is bus-off: run ip link set " + name_ + " type can restart (or set restart-ms)";
        return false;
    }

    void wakeReader() {
        const uint64_t one = 1;
        if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) {
            // The counter is full: the reader is woken anyway.
        }
    }

    void markLost(const std::string& why) {
        if (lost_.exchange(true)) return;
        report(why + ": the adapter reports the device lost until it returns");
        std::function<void()> listener;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            listener = listener_;
        }
        if (listener) listener();
    }

    void transmit(const BusFrame& f) {
        std::shared_ptr<Socket> s;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            s = socket_;
        }
        if (!s || lost_.load()) return;
        can_frame cf{};
        cf.can_id = f.ext ? ((f.id & CAN_EFF_MASK) | CAN_EFF_FLAG) : (f.id & CAN_SFF_MASK);
        if (f.rtr) cf.can_id |= CAN_RTR_FLAG;
        cf.can_dlc = f.len > 8 ? 8 : f.len;
        if (!f.rtr) std::memcpy(cf.data, f.data, cf.can_dlc);
        const auto giveUp = Clock::now() + (congested_ ? Clock::duration::zero() : Clock::duration(kTransmitPatience));
        for (;;) {
            const ssize_t n = ::send(s->fd, &cf, sizeof cf, MSG_DONTWAIT);
            if (n == static_cast<ssize_t>(sizeof cf)) {
                congested_ = false;
                return;
            }
            const int e = errno;
            if (e == EINTR) continue;
            if (e == ENETDOWN || e == ENODEV || e == ENXIO) {
                markLost(name_ + " went down (" + std::string(std::strerror(e)) + ")");
                return;
            }
            if ((e == ENOBUFS || e == EAGAIN) && Clock::now() < giveUp) {
                // The interface's transmit queue is full: the controller
                // sends one frame per bit time of 130 or so.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            if (e == ENOBUFS || e == EAGAIN) {
                if (!congested_) report("transmit queue of " + name_ + " full: frames dropped (no other node acknowledges?)");
                congested_ = true;
            } else if (e != lastSendError_) {
                report("cannot send on " + name_ + " (" + std::strerror(e) + ")");
            }
            lastSendError_ = e;
            return;
        }
    }

    void receiveLoop() {
        std::shared_ptr<Socket> s;
        uint64_t generation = 0;
        for (;;) {
            {
                std::lock_guard<std::mutex> lk(mutex_);
                s = lost_.load() ? nullptr : socket_;
                if (generation != socketGeneration_) {
                    generation = socketGeneration_;
                    dropped_ = 0;  // the kernel counts per socket
                }
            }
            pollfd fds[2] = {{wake_, POLLIN, 0}, {s ? s->fd : -1, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (fds[0].revents & POLLIN) {
                uint64_t count;
                while (::read(wake_, &count, sizeof count) > 0) {
                }
            }
            if (s && fds[1].revents) readFrames(*s);
        }
    }

    // Reads what the socket holds, posting each data frame onto the bus.
    void readFrames(const Socket& s) {
        for (int i = 0; i < 256; ++i) {
            can_frame cf{};
            iovec iov{&cf, sizeof cf};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(s.fd, &msg, MSG_DONTWAIT);
            if (n < 0) {
                const int e = errno;
                if (e == EAGAIN || e == EINTR) return;
                markLost(name_ + (e == ENODEV ? " vanished" : " went down") + " (" + std::strerror(e) + ")");
                return;
            }
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                    uint32_t dropped;
                    std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
                    if (dropped != dropped_) {
                        report(std::to_string(dropped - dropped_) + " frame(s) of " + name_ +
                               " dropped by the kernel: the receive buffer was full");
                        dropped_ = dropped;
                    }
                }
            }
            if (n != static_cast<ssize_t>(sizeof cf) || cf.can_dlc > 8) continue;  // not a classic frame
            if (cf.can_id & CAN_ERR_FLAG) {
                errorFrame(cf);
                continue;
            }
            BusFrame f;
            f.ext = (cf.can_id & CAN_EFF_FLAG) ? 1 : 0;
            f.id = cf.can_id & (f.ext ? CAN_EFF_MASK : CAN_SFF_MASK);
            f.rtr = (cf.can_id & CAN_RTR_FLAG) ? 1 : 0;
            f.len = cf.can_dlc;
            if (!f.rtr) std::memcpy(f.data, cf.data, f.len);
            bus_.deliver(f);
        }
    }

    void errorFrame(const can_frame& cf) {
        const canid_t classes = cf.can_id & CAN_ERR_MASK;
        if (classes & CAN_ERR_BUSOFF) {
            markLost(name_ + " is bus-off");
            return;
        }
        struct Kind {
            canid_t bit;
            const char* text;
        };
        static const Kind kinds[] = {
            {CAN_ERR_TX_TIMEOUT, "transmit timeout"},      {CAN_ERR_LOSTARB, "arbitration lost"},
            {CAN_ERR_CRTL, "controller problem"},          {CAN_ERR_PROT, "protocol violation"},
            {CAN_ERR_TRX, "transceiver problem"},          {CAN_ERR_ACK, "no acknowledgement"},
            {CAN_ERR_BUSERROR, "bus error"},               {CAN_ERR_RESTARTED, "controller restarted"},
        };
        const canid_t fresh = classes & ~reportedErrors_.fetch_or(classes);
        std::string text;
        for (const Kind& k : kinds) {
            if (!(fresh & k.bit)) continue;
            if (!text.empty()) text += ", ";
            text += k.text;
            if (k.bit == CAN_ERR_CRTL) {
                const uint8_t c = cf.data[1];
                if (c & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE)) text += " (error passive)";
                else if (c & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING)) text += " (error warning)";
                else if (c & (CAN_ERR_CRTL_RX_OVERFLOW | CAN_ERR_CRTL_TX_OVERFLOW)) text += " (buffer overflow)";
            }
        }
        if (!text.empty()) report("error frame on " + name_ + ": " + text + " (each logged once until reopened)");
    }

    BusSink& bus_;
    std::string name_;
    int wake_ = -1;
    std::atomic<bool> lost_{false};

    std::mutex mutex_;                // guards socket_, socketGeneration_ and listener_
    std::shared_ptr<Socket> socket_;
    uint64_t socketGeneration_ = 0;
    std::function<void()> listener_;

    std::mutex openMutex_;            // serialises open and configure
    std::string lastReport_;          // the refusal logged last (openMutex_)
    Clock::time_point lastRestart_{};

    std::atomic<canid_t> reportedErrors_{0};  // error classes logged since the last open
    uint32_t dropped_ = 0;                    // the reader thread's own

    // The transmitting bus thread's own.
    bool congested_ = false;
    int lastSendError_ = 0;
};

std::atomic<Backend*> instance{nullptr};

}  // namespace

void start(BusSink& bus) {
    auto* backend = new Backend(bus);  // kept for the whole process, like the bus
    backend->start();
    instance = backend;
}

bool open() {
    Backend* b = instance.load();
    return b && b->open();
}

bool configure(uint8_t timing0, uint8_t timing1) {
    Backend* b = instance.load();
    return b && b->configure(timing0, timing1);
}

void close() {
    if (Backend* b = instance.load()) b->close();
}

bool lost() {
    Backend* b = instance.load();
    return b && b->lost();
}

void setLostListener(std::function<void()> listener) {
    if (Backend* b = instance.load()) b->setLostListener(std::move(listener));
}

}  // namespace socketcan
}  // namespace detail
}  // namespace standin
