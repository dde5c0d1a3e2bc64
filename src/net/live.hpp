#pragma once
// Live pictures: each sync round asks the connected member with a "live" request whether it shares
// a capture now, telling it whether this PC's window watches it; the answer names the capture, its
// start and, per track ("v" then "m"), the newest piece and the recording it belongs to. The answer
// is kept in the member's peer entry, where the window state reads it.
//
// Wire form, frozen: request {"t":"live","watch":bool}; answer {"sharing":flag} without a capture,
// else {"sharing":true,"capture","start_us","n":[v,m],"set":[v,m]}.
//
// Everything here takes one lock at a time (the peer table's or the watch list's), never across a
// wait.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/app.hpp"
#include "base/json.hpp"
#include "quic/endpoint.hpp"
#include "record/recorder.hpp"

namespace qvn::net {

inline constexpr auto live_watch_window = std::chrono::seconds(5);

// An answer read in the order of its rules: none unless "sharing" is true; an empty capture when
// "capture" is missing or null; none for a capture that is not 1 to 20 digits; bad "n" or "set"
// entries count as 0 and none, the rest is kept.
std::optional<SharingInfo> read_sharing_answer(const Json& answer);

// The newest entry of a track's list: its number (0 for an empty list) and its recording.
std::pair<uint32_t, std::optional<std::string>> newest_piece(const std::vector<RecentPiece>& pieces);

// {"sharing": flag} without a live capture, else the capture's full answer.
Json build_sharing_answer(const std::optional<LiveRecordingInfo>& live, bool flag);

// The answer to a member's "live" request: notes its watch (unless "watch" is false), and shares
// this PC's live capture when it records pictures in the open room.
std::string answer_live(App& app, const PublicKey& sender, const Json& request);

// Asks the member (10 s) and stores what it said, or none, in its peer entry.
asio::awaitable<std::optional<SharingInfo>> send_live_watch(std::shared_ptr<App> app, PublicKey member,
                                                            std::shared_ptr<quic::PeerConn> conn, bool watched);

// The time since the window's watch list was last set, when it names the member.
std::optional<MonoClock::duration> watching_since(App& app, std::string_view member_text);
// The window shows the member's live picture now: it is in the list and the list is less than 5
// whole seconds old.
bool window_watches(App& app, std::string_view member_text);

// Notes a live picture that fell behind for the member, at most once a minute.
void log_live_restart(App& app, const PublicKey& member);

}  // namespace qvn::net
