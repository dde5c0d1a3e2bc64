#include "quic/net_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvn::quic::detail {

namespace {
constexpr auto settle_time = std::chrono::milliseconds(250);
constexpr unsigned lower_up = 1u << 16;  // IFF_LOWER_UP, which <net/if.h> leaves out
}  // namespace

std::string network_change_in(const uint8_t* data, size_t len) {
    std::string what;
    size_t off = 0;
    while (len - off >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        std::memcpy(&h, data + off, sizeof h);
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > len - off) break;
        const size_t body = h.nlmsg_len - sizeof(nlmsghdr);
        const uint8_t* p = data + off + NLMSG_HDRLEN;
        std::string one;
        switch (h.nlmsg_type) {
            case RTM_NEWADDR: one = "address added"; break;
            case RTM_DELADDR: one = "address removed"; break;
            case RTM_DELLINK: one = "link removed"; break;
            case RTM_NEWLINK:
                // Also sent for changes that move no packet (a rename, statistics): only up and down count.
                if (body >= sizeof(ifinfomsg)) {
                    ifinfomsg ifi;
                    std::memcpy(&ifi, p, sizeof ifi);
                    if (ifi.ifi_change == 0 || (ifi.ifi_change & (IFF_UP | IFF_RUNNING | lower_up)))
                        one = (ifi.ifi_flags & IFF_RUNNING) ? "link up" : "link down";
                }
                break;
            default: break;
        }
        if (!one.empty() && what.find(one) == std::string::npos) what += what.empty() ? one : ", " + one;
        const size_t step = NLMSG_ALIGN(h.nlmsg_len);
        if (step > len - off) break;
        off += step;
    }
    return what;
}

NetWatch::NetWatch(asio::io_context& io, Changed changed) : sock_(io), settle_(io), changed_(std::move(changed)) {}

NetWatch::~NetWatch() { stop(); }

Status NetWatch::start() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return error(std::string("no netlink socket: ") + std::strerror(errno));
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int e = errno;
        ::close(fd);
        return error(std::string("netlink groups cannot be joined: ") + std::strerror(e));
    }
    asio::error_code ec;
    sock_.assign(fd, ec);
    if (ec) {
        ::close(fd);
        return error("netlink socket: " + ec.message());
    }
    read();
    return {};
}

void NetWatch::stop() {
    stopped_ = true;
    asio::error_code ec;
    settle_.cancel();
    sock_.close(ec);
}

void NetWatch::read() {
    if (stopped_) return;
    std::weak_ptr<NetWatch> w = weak_from_this();
    sock_.async_wait(asio::posix::stream_descriptor::wait_read, [w](const asio::error_code& ec) {
        auto self = w.lock();
        if (!self || ec || self->stopped_) return;
        std::string what;
        for (;;) {
            ssize_t n = ::recv(self->sock_.native_handle(), self->buf_.data(), self->buf_.size(), MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                // ENOBUFS: the kernel dropped messages; something changed all the same.
                if (errno == ENOBUFS) what = "many changes";
                break;
            }
            if (n == 0) break;
            std::string one = network_change_in(self->buf_.data(), size_t(n));
            if (!one.empty() && what.find(one) == std::string::npos) what += what.empty() ? one : ", " + one;
        }
        if (!what.empty()) self->settle(what);
        self->read();
    });
}

void NetWatch::settle(const std::string& what) {
    if (pending_.find(what) == std::string::npos) pending_ += pending_.empty() ? what : ", " + what;
    settle_.expires_after(settle_time);
    std::weak_ptr<NetWatch> w = weak_from_this();
    settle_.async_wait([w](const asio::error_code& ec) {
        auto self = w.lock();
        if (!self || ec || self->stopped_) return;
        std::string text = std::move(self->pending_);
        self->pending_.clear();
        self->changed_(text);
    });
}

}  // namespace qvn::quic::detail
