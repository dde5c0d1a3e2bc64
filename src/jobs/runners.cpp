/*
 * Works out the runner of every analysis file from shared room data, so each PC reaches the same
 * answer on its own. room_run_choices merges the members' choices, clears runners that are no
 * longer candidates and keeps only described extensions that run. For an auto runner,
 * runs_auto_here builds the file key, collects the holders of the whole file through
 * holds_whole_file and file_holders, and lets pick_auto_runner choose among them, with
 * runner_score acting as a hash ranking that every PC computes alike.
 */
#include "jobs/runners.hpp"

#include <algorithm>
#include <array>

#include <sodium.h>

#include "base/saturating.hpp"
#include "jobs/job_files.hpp"
#include "net/holdings.hpp"

namespace qvn {

std::vector<std::string> runner_candidates(const std::optional<Room>& room, const std::string& own_id) {
    // The own id goes first and stays even when the room is absent.
    std::vector<std::string> candidates{own_id};
    if (!room) return candidates;
    for (const std::string& member : room->members)
        if (member != own_id) candidates.push_back(member);
    return candidates;
}

void check_runners(RoomChoices& choices, const std::vector<std::string>& candidates) {
    for (auto& [id, choice] : choices) {
        // An empty runner or "auto" is left untouched; only named runners are checked against the
        // candidates.
        if (!choice.runner || *choice.runner == auto_runner) continue;
        if (std::find(candidates.begin(), candidates.end(), *choice.runner) == candidates.end()) choice.runner.reset();
    }
}

std::map<std::string, Choice> room_run_choices(const std::optional<Room>& room,
                                               const std::vector<MemberDigest>& digests, const std::string& own_id,
                                               const std::vector<ext::Extension>& described) {
    RoomChoices merged = merge_room_choices(digests);
    check_runners(merged, runner_candidates(room, own_id));
    std::map<std::string, Choice> choices;
    for (auto& [id, choice] : merged) {
        const ext::Extension* extension = find_described(described, id);
        // A choice whose extension is not described, or does not run, is dropped; merged is local,
        // so its fields can be moved out.
        if (!extension || !extension->runs) continue;
        choices.emplace(id, Choice{choice.t_us, choice.on, std::move(choice.runner), std::move(choice.settings)});
    }
    return choices;
}

bool holds_whole_file(const HaveTable& table, const RecordingPlayer& part) {
    // A part that has not ended is never whole, since pieces may still arrive.
    if (!part.end_us) return false;
    // Track 0 is picture ("v") and track 1 is voice ("m"), matching tally.count; a missing table
    // key counts as 0 held. With a tally of {120, 40} and held counts v=120, m=39, the result is
    // false.
    for (size_t track = 0; track < 2; ++track) {
        auto held = table.find(net::have_key(part.set, part.owner, track == 0 ? "v" : "m"));
        const uint64_t count = held == table.end() ? 0 : held->second;
        if (count < part.tally.count[track]) return false;
    }
    return true;
}

std::set<std::string> busy_members(const std::vector<RoomRecording>& recordings, int64_t now_us) {
    std::set<std::string> busy;
    for (const RoomRecording& recording : recordings)
        for (const RecordingPlayer& part : recording.players) {
            // A part with no picture pieces never makes its owner busy.
            if (part.tally.count[0] == 0) continue;
            if (!part.end_us) {
                if (part.online) busy.insert(part.owner);
                continue;
            }
            // Subtracting offset_us puts the end on this PC's clock. With end_us 100,000,000 and
            // offset_us 10,000,000, the end is 90,000,000; at now 119,999,999 the gap is
            // 29,999,999, so the owner is busy, and at 120,000,000 it no longer is.
            const int64_t end = sub_saturating(*part.end_us, part.offset_us);
            if (sub_saturating(now_us, end) <= 29'999'999) busy.insert(part.owner);
        }
    return busy;
}

std::vector<Holder> file_holders(const RunnerContext& context, const RecordingPlayer& part) {
    std::vector<Holder> holders;
    // This PC counts as online without any check and comes first; members follow in connection
    // order.
    if (holds_whole_file(context.own_table, part)) holders.push_back(Holder{context.member_id, true});
    for (const MemberHolding& member : context.members)
        if (holds_whole_file(member.have, part)) holders.push_back(Holder{member.member, member.online});
    return holders;
}

uint64_t runner_score(std::string_view key, std::string_view member) {
    std::string text;
    text.reserve(key.size() + 1 + member.size());
    // The newline keeps pairs such as ("ab", "c") and ("a", "bc") from hashing the same text.
    text.append(key).push_back('\n');
    text.append(member);
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    uint64_t score = 0;
    // Folds the first eight digest bytes into 64 bits, the first byte most significant.
    for (size_t i = 0; i < 8; ++i) score = (score << 8) | digest[i];
    return score;
}

std::optional<std::string> pick_auto_runner(std::string_view key, std::string_view recorder,
                                            const std::vector<Holder>& holders, const std::set<std::string>& busy) {
    std::vector<const Holder*> candidates;
    for (const Holder& holder : holders)
        if (holder.online && !busy.count(holder.member)) candidates.push_back(&holder);
    if (candidates.empty()) return std::nullopt;
    // The recorder wins outright when it is eligible, whatever its score.
    for (const Holder* candidate : candidates)
        if (candidate->member == recorder) return candidate->member;
    const Holder* best = candidates.front();
    uint64_t best_score = runner_score(key, best->member);
    for (size_t i = 1; i < candidates.size(); ++i) {
        const uint64_t score = runner_score(key, candidates[i]->member);
        // The id tie-break makes the pick independent of the order of the holders.
        if (score > best_score || (score == best_score && candidates[i]->member > best->member)) {
            best = candidates[i];
            best_score = score;
        }
    }
    return best->member;
}

bool runs_auto_here(const RunnerContext& context, const RoomRecording& recording, const RecordingPlayer& part) {
    const std::string key = file_key(recording.id, part.owner);
    auto picked = pick_auto_runner(key, part.owner, file_holders(context, part), context.busy);
    return picked && *picked == context.member_id;
}

}  // namespace qvn
