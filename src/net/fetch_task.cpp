/*
 * Runs one history fetch from a planned member and cleans up after it. A RunningTransfer holds the
 * transfer key for as long as the coroutine lives, and fetch_pieces does the copying. On failure,
 * the reason goes into a debug note. A reason that starts with "too slow" also marks the member in
 * slow_members until slow_source_pause from now.
 */
#include "net/fetch_task.hpp"

#include <fmt/format.h>

#include "app/debug_note.hpp"
#include "base/text.hpp"
#include "base/values.hpp"
#include "net/fetch_planning.hpp"

namespace qvn::net {

namespace {

constexpr std::string_view too_slow_prefix = "too slow";

std::string compact(const Json& value) { return to_json_text(value); }

}  // namespace

// The erase runs under running_transfers' lock whenever the object is destroyed, including when
// the coroutine frame is destroyed without finishing.
RunningTransfer::~RunningTransfer() {
    app_->running_transfers.with([&](std::set<std::string>& keys) { keys.erase(key_); });
}

std::string fetch_label(const Json& request) {
    return fmt::format("{} {} {} from {}", string_field(request, "set").value_or(""),
                       short_id(string_field(request, "owner").value_or("")), compact(field(request, "series")),
                       compact(field(request, "from")));
}

asio::awaitable<void> fetch_task(std::shared_ptr<App> app, PublicKey member, std::shared_ptr<quic::PeerConn> conn,
                                 Json request, ExpectedFiles expected, std::string key, FetchOptions options) {
    // This is built first so that the key is released on every way out, including the early
    // co_return after success.
    RunningTransfer running(app, std::move(key));
    const Instant started = MonoClock::now();
    // The label is made before the request is moved into fetch_pieces.
    const std::string label = fetch_label(request);
    auto fetched = co_await fetch_pieces(app, conn, std::move(request), std::move(expected), options);
    if (fetched) co_return;
    const std::string member_text = node_id_of(member);
    const std::string& why = fetched.error();
    // This is a prefix test: a reason shorter than the prefix compares unequal.
    if (why.compare(0, too_slow_prefix.size(), too_slow_prefix) == 0)
        app->slow_members.with([&](std::map<std::string, Instant>& marks) {
            // It overwrites any earlier mark, so the pause restarts from this failure.
            marks[member_text] = MonoClock::now() + slow_source_pause;
        });
    debug_note(*app, started, fmt::format("{}: fetch from {} stopped: {}", label, short_id(member_text), why));
}

}  // namespace qvn::net
