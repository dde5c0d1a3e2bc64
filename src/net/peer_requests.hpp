#pragma once
// The request exchange between members' PCs: every request is one new bidirectional stream on the
// member's connection, carrying one compact JSON object whose "t" names the kind; the requester
// finishes its side and reads the answer until the other side finishes. No framing, no ids.
//
// Also here: the process-wide traffic counters of peer requests and the lenient field readers
// that the answering side uses.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "quic/endpoint.hpp"

namespace qvn::net {

inline constexpr size_t request_limit = 4'194'304;  // bytes the answering side reads of a request
inline constexpr size_t answer_limit = 33'554'432;  // bytes the requester reads of an answer
inline constexpr std::chrono::seconds request_timeout{10};
inline constexpr std::string_view request_timed_out = "the request timed out";

// Send priorities: a higher number goes first. Requests and their answers use 3; the "speed"
// answer and streams opened without one use 0; piece streams use 2 down to -3 by their lane.
inline constexpr int request_priority = 3;
inline constexpr int background_priority = 0;
// The endpoint's urgency (0 first, 7 last) for a send priority: 3 - priority, so priority 0 is the
// endpoint's default urgency 3.
int urgency_for(int priority);

// "t" when it is a text.
std::optional<std::string> request_kind(const Json& request);

// Lenient reads of request fields: a missing or mistyped text is empty, a flag is true only for
// JSON true, a number counts only as a non-negative integer (else 0).
std::string text_of(const Json& request, std::string_view key);
bool flag_of(const Json& request, std::string_view key);
uint64_t count_of(const Json& request, std::string_view key);

// --- Traffic counters: per direction ("in"/"out") and kind, the requests and their bytes.
struct MessageCount {
    uint64_t count = 0;
    uint64_t bytes = 0;
};
inline constexpr size_t message_counter_kinds = 64;
// A missing kind counts as "?"; once 64 counters exist, a new kind counts as "other".
void count_peer_message(std::string_view direction, const std::optional<std::string>& kind, uint64_t bytes);
// direction -> kind -> counts.
std::map<std::string, std::map<std::string, MessageCount>> peer_message_counts();
void reset_peer_message_counts();  // tests

// Sends one request on a new stream and returns the whole answer (possibly empty). Fails with the
// connection, write or read error, an answer over answer_limit, or when the deadline passes.
asio::awaitable<Result<std::string>> exchange_request(std::shared_ptr<quic::PeerConn> conn, Json request,
                                                      quic::Deadline deadline = quic::no_deadline);

// The same under a time limit; a passed limit abandons the stream and fails with request_timed_out.
asio::awaitable<Result<std::string>> request_with_timeout(std::shared_ptr<quic::PeerConn> conn, Json request,
                                                          std::chrono::milliseconds limit);

}  // namespace qvn::net
