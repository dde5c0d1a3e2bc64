/*
 * Decides which incoming peer connections may stay. peer_accept_task installs an admission check
 * on the endpoint and spawns handle_incoming_connection for each connection. Members go straight
 * to a session. Strangers may only send join requests, which judge_join settles against the App's
 * invites and the pending join asks. The asks live in PeerNet::join_asks: admits_peer and
 * asks_list read them, while answer_join_ask and the room hooks set by install_join_hooks change
 * them. Changes are announced to room members through the room hook.
 */
#include "net/accept.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "base/text.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "net/duplicate.hpp"
#include "net/peer_handler.hpp"
#include "net/peer_requests.hpp"
#include "net/session.hpp"
#include "rooms/invites.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/room.hpp"

namespace qvn::net {

namespace {

void send_to_members(App& app, const Json& message) {
    // When the room hook is unset, nothing is sent.
    if (auto& send = room_hooks().send_to_members) send(app, message);
}

// The App keeps its open invites as (token, room) pairs.
std::vector<Invite> to_invites(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<Invite> out;
    for (const auto& [token, room] : pairs) out.push_back(Invite{token, room});
    return out;
}

}  // namespace

Json room_summary(App& app) {
    auto room = open_room(app);
    if (!room) return nullptr;
    // The own id's name is set to the App's current name, so the summary always shows it.
    room->names[own_id_text(app)] = app.name.get();
    Json names = Json::object();
    for (const auto& [id, name] : room->names) names[id] = name;
    return Json{{"id", room->id}, {"name", room->name}, {"members", room->members}, {"names", std::move(names)}};
}

std::vector<Json> asks_list(PeerNet& net) {
    return net.join_asks.with([](std::vector<JoinAsk>& asks) {
        const Instant now = MonoClock::now();
        // Waiting asks past ask_expiry are erased under the lock. Settled asks are kept but not
        // listed.
        std::erase_if(asks, [&](const JoinAsk& a) { return a.state == ask_waiting && now - a.time >= ask_expiry; });
        std::vector<Json> out;
        for (const JoinAsk& a : asks)
            if (a.state == ask_waiting) out.push_back(Json{{"id", a.id}, {"name", a.name}});
        return out;
    });
}

std::vector<Json> read_asks(const Json& value) {
    std::vector<Json> out;
    if (!value.is_array()) return out;
    for (const Json& item : value) {
        auto id = string_field(item, "id");
        // Items without a string id that reads as a node id are dropped. Names are cleaned and cut
        // to join_name_max_chars.
        if (!id || !reads_as_node_id(*id)) continue;
        out.push_back(Json{{"id", *id}, {"name", clean_line(text_of(item, "name"), join_name_max_chars)}});
    }
    return out;
}

void announce_asks(PeerNet& net) {
    auto room = active_room_id(*net.app);
    // Without an active room, no announcement is sent.
    if (!room) return;
    send_to_members(*net.app, Json{{"t", "asks"}, {"room", *room}, {"asks", asks_list(net)}});
}

void answer_join_ask(PeerNet& net, const std::string& id, bool approve) {
    // settle_ask is true when the ask is held here, and then the new list is announced. Otherwise
    // the answer is forwarded to members so the one holding the ask can settle it.
    bool here = net.join_asks.with([&](std::vector<JoinAsk>& asks) { return settle_ask(asks, id, approve); });
    if (here) announce_asks(net);
    else send_to_members(*net.app, Json{{"t", "answer"}, {"id", id}, {"approve", approve}});
}

void install_join_hooks(std::shared_ptr<PeerNet> net) {
    RoomHooks& hooks = room_hooks();
    // Each hook captures the shared PeerNet, so it stays alive as long as the hooks hold it.
    hooks.answer_join_ask = [net](App&, const std::string& id, bool approve) { answer_join_ask(*net, id, approve); };
    hooks.clear_join_asks = [net](App&) { net->join_asks.with([](std::vector<JoinAsk>& asks) { asks.clear(); }); };
    hooks.announce_asks = [net](App&) { announce_asks(*net); };
    hooks.waiting_asks = [net](App&) { return asks_list(*net); };
}

JoinJudgement judge_join(PeerNet& net, const std::string& peer, const Json& request) {
    App& app = *net.app;
    // Anything other than a "join" message gets a default JoinJudgement.
    if (text_of(request, "t") != "join") return {};
    auto room = current_room(app);
    // No real open room: say so instead of turning the joiner away as a non-member, which it
    // would take for a removal.
    if (!room) {
        log_info("peer", "refused a join from {}: the invite is for a room that is not open here", short_id(peer));
        return {JoinOutcome::refused, Json{{"elsewhere", true}, {"ok", false}}, no_room_reason};
    }
    const std::string token = text_of(request, "token");
    const std::string name = clean_line(text_of(request, "name"), join_name_max_chars);
    auto record = room_by_id(app, *room);
    // The peer counts as removed when it is listed in the room record's removed list.
    const bool removed = record && std::find(record->removed.begin(), record->removed.end(), peer) != record->removed.end();
    std::optional<std::string> open_id = *room;
    // Locks are taken in a fixed order: invites, then join asks. register_join_ask works on a copy
    // of the invites, and afterwards every App pair whose token is no longer in that copy is
    // erased.
    uint8_t result = app.invites.with([&](std::vector<std::pair<std::string, std::string>>& pairs) {
        std::vector<Invite> invites = to_invites(pairs);
        uint8_t r = net.join_asks.with([&](std::vector<JoinAsk>& asks) {
            return register_join_ask(invites, asks, open_id, token, peer, name, removed, MonoClock::now());
        });
        std::erase_if(pairs, [&](const auto& p) {
            return std::none_of(invites.begin(), invites.end(), [&](const Invite& i) { return i.token == p.first; });
        });
        return r;
    });
    switch (result) {
        case join_result::waiting:
            // A repeat from an already waiting joiner is not announced again; a new waiting ask
            // is.
            return {JoinOutcome::waiting, Json{{"wait", true}}};
        case join_result::new_waiting:
            announce_asks(net);
            return {JoinOutcome::waiting, Json{{"wait", true}}};
        case join_result::elsewhere:
            log_info("peer", "refused a join from {}: the invite is for a room that is not open here", short_id(peer));
            return {JoinOutcome::refused, Json{{"elsewhere", true}, {"ok", false}}};
        case join_result::removed:
            log_info("peer", "refused a join from {}: the ID was removed from room {}", short_id(peer), *room);
            return {JoinOutcome::refused, Json{{"ok", false}, {"removed", true}}};
        case join_result::declined:
            log_info("peer", "declined a join from {} to room {}", short_id(peer), *room);
            announce_asks(net);
            return {JoinOutcome::refused, Json{{"declined", true}}};
        case join_result::approved:
            // The member is added before room_summary, so the approved joiner is told about the
            // room.
            announce_asks(net);
            add_room_member(app, *room, peer);
            log_info("peer", "admitted {} to room {}", short_id(peer), *room);
            return {JoinOutcome::approved, Json{{"ok", true}, {"room", room_summary(app)}}};
        // Any other result, such as an invalid token, is refused without a distinct flag.
        default:
            log_info("peer", "refused a join from {}: the invite is not valid", short_id(peer));
            return {JoinOutcome::refused, Json{{"ok", false}}};
    }
}

bool admits_peer(PeerNet& net, const PublicKey& node) {
    // Members are always admitted. Strangers are admitted only with an approved ask or a waiting
    // ask younger than ask_expiry.
    if (peer_find(*net.app, node)) return true;
    const std::string id = node_id_of(node);
    return net.join_asks.with([&](const std::vector<JoinAsk>& asks) {
        const Instant now = MonoClock::now();
        return std::any_of(asks.begin(), asks.end(), [&](const JoinAsk& a) {
            return a.id == id && (a.state == ask_approved || (a.state == ask_waiting && now - a.time < ask_expiry));
        });
    });
}

namespace {

asio::awaitable<void> default_session(std::shared_ptr<PeerNet> net, std::shared_ptr<quic::PeerConn> conn) {
    const PublicKey node = conn->remote_node_id();
    // check_duplicate decides whether this connection is the one kept for the node; if not, no
    // session runs.
    const bool ours = co_await check_duplicate(net, node, conn);
    if (!ours) co_return;
    co_await run_session(net, node, conn, Direction::incoming);
}

}  // namespace

asio::awaitable<void> handle_incoming_connection(std::shared_ptr<PeerNet> net, std::shared_ptr<quic::PeerConn> conn,
                                                 StrangerLimits limits, SessionRunner session) {
    App& app = *net->app;
    // The "offline" test switch refuses every incoming connection.
    if (test_switch(app.data_dir, "offline")) {
        conn->close(offline_code, std::string(offline_reason));
        co_return;
    }
    const PublicKey node = conn->remote_node_id();
    const std::string peer = node_id_of(node);
    bool member = peer_find(app, node);
    if (!member) {
        // A stranger: only join requests, one stream at a time, within a time and request budget that a
        // join waiting for a person to decide renews, however long the decision takes.
        quic::Deadline until = quic::deadline_in(limits.total);
        // `first` is true only for the first request. A non-join as the very first request closes
        // the connection; later ones just finish their stream.
        bool first = true;
        uint32_t requests = 0;
        for (;;) {
            if (requests >= limits.max_requests) {
                conn->close(stranger_limit_code, std::string(stranger_limit_reason));
                co_return;
            }
            // Accept waits no longer than the overall deadline. Timing out closes with the limit
            // code; any other failure closes as not a member.
            auto accepted = co_await conn->accept_bi(until);
            if (!accepted) {
                if (quic::Clock::now() >= until) conn->close(stranger_limit_code, std::string(stranger_limit_reason));
                else conn->close(not_member_code, std::string(not_member_reason));
                co_return;
            }
            ++requests;
            std::shared_ptr<quic::BiStream> stream = *accepted;
            // Each stream gets its own deadline, capped by the overall one.
            const quic::Deadline stream_until = std::min(until, quic::deadline_in(limits.per_stream));
            auto bytes = co_await stream->read_to_end(join_request_limit, stream_until);
            // Unreadable or non-JSON requests still count toward the budget and end the
            // first-request grace.
            if (!bytes) {
                first = false;
                continue;
            }
            auto request = parse_json(*bytes);
            if (!request) {
                first = false;
                continue;
            }
            JoinJudgement judged = judge_join(*net, peer, *request);
            if (judged.outcome == JoinOutcome::not_join) {
                (void)co_await stream->finish(stream_until);
                if (first) {
                    conn->close(not_member_code, std::string(not_member_reason));
                    co_return;
                }
                continue;
            }
            std::string answer = to_json_text(judged.answer);
            auto written = co_await stream->write(std::move(answer), true, stream_until);
            // Delivery is awaited before any close, so the answer reaches the joiner first.
            if (written) (void)co_await stream->wait_delivered(stream_until);
            first = false;
            // When the answer could not be written, its outcome is not acted on.
            if (!written) continue;
            if (judged.outcome == JoinOutcome::waiting) {
                // A waiting join renews the whole budget, so a person's decision may take any
                // time.
                until = quic::deadline_in(limits.total);
                requests = 0;
                conn->extend_unadmitted();
                continue;
            }
            if (judged.outcome == JoinOutcome::refused) {
                conn->close(not_member_code, std::string(judged.close_reason));
                co_return;
            }
            break;  // approved
        }
        // After approval, the peer must now be found as a member, or the connection is closed.
        if (!peer_find(app, node)) {
            conn->close(not_member_code, std::string(not_member_reason));
            co_return;
        }
    }
    conn->admit();
    // A given SessionRunner replaces the default duplicate check and session.
    if (session) co_await session(net, conn);
    else co_await default_session(net, conn);
}

asio::awaitable<void> peer_accept_task(std::shared_ptr<PeerNet> net, std::shared_ptr<quic::Endpoint> endpoint,
                                       StrangerLimits limits, SessionRunner session) {
    auto executor = co_await asio::this_coro::executor;
    // The check holds only a weak pointer, so it does not keep PeerNet alive; once PeerNet is
    // gone, every node is refused.
    endpoint->set_admission_check([weak = std::weak_ptr<PeerNet>(net)](const quic::NodeId& node) {
        auto n = weak.lock();
        return n && admits_peer(*n, node);
    });
    for (;;) {
        auto conn = co_await endpoint->accept(quic::no_deadline);
        // A failed accept ends the task. Each accepted connection runs in its own detached
        // coroutine, so one slow joiner does not hold up the others.
        if (!conn) co_return;
        asio::co_spawn(executor, handle_incoming_connection(net, *conn, limits, session), asio::detached);
    }
}

}  // namespace qvn::net
