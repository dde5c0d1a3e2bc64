#include "ops/diag_report.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "app/diag_hooks.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "diag/crash.hpp"
#include "diag/hide.hpp"
#include "diag/log.hpp"
#include "diag/recent_log.hpp"
#include "net/clock.hpp"
#include "net/flow.hpp"
#include "net/member_checks.hpp"
#include "net/peer_requests.hpp"
#include "net/relays.hpp"
#include "ops/feedback.hpp"
#include "ops/maintenance.hpp"
#include "ops/window_commands.hpp"
#include "ops/state_sets.hpp"
#include "platform/process.hpp"
#include "platform/web_engine.hpp"
#include "quic/network_check.hpp"
#include "record/encoders.hpp"
#include "record/ffmpeg.hpp"
#include "record/self_test.hpp"
#include "record/workers.hpp"
#include "roomlog/digest.hpp"
#include "rooms/views.hpp"

namespace qvn {

namespace {

using namespace std::chrono_literals;

constexpr auto command_limit = 30s;
constexpr std::string_view default_report_base = "https://reports.qo-mirrowen.app";

std::string home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !is_valid_utf8(home)) return {};
    return home;
}

std::optional<std::string> own_home_relay(App& app) {
    if (!app.endpoint) return std::nullopt;
    return home_relay(*app.endpoint);
}

// The third piece of an address split at "/": the host and port of "scheme://host:port/...".
std::optional<std::string> address_host(std::string_view address) {
    size_t first = address.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    size_t second = address.find('/', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    size_t end = address.find('/', second + 1);
    return std::string(address.substr(second + 1, end == std::string_view::npos ? end : end - second - 1));
}

std::string first_line(std::string_view text) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

std::string captured_or_unavailable(Command command) {
    auto out = run_captured_text(std::move(command), command_limit);
    return out ? *out : "unavailable: " + out.error();
}

std::vector<std::string> split_log_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        auto end = text.find('\n', from);
        std::string_view line = text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        from = end + 1;
    }
    return lines;
}

