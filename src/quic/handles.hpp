#pragma once
// The Endpoint implementation over the packet loop. Internal to src/quic.

#include "quic/engine.hpp"
#include "quic/network_check.hpp"

namespace qvn::quic::detail {

class EndpointHandle final : public Endpoint {
public:
    explicit EndpointHandle(std::shared_ptr<Engine> eng) : eng_(std::move(eng)) {}
    ~EndpointHandle() override;

    NodeId node_id() const override;
    std::vector<asio::ip::udp::endpoint> local_addrs() const override;
    uint16_t port() const override;
    asio::awaitable<Result<std::shared_ptr<PeerConn>>> connect(DialTarget target, Deadline deadline) override;
    asio::awaitable<Result<std::shared_ptr<PeerConn>>> accept(Deadline deadline) override;
    std::vector<std::string> relay_urls() const override;
    asio::awaitable<Status> add_relay(RelayEntry entry, Deadline deadline) override;
    asio::awaitable<Status> remove_relay(std::string url, Deadline deadline) override;
    std::optional<std::string> home_relay() const override;
    bool relay_only() const override;
    std::optional<NetworkCheck> network_check() const;
    std::optional<asio::ip::udp::endpoint> mapped_address() const;
    void set_admission_check(std::function<bool(const NodeId&)> check) override;
    void close() override;
    bool is_closed() const override;

    Engine& engine() { return *eng_; }

private:
    std::shared_ptr<Engine> eng_;
};

}  // namespace qvn::quic::detail
