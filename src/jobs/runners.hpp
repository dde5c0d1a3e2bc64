#pragma once
// Which PC analyses which file. No PC tells another: every PC applies these rules to the same
// room records and to what it knows of the members' connections and pieces, and so reaches the
// same runner for every file. Pure decisions over one snapshot; nothing here locks or fails.
//
// A named runner (this PC or a member) runs every file of the room. With "auto" the runner of a
// file is picked among the holders of the whole file that are online and not recording: the
// recorder itself when it is one of them, else the one whose runner_score for the file is
// greatest (ties to the greater member id).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/table.hpp"
#include "jobs/choices.hpp"
#include "roomlog/digest.hpp"
#include "rooms/room.hpp"
#include "rooms/views.hpp"

namespace qvn {

inline constexpr std::string_view auto_runner = "auto";

// This PC first, then the room's members without it; only this PC when the room is not listed.
std::vector<std::string> runner_candidates(const std::optional<Room>& room, const std::string& own_id);
// Clears every runner that is neither "auto" nor a candidate (a member who left, or never was).
void check_runners(RoomChoices& choices, const std::vector<std::string>& candidates);
// The choices that count for running: merged, runners checked, only described extensions that
// run. `t` is the choice's time on this PC's clock.
std::map<std::string, Choice> room_run_choices(const std::optional<Room>& room,
                                               const std::vector<MemberDigest>& digests, const std::string& own_id,
                                               const std::vector<ext::Extension>& described);

// Have key ("<recording>/<first 10 of member>/<track>") -> pieces held.
using HaveTable = std::map<std::string, uint64_t>;

// The part has ended and the table holds as many of its picture and voice pieces as it has.
bool holds_whole_file(const HaveTable& table, const RecordingPlayer& part);

// Members that count as recording now: a part with picture pieces and no end while its member is
// connected, or one that ended at most 29,999,999 us before now (ends put on this PC's clock).
std::set<std::string> busy_members(const std::vector<RoomRecording>& recordings, int64_t now_us);

struct Holder {
    std::string member;
    bool online = false;
    bool operator==(const Holder&) const = default;
};

// One connected member as the runner rules see it.
struct MemberHolding {
    std::string member;
    HaveTable have;  // the piece table it announced
    bool online = false;
};

// What a round decides the auto runner with.
struct RunnerContext {
    std::string member_id;  // this PC
    HaveTable own_table;
    std::vector<MemberHolding> members;  // the live connections, in connection order
    std::set<std::string> busy;
    int64_t now_us = 0;
};

// This PC (online) when it holds the whole part, then every connected member that does.
std::vector<Holder> file_holders(const RunnerContext& context, const RecordingPlayer& part);

// SHA-256 of "{file key}\n{member}", its first 8 bytes big-endian.
uint64_t runner_score(std::string_view key, std::string_view member);

// The auto runner among the holders that are online and not busy; none when there is none.
std::optional<std::string> pick_auto_runner(std::string_view key, std::string_view recorder,
                                            const std::vector<Holder>& holders, const std::set<std::string>& busy);

// True when the auto pick for the part's file is this PC.
bool runs_auto_here(const RunnerContext& context, const RoomRecording& recording, const RecordingPlayer& part);

}  // namespace qvn