template <class T>
std::string join(const std::vector<T>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

// --- environment check of this PC

CheckItem web_engine_item(App& app) {
    CheckItem item{{}, "WebView2"};
    // Without a window host nothing draws pages, so there is no engine to name.
    if (app.handle)
        item.lines.push_back(
            with_text_arg(check_line("ok", "WebView2 runtime {version}"), "version", web_engine_version()));
    else
        item.lines.push_back(with_text_arg(check_line("fail", "WebView2 runtime missing: {error}"), "error", "no window"));
    return item;
}

CheckItem screen_item() { return CheckItem{capture_self_test(), "Screen capture"}; }

CheckItem sound_item(App& app) {
    CheckItem item{{}, "App sound"};
    auto sinks = run_captured_text(Command("pactl", {"list", "short", "sinks"}), command_limit);
    if (!sinks) {
        item.lines.push_back(
            with_text_arg(check_line("fail", "Could not list playback devices: {error}"), "error", sinks.error()));
    } else {
        uint64_t count = 0;
        for (const auto& line : split_log_lines(*sinks))
            if (!trim_white_space(line).empty()) ++count;
        if (count > 0)
            item.lines.push_back(with_number_arg(check_line("ok", "{count} playback device(s)"), "count", count));
        else
            item.lines.push_back(check_line("warn", "No playback device: there is no app sound to capture on this PC"));
    }
    bool shared = app.recorder.source.with([](const Json& source) { return !source.is_null(); });
    if (!shared)
        item.lines.push_back(check_line("info", "No screen is shared, so its sound is not checked"));
    else
        item.lines.push_back(check_line("ok", "The shared screen's sound can be captured"));
    return item;
}

CheckItem encoder_item(App& app) {
    CheckItem item{{}, "Encoder"};
    EncoderChoice choice = pick_encoder(codec_list(app));
    std::string ffmpeg = ffmpeg_exe_path();
    if (!ffmpeg.empty() && ffmpeg.front() == '/') {
        item.lines.push_back(with_text_arg(
            with_text_arg(check_line("ok", "Recording with {encoder} ({codec})"), "encoder", choice.name), "codec",
            choice.codec));
    } else {
        item.lines.push_back(check_line("fail", "ffmpeg is not installed yet; it is downloaded on first run"));
    }
    if (const UsableEncoders* usable = usable_encoders()) {
        for (const auto& [name, works] : *usable)
            item.lines.push_back(with_text_arg(
                check_line("info", works ? "Encoder {name} works" : "Encoder {name} is not available"), "name", name));
    }
    return item;
}

std::atomic<bool> settled{false};

Json network_json(App& app) {
    std::optional<quic::NetworkCheck> check = app.endpoint ? quic::network_check(*app.endpoint) : std::nullopt;
    if (!check) return nullptr;
    auto maybe = [](const std::optional<bool>& value) { return value ? Json(*value) : Json(nullptr); };
    return Json{{"captive_portal", nullptr},
                {"global_v4", check->global_v4},
                {"global_v6", check->global_v6},
                {"mapping_varies_v4", maybe(check->mapping_varies_v4)},
                {"mapping_varies_v6", maybe(check->mapping_varies_v6)},
                {"preferred_relay", own_home_relay(app).value_or("")},
                {"udp_v4", check->udp_v4},
                {"udp_v6", check->udp_v6}};
}

// --- report pieces

std::string peers_piece(App& app) {
    return app.peers.with([](const std::vector<PeerEntry>& peers) {
        std::vector<std::string> items;
        for (const PeerEntry& peer : peers) {
            std::string hello = peer.hello_info ? fmt::format("Some((\"{}\", {}))", peer.hello_info->first,
                                                              peer.hello_info->second)
                                                : "None";
            items.push_back(fmt::format("{} {}", short_id(peer.node_id), hello));
        }
        return join(items, ", ");
    });
}

std::string hardware_line() {
    auto probe = hardware_probe();
    if (!probe) return "hardware: not read yet";
    Json query = parse_json(trim_white_space(probe->text)).value_or(Json());
    std::vector<std::pair<std::string, std::string>> gpus;
    const Json& gpu = field(query, "gpu");
    auto take = [&](const Json& one) {
        std::string name = clean_line(string_field(one, "n").value_or(""), 80);
        if (!name.empty()) gpus.emplace_back(name, clean_line(string_field(one, "d").value_or(""), 80));
    };
    if (gpu.is_array())
        for (const Json& one : gpu) take(one);
    else if (gpu.is_object())
        take(gpu);
    std::optional<EncoderChoice> encoder;
    if (usable_encoders() != nullptr) encoder = pick_encoder(default_codecs());
    auto lower_has = [](std::string name, const std::vector<std::string_view>& words) {
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return name.find(w) != name.npos; });
    };
    std::string vendor = "?";
    const std::pair<std::string, std::string>* chosen = nullptr;
    if (encoder) {
        const std::string& n = encoder->name;
        static const std::vector<std::string_view> nvidia{"nvidia", "geforce"}, amd{"amd", "radeon"}, intel{"intel"};
        const std::vector<std::string_view>* words = nullptr;
        if (n.find("nvenc") != n.npos) vendor = "NVENC", words = &nvidia;
        else if (n.find("amf") != n.npos) vendor = "AMF", words = &amd;
        else if (n.find("qsv") != n.npos) vendor = "QSV", words = &intel;
        else vendor = "Software";
        for (const auto& g : gpus)
            if (words != nullptr && lower_has(g.first, *words)) {
                chosen = &g;
                break;
            }
    }
    if (chosen == nullptr)
        for (const auto& g : gpus)
            if (!lower_has(g.first, {"basic", "remote", "virtual", "mirror"})) {
                chosen = &g;
                break;
            }
    if (chosen == nullptr && !gpus.empty()) chosen = &gpus.front();
    std::string os;
    for (const char* key : {"os", "ver"}) {
        std::string part = clean_line(string_field(query, key).value_or(""), 80);
        if (part.empty()) continue;
        if (!os.empty()) os += " ";
        os += part;
    }
    uint64_t kb = uint_field(query, "kb").value_or(0);
    return fmt::format("hardware: gpu {} driver {} encoder {} {} cpu {} ram {} MB display {}x{} os {}",
                       chosen ? chosen->first : "?", chosen ? chosen->second : "?", vendor,
                       encoder ? encoder->codec : "?", clean_line(string_field(query, "cpu").value_or(""), 80),
                       kb / 1024, probe->display_width, probe->display_height, os);
}

