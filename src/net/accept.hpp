#pragma once
// Accepting connections: a member of the open room goes straight to its session; any other PC
// must first ask to join with an invite token, and is turned away ("not a member") otherwise.
// Also the waiting join requests that members see and the decision on one.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/json.hpp"
#include "net/peer_table.hpp"

namespace qvn::net {

inline constexpr size_t join_request_limit = 4096;
inline constexpr size_t join_name_max_chars = 24;
inline constexpr std::chrono::seconds ask_expiry{120};
inline constexpr uint64_t not_member_code = 1;
inline constexpr std::string_view not_member_reason = "not a member";
// Closing a joiner's connection while no room is open here: not a refusal of that PC.
inline constexpr std::string_view no_room_reason = "no room open";
inline constexpr uint64_t offline_code = 2;
inline constexpr std::string_view offline_reason = "offline";

// A stranger that used up its limits without getting anywhere; not a refusal, so a joiner asks again.
inline constexpr uint64_t stranger_limit_code = 3;
inline constexpr std::string_view stranger_limit_reason = "stranger limit";

// Limits on a connection that has not been admitted: its time and its number of requests without a join
// that waits for a decision (each such answer starts both again), and each request stream.
struct StrangerLimits {
    std::chrono::milliseconds total{120000};
    std::chrono::milliseconds per_stream{10000};
    uint32_t max_requests = 256;
};

// {"id","name","members","names"} of the open room with this PC's current name, or null.
Json room_summary(App& app);
// Drops waiting asks older than 120 s and lists {"id","name"} of the waiting ones.
std::vector<Json> asks_list(PeerNet& net);
// A member's list of the join requests it holds (an "asks" message or a hello): only {"id","name"}
// objects with a node id and a cleaned name are kept, since the window shows them and answers by id.
std::vector<Json> read_asks(const Json& value);
// {"t":"asks","room","asks"} to every member while a room is open.
void announce_asks(PeerNet& net);
// A member's decision here: recorded when the ask is held here, else sent to the members.
void answer_join_ask(PeerNet& net, const std::string& id, bool approve);

// Plugs the join-request hooks of the room code (answer, clear, announce) into this PeerNet.
void install_join_hooks(std::shared_ptr<PeerNet> net);

// The judgement of one join request from `peer`; the answer object, and whether the outcome
// leaves the connection waiting, admitted or refused. No real open room: "elsewhere".
enum class JoinOutcome { not_join, waiting, approved, refused };
struct JoinJudgement {
    JoinOutcome outcome = JoinOutcome::not_join;
    Json answer;
    std::string_view close_reason = not_member_reason;  // for a refusal
};
JoinJudgement judge_join(PeerNet& net, const std::string& peer, const Json& request);

// Whether this PC admits `node` now: a member of the open room, or a joiner whose invite was valid (its join
// ask is held here, waiting or approved). The endpoint asks it before it helps a PC to a direct path.
bool admits_peer(PeerNet& net, const PublicKey& node);

// Serves one incoming connection to its end. A member connection goes to `session` (which runs
// until the session is over); the default one is the duplicate check and the incoming member
// session.
using SessionRunner = std::function<asio::awaitable<void>(std::shared_ptr<PeerNet>, std::shared_ptr<quic::PeerConn>)>;
asio::awaitable<void> handle_incoming_connection(std::shared_ptr<PeerNet> net, std::shared_ptr<quic::PeerConn> conn,
                                                 StrangerLimits limits = {}, SessionRunner session = {});
// Accepts connections until the endpoint closes, each served in its own task; tells the endpoint whom this
// PC admits (admits_peer).
asio::awaitable<void> peer_accept_task(std::shared_ptr<PeerNet> net, std::shared_ptr<quic::Endpoint> endpoint,
                                       StrangerLimits limits = {}, SessionRunner session = {});

}  // namespace qvn::net
