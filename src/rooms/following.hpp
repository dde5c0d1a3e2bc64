#pragma once
// Following the members' recordings from the room logs, after each read of them: a recording a
// member stopped ends this PC's part too (as a stop), and of two live recordings the room settles
// on the earlier one (smaller start on this PC's clock, then the smaller id). Start notices can be
// missed and two members can start at about the same time; these checks close both gaps.
//
// The checks only decide; ending and starting parts runs on a detached thread of its own, so the
// sync loop never waits on the recorder. Repeats are harmless: end_part with an id ends only that
// recording's part, and start_part changes nothing while a session exists.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/room_values.hpp"
#include "rooms/views.hpp"

namespace qvn {

struct App;

// Not stopped, and some player has no end and is online.
bool is_live_recording(const RoomRecording& recording);
// The smallest start of its players on this PC's clock; none without players.
std::optional<int64_t> recording_start(const RoomRecording& recording);

struct EarlierRecording {
    std::string id;
    int64_t start_us = 0;  // this PC's clock
    std::optional<std::string> of;
};
// The recording this PC's session should leave for, if any. `own` is this PC's digest.
std::optional<EarlierRecording> earlier_recording(const Session& session, const std::vector<RoomRecording>& recordings,
                                                  const Digest& own, const std::vector<MemberDigest>& digests);

// The checks the sync loop runs with the open room and the digests it has just read.
void follow_member_stop(const std::shared_ptr<App>& app, const std::string& room,
                        const std::vector<MemberDigest>& digests);
void follow_earlier_recording(const std::shared_ptr<App>& app, const std::string& room,
                              const std::vector<MemberDigest>& digests);

}  // namespace qvn