std::string where_data_goes(const Json& flow) {
    std::string out = "where data goes\n";
    const Json& members = field(flow, "members");
    if (members.is_array()) {
        for (const Json& member : members) {
            auto path = string_field(member, "path");
            std::string way = !path ? "offline"
                              : *path == "direct" ? "direct"
                                                  : std::string("through the relay ") +
                                                        (string_field(member, "relay") ? "<host>" : "none");
            out += fmt::format("  member {}: {}\n", short_id(string_field(member, "id").value_or("")), way);
        }
    }
    out += fmt::format("  relay: {}\n", string_field(flow, "relay") ? "<host>" : "none");
    out += fmt::format("  update check: {}\n", string_field(field(flow, "update"), "host").value_or("?"));
    out += fmt::format("  feedback: {}, only when sent\n", string_field(field(flow, "report"), "host").value_or("?"));
    out += fmt::format("  time check: {}, {}\n", string_field(field(flow, "time"), "host").value_or("?"),
                       bool_field(field(flow, "time"), "ok").value_or(false) ? "ok" : "unreachable");
    auto download = string_field(flow, "download");
    out += fmt::format("  downloads: {}\n", download ? "ffmpeg from " + *download : "none now");
    const Json& api = field(flow, "api");
    out += fmt::format("  local API: {}\n", bool_field(api, "on").value_or(false) != true ? "off"
                                            : bool_field(api, "lan").value_or(false)      ? "on, also on the LAN"
                                                                                          : "on, this PC only");
    return out;
}

// How far each recording of the open room has arrived from each member.
std::string recordings_piece(App& app) {
    auto room = app.rooms.with([](const RoomList& rooms) { return rooms.active; });
    if (!room) return {};
    std::string out;
    const Json views = set_view_json(app, *room, member_log_digests(app, *room), {});
    if (!views.is_array()) return {};
    for (const Json& view : views) {
        out += fmt::format("set {}\n", string_field(view, "id").value_or(""));
        const Json& players = field(view, "players");
        if (!players.is_array()) continue;
        for (const Json& player : players) {
            std::vector<std::string> verified;
            if (const Json& by = field(player, "verified_by"); by.is_array())
                for (const Json& id : by)
                    if (id.is_string()) verified.push_back(short_id(id.get<std::string>()));
            const Json& have = field(player, "have");
            const Json& total = field(player, "total");
            const Json& parts = field(player, "parts");
            out += fmt::format("  {} have {} of {} B in {} parts verified by {}\n",
                               short_id(string_field(player, "owner").value_or("")),
                               have.is_null() ? "null" : to_json_text(have), total.is_null() ? "null" : to_json_text(total),
                               parts.is_array() ? parts.size() : 0, join(verified, ", "));
        }
    }
    return out;
}

}  // namespace

std::string report_endpoint_url() {
    const char* value = std::getenv("QVN_REPORT_URL");
    std::string base = value != nullptr && *value != '\0' ? value : std::string(default_report_base);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/v1/report";
}

std::string report_endpoint_host() { return address_host(report_endpoint_url()).value_or(""); }

CheckItem system_item(std::string_view version_text, std::string_view os_id, std::string_view version_id) {
    CheckItem item{{}, "Windows version"};
    if (version_text.empty()) {
        item.lines.push_back(check_line("warn", "Could not read the Windows build"));
        return item;
    }
    item.lines.push_back(with_text_arg(check_line("info", "Windows build {build}"), "build", version_text));
    // Debian 12 is the oldest release the app is built and tested for.
    uint64_t major = 0;
    auto [end, fault] = std::from_chars(version_id.data(), version_id.data() + version_id.size(), major);
    if (os_id == "debian" && fault == std::errc() && end != version_id.data() && major < 12)
        item.lines.push_back(with_text_arg(
            check_line("warn", "{system} is older than Debian 12, the oldest supported release"), "system",
            "Debian " + std::string(version_id)));
    return item;
}

