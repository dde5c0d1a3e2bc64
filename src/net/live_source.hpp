#pragma once
// The recorder's live capture as the piece server reads it. The recorder sits on a lower floor
// than the peer code, so set-up plugs its reader in here; unplugged, this PC records nothing live.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvn {
struct App;
}

namespace qvn::net {

struct LivePiece {
    uint32_t n = 0;
    std::optional<std::string> set;  // the recording the piece belongs to; none for standby
};

struct LiveRecordingInfo {
    std::string room_id;
    std::string capture_id;
    // The newest pieces of each track ("v" first, then "m"), in increasing number.
    std::vector<LivePiece> pieces[2];
};

using LiveRecordingSource = std::function<std::optional<LiveRecordingInfo>(App&)>;
void set_live_recording_source(LiveRecordingSource source);
// The capture this PC records now, if any.
std::optional<LiveRecordingInfo> live_recording_info(App& app);

}  // namespace qvn::net
