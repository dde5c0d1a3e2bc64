/*
 * Serves the requests members open on a QUIC connection. Each accepted bidirectional stream gets a
 * detached coroutine that reads the whole request within 30 s, parses it as JSON and admits it
 * only from a known peer whose protocol was accepted, or for a hello. Piece streams and speed
 * answers write their own replies. Every other admitted kind goes through answer_request, which
 * dispatches on the kind to a handler returning a text answer or none. Unadmitted or unanswered
 * requests still get an empty, finished reply.
 */
#include "net/peer_handler.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <asio/post.hpp>

#include "base/text.hpp"
#include "base/values.hpp"
#include "net/accept.hpp"
#include "net/broadcast.hpp"
#include "net/flow.hpp"
#include "net/hello.hpp"
#include "net/live.hpp"
#include "net/member_checks.hpp"
#include "net/party.hpp"
#include "net/peer_requests.hpp"
#include "net/piece_stream.hpp"
#include "net/pull.hpp"
#include "net/recording_notices.hpp"
#include "net/speed.hpp"
#include "roomlog/log.hpp"
#include "rooms/invites.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/members.hpp"
#include "rooms/room.hpp"

namespace qvn::net {

namespace {

// Bounds reading and writing an ordinary request and the wait for its delivery.
constexpr std::chrono::seconds stream_limit{30};

std::string ok_answer() { return "ok"; }

// Answers with the raw bytes of the named member's log from the count "from" on, checked against
// the sender's membership of the room.
std::optional<std::string> answer_pull(PeerNet& net, const PublicKey& sender, const Json& request) {
    App& app = *net.app;
    const std::string room = text_of(request, "room");
    const std::string of = text_of(request, "of");
    // The room must be a safe id of a listed room the asker belongs to, "of" a member's node id.
    if (!safe_id(room) || !reads_as_node_id(of)) return std::nullopt;
    if (!is_room_member(app, room, node_id_of(sender), of)) return std::nullopt;
    auto path = room_log_path(app, room, of);
    if (!path) return std::nullopt;
    auto bytes = read_pull_answer(*path, count_of(request, "from"));
    if (!bytes || bytes->empty()) return std::nullopt;
    // Counted only when bytes go out; an empty read answers nothing.
    record_flow("out", sender, of, bytes->size());
    return std::string(bytes->begin(), bytes->end());
}

// A refused or unmatched decision is still answered "ok".
std::optional<std::string> answer_answer(PeerNet& net, const PublicKey& sender, const Json& request) {
    App& app = *net.app;
    const std::string requester = text_of(request, "id");
    const bool approve = flag_of(request, "approve");
    // Only a current member of the open room may decide, never on its own request, and only an
    // ask made with an invite to that room.
    auto room = open_room(app);
    bool settled = false;
    if (may_answer_ask(room, node_id_of(sender), requester)) {
        // The invites are read before the asks lock is taken.
        auto invites = app.invites.get();
        settled = net.join_asks.with([&](std::vector<JoinAsk>& asks) {
            for (JoinAsk& ask : asks) {
                // The first waiting ask of the requester decides: if no invite token of it maps to
                // the open room, the search ends with false.
                if (ask.id != requester || ask.state != ask_waiting) continue;
                bool for_room = false;
                for (const auto& [token, invite_room] : invites)
                    for_room = for_room || (token == ask.token && invite_room == room->id);
                if (!for_room) return false;
                return settle_ask(asks, requester, approve);
            }
            return false;
        });
    }
    // Announced after the asks lock is released, and only when an ask changed.
    if (settled) announce_asks(net);
    return ok_answer();
}

std::optional<std::string> answer_asks(PeerNet& net, const PublicKey& sender, const Json& request) {
    // Asks for any room but the open one get no answer.
    if (!is_open_room(*net.app, text_of(request, "room"))) return std::nullopt;
    set_peer_asks(*net.app, sender, read_asks(field(request, "asks")));
    return ok_answer();
}

std::optional<std::string> answer_remove(PeerNet& net, const Json& request) {
    if (!is_open_room(*net.app, text_of(request, "room"))) return std::nullopt;
    // The sync loops start their next round now; the removal itself comes from the signed records.
    net.app->live_wake.raise();
    return ok_answer();
}

std::optional<std::string> answer_codecs(PeerNet& net, const PublicKey& sender, const Json& request) {
    set_peer_codecs(*net.app, sender, read_codecs(field(request, "codecs")));
    return ok_answer();
}

std::optional<std::string> answer_speaking(PeerNet& net, const PublicKey& sender, const Json& request) {
    App& app = *net.app;
    const bool on = flag_of(request, "on");
    std::optional<Json> mic = note_member_mic(field(request, "mic"));
    // Without a previous state from set_speaking, no event is emitted.
    auto before = set_speaking(app, sender, on, mic);
    const std::string from = node_id_of(sender);
    if (before && *before != on) emit_event(app, "speaking", Json{{"from", from}, {"on", on}});
    // The mic event fires whenever a mic came with the request, even if speaking did not change.
    if (before && mic) emit_event(app, "mic", Json{{"from", from}, {"mic", *mic}});
    return ok_answer();
}

std::optional<std::string> answer_rec(PeerNet& net, const PublicKey& sender, const Json& request) {
    handle_rec_message(net.app, node_id_of(sender), request);
    return ok_answer();
}

}  // namespace

std::optional<std::string> answer_request(PeerNet& net, const PublicKey& sender, const quic::PeerConn& conn,
                                          const Json& request) {
    App& app = *net.app;
    auto kind = request_kind(request);
    if (!kind) return std::nullopt;
    const std::string& t = *kind;
    if (t == "hello") {
        apply_hello(net, sender, request);
        // A hello also records this connection for the sender.
        set_hello_conn(app, sender, conn);
        return to_json_text(build_hello(net));
    }
    if (t == "join") return to_json_text(Json{{"ok", true}, {"room", room_summary(app)}});
    if (t == "ping") {
        int64_t now = corrected_now_us();
        std::string out(8, '\0');
        // The corrected time in microseconds as 8 bytes, lowest first: 258 gives 0x02, 0x01, then
        // six zeros. The cast to unsigned carries a negative time as its two's complement.
        for (int i = 0; i < 8; ++i) out[i] = char(uint64_t(now) >> (8 * i));
        return out;
    }
    if (t == "pull") return answer_pull(net, sender, request);
    if (t == "answer") return answer_answer(net, sender, request);
    if (t == "asks") return answer_asks(net, sender, request);
    if (t == "remove") return answer_remove(net, request);
    if (t == "codecs") return answer_codecs(net, sender, request);
    if (t == "speaking") return answer_speaking(net, sender, request);
    if (t == "rec") return answer_rec(net, sender, request);
    if (t == "party") return answer_party(app, sender, request);
    if (t == "draw") return answer_draw(app, sender, request);
    if (t == "live") return answer_live(app, sender, request);
    if (t == "check") return answer_check(app);
    if (t == "report") return answer_report(app);
    // The other kinds answer nothing until their services exist on this PC.
    return std::nullopt;
}

asio::awaitable<Status> handle_peer_stream(std::shared_ptr<PeerNet> net, std::shared_ptr<quic::PeerConn> conn,
                                           std::shared_ptr<quic::BiStream> stream) {
    // One deadline covers both reading the request and writing its answer.
    const quic::Deadline until = quic::deadline_in(stream_limit);
    auto bytes = co_await stream->read_to_end(request_limit, until);
    if (!bytes) co_return error(bytes.error());
    auto request = parse_json(*bytes);
    if (!request) co_return error("the request is not JSON");
    const PublicKey sender = conn->remote_node_id();
    App& app = *net->app;
    std::optional<std::string> answer;
    const auto kind = request_kind(*request);
    const bool is_hello = kind == std::optional<std::string>("hello");
    // Hello skips the protocol check so a known peer can negotiate; an unknown peer is never
    // admitted.
    const bool admitted = peer_find(app, sender) && (is_hello || protocol_accepted(app, sender));
    if (admitted) {
        stream->set_priority(urgency_for(request_priority));
        count_peer_message("in", kind, bytes->size());
    }
    // Follow streams run without a deadline and finish the stream after the last piece.
    if (admitted && kind == std::optional<std::string>("follow")) {
        // A piece stream runs as long as there are pieces to send: no time limit.
        auto served = co_await serve_recording_pieces(app, conn, stream, std::move(*request));
        if (!served) co_return served;
        co_return co_await stream->finish(quic::no_deadline);
    }
    // The speed answer is paced against this PC's upload limit, so it is written as it goes.
    if (admitted && kind == std::optional<std::string>("speed")) co_return co_await answer_speed(app, stream, *request);
    // An unadmitted request keeps an empty answer.
    if (admitted) answer = answer_request(*net, sender, *conn, *request);
    std::string out = answer ? std::move(*answer) : std::string();
    // The reply is written with the stream's end, so an empty answer reaches the asker as an ended
    // stream.
    auto written = co_await stream->write(std::move(out), true, until);
    if (!written) co_return error(written.error());
    co_return Status{};
}

namespace {

asio::awaitable<void> serve_one(std::shared_ptr<PeerNet> net, std::shared_ptr<quic::PeerConn> conn,
                                std::shared_ptr<quic::BiStream> stream) {
    auto done = co_await handle_peer_stream(std::move(net), std::move(conn), stream);
    // Only a handled stream waits for delivery, bounded by the same 30 s; the result is ignored.
    if (done) (void)co_await stream->wait_delivered(quic::deadline_in(stream_limit));
}

}  // namespace

asio::awaitable<void> serve_peer_streams(std::shared_ptr<PeerNet> net, std::shared_ptr<quic::PeerConn> conn) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto stream = co_await conn->accept_bi(quic::no_deadline);
        // A failed accept ends the loop; each stream runs detached so a slow request never holds
        // up the next accept.
        if (!stream) co_return;
        asio::co_spawn(executor, serve_one(net, conn, *stream), asio::detached);
    }
}

}  // namespace qvn::net
