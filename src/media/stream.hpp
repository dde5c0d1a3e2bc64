#pragma once
// The "qvn" scheme: what the window asks for to show thumbnails, play recorded tracks and follow
// members' live pictures. The page percent-encodes the whole path as one segment and may add
// "?from=<n>":
//
//   thumb/<room>/<recording>
//   set/<room>/<recording>/<member>/<track>/<capture>/<file>
//   live/<room>/<member>/<capture>/<file>
//
// where file is "init", "index" or a piece number. Every id is checked before it names a folder;
// anything else is a 404 with an empty body. There are no Range headers: a growing piece is
// fetched in instalments with `from`.
//
// Each request runs on a thread of its own; nothing here touches the window's main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "base/json.hpp"
#include "platform/host.hpp"

namespace qvn {

// What was read of a piece file's first fragment: the file's size then, and the fragment's (base
// media decode time, track id), none when it held no whole fragment yet.
struct PieceStart {
    uint64_t size = 0;
    std::optional<std::pair<uint64_t, uint32_t>> start;
};
// Piece file path (component by component) -> its start. One per process: paths are absolute, so
// two Apps of one process never share an entry.
using PieceStartCache = Locked<std::map<std::filesystem::path, PieceStart>>;
PieceStartCache& piece_start_cache();

// A member's current live capture: its picture track's folder, capture id and start.
struct LiveStream {
    std::filesystem::path folder;
    std::string capture_id;
    std::optional<int64_t> start_us;
};

// What a peer entry says of the member's live capture.
struct PeerLiveCapture {
    std::string capture_id;
    std::optional<int64_t> start_us;
    std::optional<std::string> recording_id;  // none while the capture is on standby
};

struct StreamHooks {
    // The live capture of the connected member `member` (64 lowercase hex) as its peer entry
    // carries it, looked up under the peer-table lock; none while unplugged.
    std::function<std::optional<PeerLiveCapture>(App&, const std::string& member)> peer_live_capture;
};
StreamHooks& stream_hooks();

// The answer to one scheme request. Never fails; the 503 before the App exists is the caller's.
SchemeResponse serve_scheme_request(App& app, const SchemeRequest& request);

// The content type and body for "init", "index" or a piece of one track folder; none is a 404.
std::optional<std::pair<std::string, std::string>> serve_track(
    PieceStartCache& starts, const std::filesystem::path& folder, bool live,
    std::string_view content_type, std::string_view file, uint64_t from);

// The index of a track folder: {"open","segs":[{"len","n","t_us"}...]} as compact JSON.
std::string track_index(PieceStartCache& starts, const std::filesystem::path& folder, bool live, uint64_t from);

inline constexpr size_t piece_start_cache_limit = 65536;

SchemeResponse scheme_response(int status, std::string_view content_type, std::string_view cache_control,
                               std::string body);

std::optional<LiveStream> find_live_stream(App& app, std::string_view room_id, std::string_view member_id);

// {"path": "live/<room>/<member>/<capture>", "size", "start_us"} once the stream has a piece.
std::optional<Json> live_stream_info(App& app, const std::string& room_id, const std::string& member_id);

}  // namespace qvn
