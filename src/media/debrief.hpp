#pragma once
// The debrief video: one debrief becomes "debrief.mp4", on the debrief's own clock, with every
// member's voice mixed into one track and the watched recording's pictures as the Watch Party
// showed them, notes, marks and match names burnt in and one chapter per match on screen. The
// picture is encoded in pieces of at most 16 inputs, the voices once, and a last run joins them
// without encoding again. All temporary files live in the export staging folder.

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "media/export.hpp"
#include "rooms/views.hpp"

namespace qvn {

struct App;

// The folder export's answer for the debrief `debrief` (of `subject`) of length `duration_s`, or
// the refusal. The caller holds the export state.
Result<Json> build_debrief_video(App& app, const std::string& room, const std::vector<MemberDigest>& digests,
                                 const RoomRecording& debrief, const std::string& subject, double duration_s,
                                 const std::filesystem::path& folder, const ExportOptions& options);

}  // namespace qvn
