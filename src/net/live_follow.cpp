/*
 * Runs a loop that follows one track of a member's live capture. Each pass first checks that the
 * room, connection and peer entry are still current. It then asks the member for its live state
 * and switches to a newly named capture. Finally it fetches pieces from the member's newest number
 * into that capture's folder. Passes are spaced by live_pass_pause. The RunningTransfer held for
 * the loop's whole life keeps the transfer key registered until the coroutine returns.
 */
#include "net/live_follow.hpp"

#include <fstream>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/values.hpp"
#include "net/fetch.hpp"
#include "net/fetch_task.hpp"
#include "net/live.hpp"
#include "net/peer_table.hpp"
#include "net/relays.hpp"
#include "record/pieces.hpp"
#include "rooms/paths.hpp"
#include "rooms/room.hpp"

namespace qvn::net {

namespace {

namespace fs = std::filesystem;

// An init.mp4 that cannot be read counts as missing, so the member sends it.
bool readable_init(const fs::path& folder) {
    // Errors from the file check go into ec, so a missing or unreachable file simply gives false
    // instead of throwing.
    std::error_code ec;
    const fs::path init = folder / std::string(init_segment_name);
    if (!fs::is_regular_file(init, ec)) return false;
    std::ifstream in(init, std::ios::binary);
    // Actually opening the file also catches one that exists but cannot be read.
    return in.good();
}

asio::awaitable<void> pause(MonoClock::duration d) {
    // The timer is bound to the coroutine's own executor, so the pause suspends only this loop.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::string live_transfer_key(const std::string& member_text, uint64_t conn_id, const std::string& room, int track) {
    return fmt::format("live/{}/{}/{}/{}", member_text, conn_id, room, live_series(track));
}

asio::awaitable<void> live_follow(std::shared_ptr<App> app, PublicKey member, std::shared_ptr<quic::PeerConn> conn,
                                  std::string room, std::string key, int track) {
    // This object is destroyed on every co_return, which takes the transfer key away with the
    // loop.
    RunningTransfer running(app, std::move(key));
    const std::string owner = node_id_of(member);
    const std::string series = live_series(track);
    std::string following;

    for (;;) {
        // These checks run before any request each pass, so a room change, a closed connection or
        // a vanished member ends the loop without another exchange.
        if (active_room_id(*app) != std::optional<std::string>(room)) co_return;
        if (conn->close_reason()) co_return;
        if (!peer_find(*app, member)) co_return;

        auto answer = co_await send_live_watch(app, member, conn, window_watches(*app, owner));
        if (!answer) co_return;
        // Any change of name, including to or from empty, switches the followed capture. Older
        // standby captures are pruned only for a non-empty name that has a folder.
        if (answer->capture != following) {
            following = answer->capture;
            if (!following.empty())
                if (auto standby = capture_dir(*app, room, std::nullopt, owner, following, series))
                    prune_standby_captures(*standby);
        }
        const uint32_t n = answer->n[size_t(track)];
        const std::optional<std::string> set = answer->set[size_t(track)];
        // A capture outside a recording is followed only while the window shows it.
        if (!set && !window_watches(*app, owner)) co_return;
        // When there is nothing to fetch yet, or the picture track would go over a relay path, the
        // loop waits a pass and asks again instead of ending.
        if (n == 0 || (track == 0 && path_kind(conn.get()).path == "relay")) {
            co_await pause(live_pass_pause);
            continue;
        }
        auto target = capture_dir(*app, room, set, owner, following, series);
        if (!target) co_return;

        Json request{{"t", "follow"}, {"room", room},   {"owner", owner}, {"capture", following},
                     {"series", series}, {"from", n},   {"at", 0},        {"init", !readable_init(*target)},
                     {"live", true}};
        if (set) request["set"] = *set;

        bool unwanted = false;
        FetchOptions options;
        // The fetch calls this every wanted_check. It sets unwanted so the loop can tell a stop
        // for that reason from a normal end.
        options.still_wanted = [&, app_ref = app.get()] {
            const bool wanted = set.has_value() || window_watches(*app_ref, owner);
            if (!wanted) unwanted = true;
            return wanted;
        };
        options.wanted_check = std::chrono::duration_cast<std::chrono::milliseconds>(live_pass_pause);
        auto fetched = co_await fetch_pieces(app, conn, std::move(request), ExpectedFiles{}, std::move(options));
        // A fetch stopped because the capture is no longer wanted ends the follow even when it
        // returned a result.
        if (!fetched || unwanted) co_return;
        co_await pause(live_pass_pause);
    }
}

}  // namespace qvn::net
