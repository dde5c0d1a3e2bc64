/*
 * Builds, sends and applies the hello that opens a member session. build_hello gathers this PC's
 * name, room summary, session state, codecs and asks. Through have_logs it also adds the open
 * room's have map and log sizes, cached for one second. exchange_hello sends the hello and passes
 * the answer to apply_hello. apply_hello first records the sender's version fields. Only for a
 * member on this protocol does it go on, and it takes members, names, have map, asks and log sizes
 * only from a hello naming the open room.
 */
#include "net/hello.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/text.hpp"
#include "base/values.hpp"
#include "net/accept.hpp"
#include "net/holdings.hpp"
#include "net/peer_requests.hpp"
#include "net/recording_notices.hpp"
#include "rooms/invites.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/paths.hpp"
#include "rooms/room.hpp"
#include "rooms/views.hpp"

namespace qvn::net {

std::optional<std::vector<std::string>> read_codecs(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const Json& item : value)
        if (item.is_string()) {
            const std::string& s = item.get_ref<const std::string&>();
            // Unknown names and non-strings are dropped. For example, ["av1", 5, "vp9"] gives
            // {"av1"}, while [] or ["vp9"] give nullopt, just like a non-array.
            if (s == "h264" || s == "hevc" || s == "av1") out.push_back(s);
        }
    if (out.empty()) return std::nullopt;
    return out;
}

uint32_t hello_proto(const Json& hello) {
    auto n = uint_field(hello, "proto");
    // A value of 2^32 + 3 gives 3; a missing or unreadable field gives 0.
    return n ? static_cast<uint32_t>(*n & 0xffffffffu) : 0;
}

Json have_logs(PeerNet& net) {
    App& app = *net.app;
    auto room_id = active_room_id(app);
    if (!room_id) return Json::object();
    std::optional<Json> cached = net.hello_cache.with([&](PeerNet::HelloCache& c) -> std::optional<Json> {
        // The cache answers only for the same room and within one second of being made, so
        // switching rooms rebuilds it.
        if (c.valid && c.room == *room_id && MonoClock::now() - c.made < std::chrono::seconds(1)) return c.have_logs;
        return std::nullopt;
    });
    if (cached) return *cached;
    Json logs = Json::object();
    // Removed members' logs too: a PC that joins later pulls them from us.
    for (const MemberDigest& md : member_log_digests(app, *room_id)) {
        // Member ids come from rooms.json: only checked ones name a file.
        auto path = room_log_path(app, *room_id, md.member);
        std::error_code ec;
        // Without a path, the file system is not touched. A stat error, such as no file yet, also
        // reports 0.
        auto size = path ? std::filesystem::file_size(*path, ec) : 0;
        logs[md.member] = !path || ec ? uint64_t(0) : uint64_t(size);
    }
    Json have = Json::object();
    // Keys come from have_key, and only tracks with a run above 0 are listed.
    for (const auto& [key, run] : have_map(app, *room_id, recordings_of_room(member_log_digests(app, *room_id))))
        have[key] = run;
    Json out = {{"have", std::move(have)}, {"logs", std::move(logs)}};
    net.hello_cache.with([&](PeerNet::HelloCache& c) { c = {*room_id, MonoClock::now(), out, true}; });
    return out;
}

Json build_hello(PeerNet& net) {
    App& app = *net.app;
    Json hello = {{"t", "hello"}, {"app", std::string(app_version)}, {"proto", protocol_version}};
    hello["name"] = app.name.get();
    hello["room"] = room_summary(app);
    hello["set"] = session_state(app);
    auto codecs = app.codecs.get();
    hello["codecs"] = codecs ? Json(*codecs) : Json(nullptr);
    hello["asks"] = asks_list(net);
    const Json counts = have_logs(net);
    // "have" and "logs" are merged at the top level. With no open room, have_logs gives {} and
    // neither key is sent.
    for (const auto& [key, value] : counts.items()) hello[key] = value;
    return hello;
}

