#pragma once
// Where a connection's packets go. A connection dialed at an explicit UDP address talks to that address. A
// connection by node id talks to the peer's virtual address, which stays fixed for QUIC while this router sends
// its packets through a relay or, once both sides validated one, straight to a UDP address of the peer.
// Also the relay links (relay_link.cpp), direct-path discovery and address discovery. Loop thread only unless a
// member says otherwise. Internal to src/quic.

#include <cstddef>  // first: asio's allocator choice depends on the standard library's configuration
#include <gnutls/gnutls.h>

#include <asio/steady_timer.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quic/engine.hpp"
#include "quic/network_check.hpp"
#include "quic/relay_proto.hpp"

namespace qvn::quic::detail {

class RelayLink;
class NetWatch;
class PortMapper;

struct PeerPath {
    NodeId node{};
    SockAddr vaddr;
    std::optional<SockAddr> direct;          // validated UDP address of the peer
    Clock::time_point direct_heard{};        // last answer on it
    Clock::time_point direct_pinged{};
    std::vector<asio::ip::udp::endpoint> candidates;  // the peer's, from its last candidates message
    std::map<relay::TxId, std::pair<SockAddr, Clock::time_point>> probes;  // our pings awaiting an answer
    std::string via;                         // relay the peer was last heard through
    std::vector<std::string> hints;          // relays a dial named for it
    Clock::time_point used{};                // last packet either way
    Clock::time_point candidates_sent{};
    Clock::time_point probed{};
    Clock::time_point probe_window{};        // start of the second that probes_in_window counts
    int probes_in_window = 0;
    std::string last_kind;                   // for noticing a change
    std::optional<std::array<uint8_t, 32>> probe_key;  // the MAC key of pings and pongs with this peer
};

class PathRouter final : public Router {
public:
    PathRouter(Engine& eng, int fd);
    ~PathRouter() override;

    Status init();  // credentials and the relay set from the config
    void shutdown();

    Sent send(const SockAddr& to, const uint8_t* data, size_t len, size_t seg, size_t& done) override;
    std::string path_kind(const SockAddr& to) const override;

    // --- virtual addresses
    static bool is_virtual(const SockAddr& a);
    SockAddr vaddr_for(const NodeId& node);  // made on first use
    std::optional<NodeId> node_of(const SockAddr& vaddr) const;  // the node a relay named for it
    // What a connection's path facts show for a virtual address.
    std::optional<asio::ip::udp::endpoint> direct_of(const SockAddr& vaddr) const;
    std::string relay_of(const SockAddr& vaddr) const;
    // A datagram from a validated direct address belongs to that peer's virtual address.
    std::optional<SockAddr> virtual_for_direct(const SockAddr& from) const;
    // A QUIC packet of the connection at `vaddr` came in over UDP from `from`.
    void heard_direct(const SockAddr& vaddr, const SockAddr& from);
    // The peer will be dialed: note its relays and start looking for it.
    void want(const NodeId& node, const std::vector<std::string>& hints);
    // A connection at `vaddr` was admitted here: look for a direct path to it at once.
    void admitted(const SockAddr& vaddr);
    // Called when `to` cannot take more for now; `c` gets after_io once it can.
    void wait_writable(const SockAddr& to, const std::shared_ptr<Conn>& c);

    // A probe, a pong or a discovery answer on the UDP socket (first byte 0).
    void take_datagram(const SockAddr& from, const uint8_t* data, size_t len);

    // --- relay set
    void add_relay(const RelayEntry& entry);
    void remove_relay(const std::string& url);
    // Any thread.
    std::optional<std::string> home_relay() const;
    std::vector<std::string> relay_set() const;
    std::optional<NetworkCheck> network_check() const;
    std::optional<asio::ip::udp::endpoint> mapped_address() const;  // any thread

    // --- from the relay links
    void link_ready(RelayLink& link);
    void link_down(RelayLink& link);
    void link_drained(RelayLink& link);
    void relayed(RelayLink& link, const NodeId& from, relay::Kind kind, std::string_view data);
    void gone(RelayLink& link, const NodeId& node);
    void discovered(const asio::ip::udp::endpoint& mine, const std::string& relay_url);

    // This PC's addresses or links changed: candidates again, every path probed again, relay links checked.
    void network_changed(const std::string& what);

    Engine& eng;
    gnutls_certificate_credentials_t cred = nullptr;
    std::array<uint8_t, 64> secret{};  // Ed25519 secret key for the hello
    NodeId hello_node{};               // the node id the hello claims: this node's own
    std::array<uint8_t, 32> probe_sk{};  // this node's X25519 secret, for the keys of pings and pongs
    bool relay_only;

    Sent udp_send(const SockAddr& to, const uint8_t* data, size_t len, size_t seg, size_t& done);

private:
    PeerPath* path_of(const SockAddr& vaddr);
    const PeerPath* path_of(const SockAddr& vaddr) const;
    PeerPath& path_for(const NodeId& node);
    RelayLink* link_for(PeerPath& p, bool connect);
    std::shared_ptr<RelayLink> ensure_link(const std::string& url, uint16_t port, bool home);
    void tick();
    void arm_tick();
    bool trusted(const PeerPath& p) const;
    bool may_probe(PeerPath& p);
    void send_candidates(PeerPath& p);
    void probe(PeerPath& p, const SockAddr& to);
    const std::array<uint8_t, 32>* probe_key(PeerPath& p);
    std::string probe_packet(char type, const relay::TxId& tx, const std::array<uint8_t, 32>& key) const;
    void set_direct(PeerPath& p, std::optional<SockAddr> addr, const char* why);
    void notify(PeerPath& p);
    std::vector<asio::ip::udp::endpoint> own_candidates() const;
    void publish();
    int send_one(const SockAddr& to, const uint8_t* data, size_t len, uint16_t gso_seg);

    int fd_;
    bool gso_ = true;
    uint64_t next_vaddr_ = 0;
    std::map<NodeId, PeerPath> paths_;
    std::map<std::string, NodeId> by_vaddr_;   // vaddr bytes -> node
    std::map<std::string, std::shared_ptr<RelayLink>> links_;
    std::vector<std::string> home_;            // the relay set, in order
    std::map<std::string, std::vector<std::weak_ptr<Conn>>> writers_;  // link url -> conns waiting for room
    std::vector<asio::ip::udp::endpoint> discovered_;  // our addresses as relays saw them
    asio::steady_timer timer_;
    bool shut_ = false;
    Clock::time_point probe_window_{};
    int probes_in_window_ = 0;

    mutable std::mutex pub_m_;
    std::vector<std::string> pub_set_;
    std::optional<std::string> pub_home_;
    std::map<std::string, asio::ip::udp::endpoint> seen_by_relay_;  // relay URL -> our address it saw
    std::optional<NetworkCheck> pub_check_;
    std::shared_ptr<NetWatch> netwatch_;
    std::unique_ptr<PortMapper> mapper_;
    std::optional<asio::ip::udp::endpoint> mapped_;  // our UDP port as the home router maps it
    std::optional<asio::ip::udp::endpoint> pub_mapped_;  // the same for other threads, under pub_m_
};

}  // namespace qvn::quic::detail
