#pragma once
// Changes of this PC's network (an address added or removed, a link up or down) from a Linux rtnetlink socket
// on the endpoint's loop. A burst of messages (a DHCP renewal, a Wi-Fi roam) becomes one call, shortly after the
// last. Internal to src/quic.

#include <cstddef>  // first: asio's allocator choice depends on the standard library's configuration
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace qvn::quic::detail {

// What a batch of rtnetlink messages says: "" for nothing that moves a path, else a short text for the log
// ("address removed", ...). Messages that are cut short end the reading without harm.
std::string network_change_in(const uint8_t* data, size_t len);

class NetWatch : public std::enable_shared_from_this<NetWatch> {
public:
    using Changed = std::function<void(const std::string& what)>;
    NetWatch(asio::io_context& io, Changed changed);
    ~NetWatch();

    Status start();  // opens the socket; an error leaves the endpoint without change notices
    void stop();

private:
    void read();
    void settle(const std::string& what);

    asio::posix::stream_descriptor sock_;
    asio::steady_timer settle_;
    Changed changed_;
    std::string pending_;
    std::array<uint8_t, 16384> buf_{};
    bool stopped_ = false;
};

}  // namespace qvn::quic::detail