uint32_t apply_hello(PeerNet& net, const PublicKey& node, const Json& hello) {
    App& app = *net.app;
    auto app_text = string_field(hello, "app");
    const uint32_t proto = hello_proto(hello);
    auto raw_name = string_field(hello, "name");
    // The name is cut to hello_name_max_chars (24) by clean_line; a missing name becomes empty.
    const std::string name = raw_name ? clean_line(*raw_name, hello_name_max_chars) : std::string();
    const std::string id = node_id_of(node);
    // An empty outer result means the sender has no peer entry. A set inner value marks a member
    // that has just joined and carries how long it has been known.
    auto joined = apply_hello_fields(app, node, app_text ? *app_text : std::string("unknown"), proto,
                                     read_codecs(field(hello, "codecs")), corrected_now_us());
    // A PC without an entry is no member: nothing of its hello is taken.
    if (!joined) return proto;
    if (*joined) {
        const std::string shown = name.empty() ? short_id(id) : name;
        emit_event(app, "joined", Json(shown));
        if (auto& notice = room_hooks().member_joined) {
            auto known = std::chrono::duration_cast<std::chrono::seconds>(**joined).count();
            // A known time of zero or less is passed as 0.
            notice(app, id, shown, known > 0 ? static_cast<uint64_t>(known) : 0);
        }
    }
    remember_member_name(app, id, name, true);
    // A hello on another protocol stops here. Its version fields and name are taken, but room,
    // maps and recording notice are not, and the caller still gets the number.
    if (proto != protocol_version) return proto;

    const Json& room = field(hello, "room");
    auto open_id = active_room_id(app);
    auto room_id = string_field(room, "id");
    // Members are added only from a hello naming the room that is open here.
    if (open_id && room_id && *room_id == *open_id) {
        const Json& members = field(room, "members");
        if (members.is_array())
            for (const Json& m : members)
                if (m.is_string()) add_room_member(app, *open_id, m.get_ref<const std::string&>());
        const Json& names = field(room, "names");
        if (names.is_object()) {
            const std::string own = own_id_text(app);
            for (const auto& [key, value] : names.items()) {
                // This PC's own id and keys not shaped like node ids are skipped, so a hello
                // cannot rename this PC.
                if (key == own || !reads_as_node_id(key)) continue;
                std::string n = value.is_string() ? clean_line(value.get_ref<const std::string&>(), hello_name_max_chars)
                                                  : std::string();
                remember_member_name(app, key, n, false);
            }
        }
        // The maps are applied only while the same room is still the open one.
        if (active_room_id(app) == open_id) {
            Json maps = {{"have", field(hello, "have")}, {"asks", read_asks(field(hello, "asks"))}};
            Json logs = Json::object();
            const Json& their_logs = field(hello, "logs");
            if (their_logs.is_object())
                for (const auto& [key, value] : their_logs.items()) logs[*open_id + "/" + key] = value;
            maps["logs"] = std::move(logs);
            apply_hello_maps(app, node, maps);
        }
    }
    // The recording notice is applied for any member on this protocol, whether or not the room
    // matched.
    apply_recording_notice(app, id, field(hello, "set"));
    return proto;
}

asio::awaitable<std::optional<uint32_t>> exchange_hello(std::shared_ptr<PeerNet> net, PublicKey node,
                                                        std::shared_ptr<quic::PeerConn> conn) {
    Json hello = build_hello(*net);
    auto answer = co_await request_with_timeout(conn, std::move(hello), request_timeout);
    if (!answer) co_return std::nullopt;
    // The connection is recorded once any answer arrives, even one that then fails to parse.
    set_hello_conn(*net->app, node, *conn);
    auto parsed = parse_json(*answer);
    // An unparsable answer gives nullopt, with the connection already set.
    if (!parsed) co_return std::nullopt;
    uint32_t proto = apply_hello(*net, node, *parsed);
    co_return proto;
}

}  // namespace qvn::net
