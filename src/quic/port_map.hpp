#pragma once
// A mapping of the endpoint's UDP port on the home router, by NAT-PMP/PCP or else UPnP-IGD, on a thread of its
// own (both libraries block). Renewed before its lease ends, made again after a network change, removed at stop.
// Internal to src/quic.

#include <cstddef>  // first: asio's allocator choice depends on the standard library's configuration
#include <asio/ip/udp.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qvn::quic::detail {

// Test runs share one machine's router, so they map nothing unless QVN_TEST_PORT_MAP=1 hands them a router
// of their own.
bool port_mapping_on();

class PortMapper {
public:
    // `mapped` runs on the mapper's thread with the router's outside address, or none once it is gone.
    using Mapped = std::function<void(std::optional<asio::ip::udp::endpoint>)>;
    PortMapper(uint16_t port, Mapped mapped);
    ~PortMapper();  // stops

    void start();
    void refresh();  // any thread: map again now
    void stop();     // removes the mapping; waits for the thread

private:
    enum class Way { none, natpmp, upnp };
    void run();
    bool map_natpmp(uint32_t lifetime);
    bool map_upnp();
    void unmap();

    const uint16_t port_;
    Mapped mapped_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false, refresh_ = false;
    std::thread thread_;
    Way way_ = Way::none;  // the mapper's thread only
    std::string upnp_control_, upnp_service_;
    std::optional<asio::ip::udp::endpoint> current_;
};

}  // namespace qvn::quic::detail
