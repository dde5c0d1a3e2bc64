#pragma once
// A member session: everything this PC does over one connection with one member, from the moment
// it became the member's connection until it closes. Both directions run the same session: it
// finishes a pending join through this member, exchanges hellos, stops at another protocol, runs
// the sync loop beside the task serving the member's requests, and records in the member's entry
// how it ended (which steers the dial loop's back-off).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "net/peer_table.hpp"

namespace qvn::net {

enum class Direction { outgoing, incoming };
std::string_view direction_text(Direction direction);

inline constexpr uint64_t done_code = 0;
inline constexpr std::string_view done_reason = "done";

inline constexpr std::string_view declined_notice = "Your request to join was declined.";
inline constexpr std::string_view removed_notice = "You were removed from this room, so you can't join it again.";
inline constexpr std::string_view elsewhere_notice = "The person who invited you is not in that room right now.";
inline constexpr std::string_view invalid_notice = "That invite code can no longer be used. Ask for a new one.";
inline constexpr std::string_view id_in_use_notice = "Your ID is in use on another PC.";

// The session's waits; tests shorten them.
struct SessionTiming {
    std::chrono::milliseconds request{10000};         // the join request
    std::chrono::milliseconds join_retry{2000};       // between "wait" answers
    std::chrono::milliseconds protocol_pause{10000};  // before closing on another protocol
};

// Runs the session to its end; never fails. Only for a connection that check_duplicate accepted.
asio::awaitable<void> run_session(std::shared_ptr<PeerNet> net, PublicKey member, std::shared_ptr<quic::PeerConn> conn,
                                  Direction direction, SessionTiming timing = {});

// Starts a task that notes the connection's path kind ("relay", "direct", "other") whenever it
// changes; it ends with the connection.
void watch_paths(asio::any_io_executor executor, std::shared_ptr<App> app, std::shared_ptr<quic::PeerConn> conn,
                 std::string label);

// Pieces once received broken from this member may be fetched from it again.
void forget_bad_copies(App& app, const std::string& member_id);

// The member's connection while it is open, by its 64-digit id; null otherwise.
std::shared_ptr<quic::PeerConn> connection_of_member(App& app, const std::string& member_id);

}  // namespace qvn::net
