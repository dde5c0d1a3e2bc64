#pragma once
// The speed test with one member: one bidirectional stream carries 2 MiB out (the request's pad)
// and 2 MiB of zero bytes back. Both directions follow the sending PC's upload limit, as the
// pieces it serves do. Nothing is kept after a measurement; several may run at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/app.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "net/relays.hpp"
#include "quic/endpoint.hpp"

namespace qvn::net {

inline constexpr uint64_t speed_bytes = 2'097'152;   // the pad and the answer asked back
inline constexpr size_t speed_slice = 65'536;        // one write, one read buffer
inline constexpr auto speed_limit = std::chrono::seconds(60);
inline constexpr std::string_view no_reply = "no reply";

// {"bytes": 2097152, "pad": "000…", "t": "speed"}.
Json speed_request();

// {"down_mbps", "path", "rtt_ms", "up_mbps"}: each rate bytes / 125,000 per second (a zero
// duration counts as the smallest double step, so the rate stays finite), rounded to one decimal.
Json speed_result(uint64_t sent, std::chrono::nanoseconds send_time, uint64_t received,
                  std::chrono::nanoseconds receive_time, const PathSummary& path);

// Sends the encoded request and reads the answer; fails with "no reply" when the answer is empty.
asio::awaitable<Result<Json>> speed_exchange(App& app, std::shared_ptr<quic::PeerConn> conn, std::string request,
                                             quic::Deadline deadline);

// The whole measurement with the member's live connection under the 60 s limit; none without a
// connection or on any failure. A success is noted.
asio::awaitable<std::optional<Json>> measure_speed_task(App& app, std::string member);

// The same from a thread outside the runtime, which it blocks until the task ends.
std::optional<Json> run_speed_test(App& app, const std::string& member);

// The answering side: `request` was read whole; sends "bytes" zero bytes (at most 2 MiB) in paced
// writes at send priority 0, then finishes the stream.
asio::awaitable<Status> answer_speed(App& app, std::shared_ptr<quic::BiStream> stream, const Json& request);

}  // namespace qvn::net
