#include "quic/endpoint.hpp"

#include <unistd.h>

#include "base/text.hpp"
#include "quic/handles.hpp"

#include <sodium.h>

#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/use_awaitable.hpp>

namespace qvn::quic {

std::string node_id_hex(const NodeId& id) { return node_key_hex(id); }

std::optional<NodeId> parse_node_id_hex(std::string_view text) { return node_key_from_hex(text); }

std::string describe(const CloseReason& r) {
    switch (r.kind) {
        case CloseKind::application: return "closed by the other app (code " + std::to_string(r.code) + ")";
        case CloseKind::lost: return "connection lost" + (r.detail.empty() ? "" : ": " + r.detail);
        case CloseKind::timed_out: return "timed out";
        case CloseKind::local: return "closed locally";
    }
    return "closed";
}

const std::vector<std::string>& endpoint_default_relays() {
    static const std::vector<std::string> list = {
        "https://relay-eu.qo-mirrowen.app/",
        "https://relay-us.qo-mirrowen.app/",
        "https://relay-ap.qo-mirrowen.app/",
        "https://relay-sa.qo-mirrowen.app/",
    };
    return list;
}

asio::awaitable<Status> Endpoint::add_relay(RelayEntry, Deadline) {
    co_return error("this endpoint has no relays");
}

asio::awaitable<Status> Endpoint::remove_relay(std::string, Deadline) {
    co_return error("this endpoint has no relays");
}

NodeId node_id_from_seed(const std::array<uint8_t, 32>& seed) {
    NodeId pk{};
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk.data(), sk, seed.data());
    sodium_memzero(sk, sizeof sk);
    return pk;
}

Result<std::shared_ptr<Endpoint>> bind_endpoint(const EndpointConfig& config) {
    if (sodium_init() < 0) return error("libsodium failed to start");
    asio::io_context io;
    asio::ip::udp::socket sock(io);
    asio::error_code ec;
    if (config.bind_host.empty()) {
        sock.open(asio::ip::udp::v6(), ec);
        if (!ec) {
            sock.set_option(asio::ip::v6_only(false), ec);
            if (!ec) sock.bind({asio::ip::address_v6::any(), config.port}, ec);
        }
        if (ec) {
            asio::error_code ignore;
            sock.close(ignore);
            ec.clear();
            sock.open(asio::ip::udp::v4(), ec);
            if (!ec) sock.bind({asio::ip::address_v4::any(), config.port}, ec);
        }
    } else {
        auto addr = asio::ip::make_address(config.bind_host, ec);
        if (ec) return error("bad bind address " + config.bind_host);
        sock.open(addr.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
        if (!ec) sock.bind({addr, config.port}, ec);
    }
    if (ec) return error("could not bind UDP port " + std::to_string(config.port) + ": " + ec.message());
    bool v6 = sock.local_endpoint(ec).address().is_v6();
    auto fd = sock.release(ec);
    if (ec) return error("could not take over the UDP socket: " + ec.message());

    auto ident = TlsIdentity::make(config.secret_seed);
    if (!ident) {
        ::close(fd);
        return error(ident.error());
    }
    EndpointConfig cfg = config;
    if (cfg.alpn.empty()) cfg.alpn = {"qo-mirrowen/0"};
    auto eng = std::make_shared<detail::Engine>(cfg, std::move(*ident));
    if (auto st = eng->start(fd, v6); !st) return error(st.error());
    return std::shared_ptr<Endpoint>(std::make_shared<detail::EndpointHandle>(std::move(eng)));
}

}  // namespace qvn::quic
