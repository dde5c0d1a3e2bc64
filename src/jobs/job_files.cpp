/*
 * Builds file and job keys and the room-wide views the job rules read from member digests. These
 * views are which member's part of each recording is the chosen one and, per job track, the latest
 * outcome with its author. extension_wants_file, recent_or_asked and plugins_for_file combine them
 * with the room's run choices to decide whether a file needs analysis here. format_each walks a
 * recording's players with a cursor to give the next such file key. Times from digests are moved
 * onto this PC's clock by subtracting each member's offset with saturation.
 */
#include "jobs/job_files.hpp"

#include <fmt/format.h>

#include "base/saturating.hpp"
#include "extensions/table.hpp"
#include "roomlog/records.hpp"

namespace qvn {
namespace {

// The recording id of a key of exactly one "/".
std::optional<std::string_view> key_set(std::string_view key) {
    // For example, "r/m" gives "r", while "r" and "r/m/x" give nothing.
    size_t slash = key.find('/');
    if (slash == std::string_view::npos || key.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
    return key.substr(0, slash);
}

bool runs_here(const Choice& choice, const std::string& member_id, bool auto_runner) {
    if (!choice.on || !choice.runner) return false;
    // The choice runs here if it names this member, or if it says "auto" and this PC is the auto
    // runner.
    return *choice.runner == member_id || (*choice.runner == "auto" && auto_runner);
}

}  // namespace

std::string file_key(std::string_view set, std::string_view member) { return fmt::format("{}/{}", set, member); }

std::string job_key_prefix(std::string_view extension_id, std::string_view version) {
    // The version and the build stamp are part of the key, so a different version or build gives
    // different job keys.
    return fmt::format("{}@{}/{}/", extension_id, version, job_build_stamp);
}

std::string job_key_prefix(std::string_view extension_id) {
    // An extension that is not found gets an empty version.
    const ext::ExtensionEntry* entry = ext::find_extension(extension_id);
    return job_key_prefix(extension_id, entry ? entry->version : "");
}

Json job_record(std::string_view state, std::string_view job_key, int64_t run, const Json& extra, int64_t t_us) {
    Json record = make_job_record(state, job_key, run, t_us);
    merge_object(record, extra);
    return record;
}

ChosenFiles room_chosen_files(const std::vector<MemberDigest>& digests) {
    // For each recording set, the file with the highest chosen count wins, and a tie goes to the
    // smaller file key. For example, members x and y both at 3 give "set/x".
    std::map<std::string, std::pair<uint64_t, std::string>> best;
    for (const MemberDigest& md : digests)
        for (const auto& [set, count] : md.digest->chosen) {
            std::string key = file_key(set, md.member);
            auto it = best.find(set);
            if (it == best.end() || count > it->second.first || (count == it->second.first && key < it->second.second))
                best[set] = {count, std::move(key)};
        }
    ChosenFiles chosen;
    for (auto& [set, entry] : best) chosen.emplace(set, std::move(entry.second));
    return chosen;
}

bool extension_wants_file(std::string_view extension_id, std::string_view key, const ChosenFiles& chosen) {
    // A key without exactly one slash is never wanted. An extension found as not whole wants every
    // file; any other wants only the set's chosen file.
    auto set = key_set(key);
    if (!set) return false;
    const ext::ExtensionEntry* entry = ext::find_extension(extension_id);
    if (entry && !entry->whole) return true;
    auto it = chosen.find(std::string(*set));
    return it != chosen.end() && it->second == key;
}

RoomTracks room_tracks(const std::vector<MemberDigest>& digests) {
    RoomTracks tracks;
    for (const MemberDigest& md : digests)
        for (const auto& [track_key, track] : md.digest->jobs) {
            // Each track key gets an entry even when no member reported a latest outcome.
            RoomTrack& room_track = tracks[track_key];
            room_track.unfinished[md.member] = track.unfinished;
            if (track.progress) room_track.progress[md.member] = *track.progress;
            for (const DoneRun& done : track.done)
                room_track.done.push_back(RoomDone{md.member, done.tags, sub_saturating(done.t_us, md.offset_us), done.run});
            if (!track.latest) continue;
            int64_t t = sub_saturating(track.latest->t_us, md.offset_us);
            // The later outcome wins. On equal times the greater member id wins: the held author
            // stays only when it compares greater than the new member.
            bool held_wins = room_track.latest &&
                             (room_track.latest_us > t || (room_track.latest_us == t && room_track.author > md.member));
            if (held_wins) continue;
            room_track.latest = track.latest->outcome;
            room_track.latest_us = t;
            room_track.author = md.member;
            room_track.job = track.latest->job;
        }
    return tracks;
}

bool recent_or_asked(const RoomRecording& recording, std::string_view key, std::string_view extension_id,
                     const RoomTracks& tracks, int64_t now_us) {
    std::optional<int64_t> latest_end;
    // Only players with an end count, each end moved onto this PC's clock.
    for (const RecordingPlayer& player : recording.players) {
        if (!player.end_us) continue;
        int64_t end = sub_saturating(*player.end_us, player.offset_us);
        if (!latest_end || end > *latest_end) latest_end = end;
    }
    int64_t age = 0;
    // A recording that ended less than an hour ago (3,600,000,000 µs) counts, and so does an end
    // in the future. For example, ended 30 minutes ago gives true. On overflow, only the track
    // check below decides.
    if (latest_end && !__builtin_sub_overflow(now_us, *latest_end, &age) && age < 3'600'000'000) return true;
    // An older recording is analysed only if a track already exists for this extension and file.
    return tracks.count(TrackKey{std::string(extension_id), std::string(key)}) != 0;
}

bool plugins_for_file(const RoomRecording& recording, std::string_view key, const JobContext& context,
                      bool auto_runner) {
    for (const auto& [extension, choice] : context.choices) {
        if (!runs_here(choice, context.member_id, auto_runner)) continue;
        if (!extension_wants_file(extension, key, context.chosen)) continue;
        if (!recent_or_asked(recording, key, extension, context.tracks, context.now_us)) continue;
        auto track = context.tracks.find(TrackKey{extension, std::string(key)});
        // The file needs analysis when the track has no outcome yet, or when its latest outcome is
        // Claimed or Retry. Any other outcome moves on to the next extension.
        if (track == context.tracks.end() || !track->second.latest) return true;
        auto kind = track->second.latest->kind;
        if (kind == JobOutcome::Kind::Claimed || kind == JobOutcome::Kind::Retry) return true;
    }
    return false;
}

std::optional<std::string> format_each(const RoomRecording& recording, size_t& place, const JobContext& context) {
    while (place < recording.players.size()) {
        // place is moved past the player before the checks, so the next call resumes after the key
        // it returned.
        const RecordingPlayer& player = recording.players[place++];
        // Players without an end, or whose first tally count is zero, give no file.
        if (!player.end_us || player.tally.count[0] == 0) continue;
        std::string key = file_key(recording.id, player.owner);
        // Without an auto_runner function, the file counts as not auto-run here.
        bool auto_runner = context.auto_runner && context.auto_runner(recording, player);
        if (plugins_for_file(recording, key, context, auto_runner)) return key;
    }
    return std::nullopt;
}

}  // namespace qvn
