#pragma once
// A live follow keeps one track of a member's live capture arriving while the member shares it:
// the pieces of a running recording, and the live picture the window shows. Each pass asks the
// member ("live"), follows a new capture when the member started one (dropping its older standby
// captures here), and runs a fetch from the member's newest piece; the member ends that stream
// when the follower falls two pieces behind, and the next pass starts again from its newest.
//
// Live pieces are put in place unchecked (no seg record exists yet). The picture track never
// comes over a relay: the follow keeps asking instead. A capture outside a recording is followed
// only while the window watches the member. The follow ends, silently, on a failed fetch or
// "live" answer, a closed connection, a member gone from the peer table, another open room, or
// once it is no longer wanted; its transfer key goes with it.

#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "app/app.hpp"
#include "quic/endpoint.hpp"

namespace qvn::net {

inline constexpr auto live_pass_pause = std::chrono::seconds(2);

// Track 0 is "v" (picture with app sound), 1 is "m" (microphone).
inline const char* live_series(int track) { return track == 0 ? "v" : "m"; }

// "live/<member>/<connection id>/<room>/<series>".
std::string live_transfer_key(const std::string& member_text, uint64_t conn_id, const std::string& room, int track);

asio::awaitable<void> live_follow(std::shared_ptr<App> app, PublicKey member, std::shared_ptr<quic::PeerConn> conn,
                                  std::string room, std::string key, int track);

}  // namespace qvn::net
