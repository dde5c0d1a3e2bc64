#pragma once
// Fetch planning: once per sync round of every member session, which tracks of the room's
// recordings this PC still lacks, which connected member each one is taken from, and the start of a
// fetch for each track whose chosen source is this session's member. Every session of this PC runs
// the same plan over the same shared state and makes the same choices, so each track is started by
// exactly one session: the one whose member was chosen.
//
// A track is one owner's track ("m" first, then "v") of a recording, fetched from its first gap.
// Wanted are the recordings this PC already holds pieces of, those its analysis jobs need and the
// live ones, unless this PC declined them; one it chose to receive is wanted in any case. At most
// four history fetches run at once; the recording the window shows is exempt, and while one of its
// tracks is fetched no other recording starts.
//
// The source of a track: the connected members that hold it past the first gap, less those that
// gave a bad copy of the gap's first file, the slow ones unless only slow ones have it, and the
// owner unless only the owner has it; among the rest a SipHash-1-3 of this PC's id and the track
// picks one, the same in every round and every session of this PC. Pictures ("v") never come over
// a relay.
//
// The plan takes each App lock alone, for a copy, a test or an insert, and never waits.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "base/json.hpp"
#include "net/holdings.hpp"
#include "rooms/views.hpp"

namespace qvn::net {

inline constexpr size_t history_transfer_limit = 4;
inline constexpr auto slow_source_pause = std::chrono::seconds(60);

// What the plan asks of subsystems above it; plugged in at start. Empty: no analysis needs files.
struct FetchHooks {
    // Recording ids whose analysis this PC is chosen to run, so their files are wanted here.
    std::function<std::set<std::string>(App&, const std::string& room, const std::vector<MemberDigest>&,
                                        const std::vector<RoomRecording>&)>
        analysis_fetch_needs;
};
FetchHooks& fetch_hooks();

// The running history fetches: keys of running_transfers that begin "hist/".
size_t history_transfers_active(App& app);

// "hist/<room>/<recording>/<owner>/<capture>/<track>".
std::string transfer_key(std::string_view room, std::string_view set, std::string_view owner,
                         std::string_view capture, std::string_view track);

// The member to take the track from, of `candidates` (member ids, in peer-table order): the owner
// only when no other remains; none for no candidates.
std::optional<std::string> pick_source(std::vector<std::string> candidates, std::string_view owner,
                                       std::string_view own_id, std::string_view key);

// A fetch the plan decided on; its key is already in running_transfers.
struct FetchStart {
    std::string key;
    Json request;           // the "follow" request
    ExpectedFiles expected;  // what each piece of it must be
    std::filesystem::path folder;
    FetchPlan gap;
};
using FetchSpawner = std::function<void(FetchStart)>;

// One round's plan for the session with `member` in `room`; `spawn` starts each fetch it decides on
// and must not wait for it.
void plan_fetches(App& app, const PublicKey& member, const std::string& room, const std::vector<MemberDigest>& digests,
                  const FetchSpawner& spawn);

}  // namespace qvn::net