std::vector<std::string> job_lines(const std::vector<MemberDigest>& digests) {
    std::map<std::string, Json> merged;
    for (const MemberDigest& digest : digests) {
        for (const auto& [key, row] : digest.digest->job_rows) {
            auto [at, fresh] = merged.try_emplace(key, Json{{"t_us", std::numeric_limits<int64_t>::min()}});
            if (job_rows_update(at->second, row)) at->second["by"] = short_id(digest.member);
        }
    }
    std::vector<Json> rows;
    for (auto& [key, row] : merged) rows.push_back(std::move(row));
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
        auto ta = int_field(a, "t_us"), tb = int_field(b, "t_us");
        if (!ta || !tb) return ta.has_value() && !tb.has_value();
        return *ta > *tb;
    });
    std::vector<std::string> lines;
    for (size_t i = 0; i < rows.size() && i < 40; ++i) {
        const Json& row = rows[i];
        std::string file = string_field(row, "file").value_or("?");
        file = file.substr(0, file.find('/'));
        std::string state = string_field(row, "state").value_or("?");
        std::string percent;
        if (state == "running") {
            if (auto progress = number_field(row, "progress"))
                percent = fmt::format(" {}%", static_cast<int64_t>(std::floor(*progress * 100)));
        }
        lines.push_back(fmt::format("  {} {} {}{} by {}", string_field(row, "plugin").value_or("?"), file, state,
                                    percent, string_field(row, "by").value_or("?")));
    }
    return lines;
}

static std::vector<std::string> jobs_piece(App& app) {
    auto room = app.rooms.with([](const RoomList& rooms) { return rooms.active; });
    if (!room) return {};
    return job_lines(member_log_digests(app, *room));
}

std::vector<std::string> names_to_hide(App& app) {
    std::vector<std::string> names{own_id_text(app)};
    std::vector<std::string> others = app.peers.with([](const std::vector<PeerEntry>& peers) {
        std::vector<std::string> ids;
        for (const PeerEntry& peer : peers) ids.push_back(hex_encode(peer.node_id));
        return ids;
    });
    app.rooms.with([&](const RoomList& rooms) {
        for (const Room& room : rooms.list)
            for (const auto& [id, name] : room.names) others.push_back(id);
    });
    std::erase(others, names.front());
    std::stable_sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());
    names.insert(names.end(), others.begin(), others.end());
    return names;
}

std::string hide_for_app(App& app, std::string_view text) {
    std::vector<std::string> folders{app.data_dir.string()};
    if (auto base = app.export_base.with([](const auto& value) { return value; })) folders.push_back(*base);
    return hide_private(text, home_folder(), names_to_hide(app), folders);
}

std::vector<CheckItem> environment_check_pc(App& app) {
    return {system_item(os_version_text(), os_release_field("ID"), os_release_field("VERSION_ID")),
            web_engine_item(app), screen_item(), sound_item(app), encoder_item(app)};
}

std::vector<CheckItem> environment_check_net(App& app) {
    std::optional<quic::NetworkCheck> check = app.endpoint ? quic::network_check(*app.endpoint) : std::nullopt;
    CheckItem relay{{}, "Relay server"};
    relay.lines.push_back(own_home_relay(app) ? check_line("ok", "A relay server is reachable")
                                              : check_line("warn", "No relay connection yet"));
    CheckItem udp{{}, "UDP"};
    udp.lines.push_back(check && check->udp_v4 ? check_line("ok", "UDP works") : check_line("warn", "UDP may be blocked"));
    CheckItem direct{{}, "Direct connections"};
    direct.lines.push_back(check && check->mapping_varies_v4 == true
                               ? check_line("warn", "This network changes the address per destination")
                               : check_line("ok", "This network allows direct connections"));
    direct.lines.push_back(
        check_line("info", "Windows may ask once to allow the app through the firewall; click Allow"));
    return {relay, udp, direct};
}

Json check_this_pc(App& app) {
    Json pc = check_items_json(environment_check_pc(app));
    Json net = check_items_json(environment_check_net(app));
    return Json{{"net", std::move(net)}, {"pc", std::move(pc)}};
}

void settle_once(App& app) {
    if (settled.exchange(true)) return;
    auto wait = [](auto&& done) {
        auto until = std::chrono::steady_clock::now() + 6s;
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    };
    wait([&] { return own_home_relay(app).has_value(); });
    wait([&] { return app.endpoint && quic::network_check(*app.endpoint).has_value(); });
}

