#pragma once
// The relay's wire format, shared by the relay server and the endpoint's relay client. Internal to src/quic.
//
// TCP with TLS, then an HTTP/1.1 upgrade ("Upgrade: qvn-relay/0"); after the 101 answer both sides send
// frames: one type byte, a 3-byte big-endian payload length, the payload.
//   challenge  relay -> client   32 random bytes
//   hello      client -> relay   node id (32) + Ed25519 signature (64) of hello_domain || challenge || exporter
//   welcome    relay -> client   UDP discovery port (2) + the client's address as the relay saw it (text)
//   send       client -> relay   destination node id (32) + kind (1) + data
//   recv       relay -> client   source node id (32) + kind (1) + data
//   gone       relay -> client   node id (32) of a client that is not (or no longer) on this relay
//   ping/pong  either way        anything up to 64 bytes, echoed
//   refused    relay -> client   reason text; the relay closes after it
// The exporter is 32 bytes of the TLS session's keying material (label exporter_label), so a signature made
// for one TLS session cannot be replayed on another.
//
// UDP, on the relay's discovery port and between peers (first byte 0, which no QUIC packet has):
//   disco_ask     0 'q' 'v' 'd' + 12-byte transaction
//   disco_answer  0 'q' 'v' 'a' + 12-byte transaction + family (4 or 6) + address + port (2)
//   probe_ping    0 'q' 'v' 'p' + node id of the sender (32) + 12-byte transaction
//   probe_pong    0 'q' 'v' 'o' + node id of the sender (32) + 12-byte transaction

#include <cstddef>  // first: asio's allocator choice depends on the standard library's configuration
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

namespace qvn::quic::relay {

inline constexpr std::string_view upgrade_token = "qvn-relay/0";
inline constexpr std::string_view hello_domain = "qo-mirrowen relay hello v0";
inline constexpr std::string_view exporter_label = "EXPORTER-qo-mirrowen-relay";
inline constexpr uint16_t default_udp_port = 7842;
inline constexpr size_t header_len = 4;
inline constexpr size_t max_payload = 65536 + 64;  // a frame never needs more: one packet and its address

enum class Frame : uint8_t {
    challenge = 1,
    hello = 2,
    welcome = 3,
    send = 4,
    recv = 5,
    gone = 6,
    ping = 7,
    pong = 8,
    refused = 9,
};

// What a send/recv frame carries after the node id.
enum class Kind : uint8_t {
    quic = 0,        // a QUIC packet
    candidates = 1,  // the sender's candidate UDP addresses for a direct path
};

inline void put_header(std::string& out, Frame type, size_t len) {
    out.push_back(char(type));
    out.push_back(char((len >> 16) & 0xff));
    out.push_back(char((len >> 8) & 0xff));
    out.push_back(char(len & 0xff));
}

inline std::string frame(Frame type, std::string_view payload) {
    std::string out;
    out.reserve(header_len + payload.size());
    put_header(out, type, payload.size());
    out.append(payload);
    return out;
}

// A complete frame at the start of `buf`, or nothing yet. `bad` is set when the header announces more than
// `limit` bytes (the peer is broken or hostile).
struct Parsed {
    Frame type;
    std::string_view payload;
    size_t total;
};
inline std::optional<Parsed> parse_frame(std::string_view buf, size_t limit, bool& bad) {
    bad = false;
    if (buf.size() < header_len) return std::nullopt;
    size_t len = (size_t(uint8_t(buf[1])) << 16) | (size_t(uint8_t(buf[2])) << 8) | size_t(uint8_t(buf[3]));
    if (len > limit) {
        bad = true;
        return std::nullopt;
    }
    if (buf.size() < header_len + len) return std::nullopt;
    return Parsed{Frame(uint8_t(buf[0])), buf.substr(header_len, len), header_len + len};
}

// --- UDP datagrams

inline constexpr size_t txid_len = 12;
using TxId = std::array<uint8_t, txid_len>;

inline bool is_ours(const uint8_t* data, size_t len) {
    return len >= 4 && data[0] == 0 && data[1] == 'q' && data[2] == 'v';
}

inline std::string put_addr(const asio::ip::udp::endpoint& ep) {
    std::string out;
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4()) {
        out.push_back(4);
        auto b = a.to_v4().to_bytes();
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
        out.push_back(6);
        auto b = a.to_v6().to_bytes();
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    out.push_back(char(ep.port() >> 8));
    out.push_back(char(ep.port() & 0xff));
    return out;
}

// Reads one address from the front of `in` and removes it.
inline std::optional<asio::ip::udp::endpoint> take_addr(std::string_view& in) {
    if (in.empty()) return std::nullopt;
    size_t n = in[0] == 4 ? 4 : in[0] == 6 ? 16 : 0;
    if (n == 0 || in.size() < 1 + n + 2) return std::nullopt;
    asio::ip::address addr;
    if (n == 4) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), in.data() + 1, 4);
        addr = asio::ip::address_v4(b);
    } else {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), in.data() + 1, 16);
        addr = asio::ip::address_v6(b);
    }
    uint16_t port = uint16_t((uint8_t(in[1 + n]) << 8) | uint8_t(in[2 + n]));
    in.remove_prefix(1 + n + 2);
    return asio::ip::udp::endpoint(addr, port);
}

}  // namespace qvn::quic::relay