Json data_flow_report(App& app) {
    Json members = app.peers.with([](const std::vector<PeerEntry>& peers) {
        Json list = Json::array();
        for (const PeerEntry& peer : peers) {
            Json path = nullptr, relay = nullptr;
            if (peer.connection && !peer.connection->close_reason()) {
                PathSummary summary = path_kind(peer.connection.get());
                if (summary.path != "none") path = summary.path;
                if (summary.relay) relay = *summary.relay;
            }
            list.push_back(Json{{"id", hex_encode(peer.node_id)}, {"path", path}, {"relay", relay}});
        }
        return list;
    });
    Json relay = nullptr;
    if (auto url = own_home_relay(app))
        if (auto parsed = parse_url(*url); parsed && !parsed->host.empty()) relay = parsed->host;
    Json download = nullptr;
    if (auto host = ffmpeg_download_host()) download = *host;
    std::string time_host = net::public_time_server;
    time_host = time_host.substr(0, time_host.find(':'));
    bool api_on = app.api.with([](bool on) { return on; });
    bool api_lan = app.api_reach_lan.with([](bool lan) { return lan; });
    Json flow = Json::object();
    flow["api"] = Json{{"lan", api_lan}, {"on", api_on}};
    flow["download"] = download;
    flow["members"] = std::move(members);
    flow["relay"] = relay;
    flow["report"] = Json{{"host", report_endpoint_host()}};
    flow["time"] = Json{{"host", time_host}, {"ok", bool_field(net::clock_status(), "ok").value_or(false)}};
    auto update = address_host(update_base_url());
    flow["update"] = Json{{"host", update ? Json(*update) : Json(nullptr)}};
    return flow;
}

std::string connection_report(App& app) {
    std::string out;
    EncoderChoice encoder = pick_encoder(default_codecs());
    out += fmt::format("encoder {} ({})\n", encoder.name, ffmpeg_exe_path());
    std::vector<std::string> probe;
    if (const UsableEncoders* usable = usable_encoders())
        for (const auto& [name, works] : *usable) probe.push_back(fmt::format("(\"{}\", {})", name, works));
    out += fmt::format("encoder probe [{}]\n", join(probe, ", "));
    auto socket_text = [](const asio::ip::udp::endpoint& addr) {
        auto ip = addr.address();
        return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), addr.port())
                          : fmt::format("{}:{}", ip.to_string(), addr.port());
    };
    std::vector<std::string> sockets;
    std::string relay = own_home_relay(app).value_or("");
    std::string own = own_id_text(app);
    std::string addr = fmt::format("{} relay {}", own, relay.empty() ? "none" : relay);
    if (app.endpoint) {
        for (const auto& a : app.endpoint->local_addrs()) sockets.push_back(socket_text(a));
        // The home router's mapping is an address peers are offered too.
        if (auto mapped = quic::mapped_address(*app.endpoint)) addr += " mapped " + socket_text(*mapped);
    }
    Json endpoint{{"addr", addr},
                  {"id", own},
                  {"net", network_json(app)},
                  {"relay", relay},
                  {"relay_connected", !relay.empty()},
                  {"relay_only", std::getenv("QVN_RELAY_ONLY") != nullptr},
                  {"sockets", "[" + join(sockets, ", ") + "]"}};
    out += "endpoint " + to_json_text(endpoint) + "\n";
    struct Row {
        std::string id;
        std::shared_ptr<quic::PeerConn> conn;
        std::optional<int64_t> offset;
    };
    auto rows = app.peers.with([](const std::vector<PeerEntry>& peers) {
        std::vector<Row> copy;
        for (const PeerEntry& peer : peers) copy.push_back({hex_encode(peer.node_id), peer.connection, peer.offset_us});
        return copy;
    });
    for (const Row& row : rows) {
        out += fmt::format("peer {} clock offset {} us\n", row.id,
                           row.offset ? fmt::format("Some({})", *row.offset) : "None");
        if (!row.conn) {
            out += "connection: none\n";
            continue;
        }
        out += fmt::format("connection to {}\n", short_id(row.conn->remote_node_id()));
        quic::PathInfo path = row.conn->path();
        std::string kind = path.kind == "relay" || path.kind == "direct" ? path.kind : "other";
        // The endpoint shows one path per connection, the one in use; it does not count lost packets.
        out += fmt::format("  path {} (selected) rtt {:.1f} ms sent {} B received {} B mtu {}\n", kind, path.rtt_ms,
                           path.bytes_sent, path.bytes_received, path.mtu ? std::to_string(*path.mtu) : "?");
        out += fmt::format("  total sent {} B received {} B lost packets ?\n", path.bytes_sent, path.bytes_received);
    }
    out += recordings_piece(app);
    out += "transfers\n";
    std::map<std::string, uint64_t> tally;
    for (const Json& flow : net::flow_list()) {
        auto text = [&](const char* key) { return string_field(flow, key).value_or("?"); };
        ++tally[fmt::format("{} {} {}", text("dir"), text("kind"), text("result"))];
    }
    for (const auto& [key, count] : tally) out += fmt::format("  {}: {}\n", key, count);
    out += "messages\n";
    for (const auto& [direction, kinds] : net::peer_message_counts())
        for (const auto& [kind, count] : kinds)
            out += fmt::format("  {} {}: {} ({} B)\n", direction, kind, count.count, count.bytes);
    out += "events\n";
    app.recent_notes.with([&](const std::deque<RecentNote>& notes) {
        for (const RecentNote& note : notes) out += fmt::format("  {} {}\n", note.t_us / 1000, note.line);
    });
    return out;
}

std::string diagnostics_report(App& app, const std::optional<std::string>& check_text) {
    auto read = read_file_if_exists(app.data_dir / "log.txt");
    std::string log = read && *read ? lossy_utf8(**read) : std::string();
    std::vector<std::string> lines = split_log_lines(log);
    if (lines.size() > 400) lines.erase(lines.begin(), lines.end() - 400);

    std::string text = fmt::format("qo-mirrowen {} on {} {}\n", app_version, "linux", os_version_text());
    text += fmt::format("previous version {}\n", app.previous_version.empty() ? "none" : app.previous_version);
    text += fmt::format("ffmpeg {}\n\n", first_line(captured_or_unavailable(Command(ffmpeg_exe_path(), {"-version"}))));
    text += fmt::format("peers {}\n\nenvironment check\n{}\n\n", peers_piece(app), check_text.value_or("not run"));
    text += connection_report(app);
    text += fmt::format("\n{}\n\n{}", hardware_line(), where_data_goes(data_flow_report(app)));
    auto warnings = warning_lines(log);
    if (warnings.size() > 50) warnings.erase(warnings.begin(), warnings.end() - 50);
    std::vector<std::string> warning_copies(warnings.begin(), warnings.end());
    text += "\nrecent errors\n" + join(warning_copies, "\n");
    auto jobs = jobs_piece(app);
    text += "\n\njobs\n" + (jobs.empty() ? std::string("  none") : join(jobs, "\n"));
    text += "\n\nrecent crashes\n" + read_crash_file(app.data_dir / "crash.txt");
    text += "\n\nrecent log\n" + join(lines, "\n");
    return hide_for_app(app, text);
}

std::string diagnostics_text(App& app, bool everyone) {
    settle_once(app);
    std::vector<CheckItem> items = environment_check_pc(app);
    for (CheckItem& item : environment_check_net(app)) items.push_back(std::move(item));
    std::vector<std::string> texts;
    for (const CheckItem& item : items) texts.push_back(item_text(item));
    std::string own = diagnostics_report(app, join(texts, "\n"));
    if (!everyone) return own;
    // Each member hid its own part; the headings' short ids stay as they are.
    std::string text = "=== this PC ===\n" + own + "\n";
    for (const auto& [label, report] : net::report_all_members(app))
        text += "\n=== member " + label + " ===\n" + report + "\n";
    return text;
}

std::string recent_log(App& app) {
    std::string text;
    for (const char* name : {"log.old.txt", "log.txt"}) {
        auto read = read_file_if_exists(app.data_dir / name);
        if (read && *read) text += lossy_utf8(**read);
    }
    return recent_log_gzip(hide_for_app(app, text));
}

void plug_diag_hooks() {
    DiagHooks& hooks = diag_hooks();
    hooks.diagnostics_text = [](App& app, bool everyone) { return diagnostics_text(app, everyone); };
    hooks.diagnostics_report = [](App& app, std::optional<std::string> check) {
        return diagnostics_report(app, check);
    };
    hooks.check_this_pc = [](App& app) { return check_this_pc(app); };
    hooks.settle_once = [](App& app) { settle_once(app); };
    window_services().report_diagnostics = [](App& app) -> Result<Json> { return report_diagnostics(app); };
    window_services().send_report = [](App& app, Json args) { return send_report(app, args); };
}

}  // namespace qvn
