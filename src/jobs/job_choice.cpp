/*
 * Turns a room's state into the jobs this PC may run and picks the next one, and builds the
 * JobRoom snapshot those choices are made from. read_job_room reads recordings, this PC's pieces,
 * peer connections and the clock from the App. make_job_room then derives the JobContext (run
 * choices, tracks, chosen files) that job_candidates and analysis_fetch_needs read. job_candidates
 * crosses each enabled extension choice with each file of the round, and next_job_choice orders
 * the results. The context's auto_runner closure keeps the shared RunnerContext alive for as long
 * as the JobRoom or any copy of the closure exists.
 */
#include "jobs/job_choice.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "jobs/choices.hpp"
#include "jobs/descriptions.hpp"
#include "net/holdings.hpp"
#include "rooms/room.hpp"

namespace qvn {

std::vector<JobCandidate> job_candidates(const std::vector<JobFile>& files, const JobContext& context,
                                         const std::vector<std::string>& order,
                                         const std::vector<ext::Extension>& described) {
    std::vector<JobCandidate> candidates;
    // Only choices that are on and name a runner count: either this member by name or auto_runner.
    for (const auto& [id, choice] : context.choices) {
        if (!choice.on || !choice.runner) continue;
        const bool named = *choice.runner == context.member_id;
        if (!named && *choice.runner != auto_runner) continue;
        // An extension not described here still gets candidates; its job keys then carry an empty
        // version.
        const ext::Extension* extension = find_described(described, id);
        const std::string prefix = job_key_prefix(id, extension ? extension->version : "");
        // An id missing from the order gets order.size(), after every listed extension. For
        // example, with order {a, b}, the id c gets 2.
        const size_t position = size_t(std::find(order.begin(), order.end(), id) - order.begin());
        for (size_t i = 0; i < files.size(); ++i) {
            const JobFile& file = files[i];
            // Incomplete files are skipped. Under an "auto" runner, this PC must also be the
            // file's auto runner.
            if (!file.complete || !(named || file.auto_runner)) continue;
            if (!extension_wants_file(id, file.file, context.chosen)) continue;
            // Done or Failed tracks are dropped. This member's own Claimed track gets class 0 so
            // it is resumed first. Any other state, including another member's claim, stays at
            // class 1.
            uint8_t klass = 1;
            auto track = context.tracks.find(TrackKey{id, file.file});
            if (track != context.tracks.end() && track->second.latest) {
                const JobOutcome::Kind kind = track->second.latest->kind;
                if (kind == JobOutcome::Kind::Done || kind == JobOutcome::Kind::Failed) continue;
                if (kind == JobOutcome::Kind::Claimed && track->second.author == context.member_id) klass = 0;
            }
            // The job key is the extension's prefix followed by the file key, and i points back
            // into files.
            candidates.push_back(JobCandidate{position, klass, file.start_us, id, prefix + file.file, i});
        }
    }
    return candidates;
}

std::optional<JobCandidate> next_job_choice(const std::vector<JobCandidate>& candidates) {
    if (candidates.empty()) return std::nullopt;
    // The comparison is strict, so on a full tie the first candidate is kept. For example, two
    // class 1 candidates at position 0 with starts 100 and 200 give the one with 200.
    const JobCandidate* held = &candidates.front();
    for (const JobCandidate& c : candidates) {
        const bool smaller = c.klass != held->klass       ? c.klass < held->klass
                             : c.position != held->position ? c.position < held->position
                                                            : c.start_us > held->start_us;
        if (smaller) held = &c;
    }
    return *held;
}

std::vector<MemberHolding> member_holdings(App& app) {
    // The online set is read before the peer list is entered.
    const std::set<std::string> online = online_members(app);
    return app.peers.with([&](const std::vector<PeerEntry>& peers) {
        std::vector<MemberHolding> members;
        for (const PeerEntry& entry : peers) {
            // Peer entries without a connection are left out.
            if (!entry.connection) continue;
            std::string id = node_id_of(entry.node_id);
            const bool up = online.count(id) > 0;
            members.push_back(MemberHolding{std::move(id), entry.have, up});
        }
        return members;
    });
}

JobRoom make_job_room(std::string id, std::optional<Room> room, std::vector<MemberDigest> digests,
                      std::vector<RoomRecording> recordings, RunnerContext runners,
                      const std::vector<ext::Extension>& described) {
    JobRoom out;
    out.id = std::move(id);
    out.room = std::move(room);
    out.digests = std::move(digests);
    out.recordings = std::move(recordings);
    // The context is shared and immutable. The closure below copies the pointer, so runs_auto_here
    // always sees the same values as runners.
    auto shared = std::make_shared<const RunnerContext>(std::move(runners));
    out.runners = shared;
    JobContext& context = out.context;
    context.member_id = shared->member_id;
    // The choices are derived for this member from the room entry, the digests and the described
    // extensions.
    context.choices = room_run_choices(out.room, out.digests, shared->member_id, described);
    context.tracks = room_tracks(out.digests);
    context.chosen = room_chosen_files(out.digests);
    context.now_us = shared->now_us;
    context.auto_runner = [shared](const RoomRecording& recording, const RecordingPlayer& part) {
        return runs_auto_here(*shared, recording, part);
    };
    return out;
}

JobRoom read_job_room(App& app, std::string_view room_id, std::vector<MemberDigest> digests,
                      std::optional<std::vector<RoomRecording>> recordings, std::optional<HaveTable> own_table) {
    // Recordings the caller already has are reused; otherwise they are read from the App.
    std::vector<RoomRecording> listed = recordings ? std::move(*recordings) : room_recordings(app, digests);
    RunnerContext runners;
    runners.member_id = own_id_text(app);
    // A given table saves reading this PC's pieces again.
    runners.own_table = own_table ? std::move(*own_table) : net::have_map(app, room_id, listed);
    runners.members = member_holdings(app);
    runners.now_us = corrected_now_us();
    runners.busy = busy_members(listed, runners.now_us);
    // described_extensions may block on its first call while the extensions are being described.
    return make_job_room(std::string(room_id), room_by_id(app, room_id), std::move(digests), std::move(listed),
                         std::move(runners), described_extensions());
}

std::set<std::string> analysis_fetch_needs(const JobRoom& room) {
    std::set<std::string> needed;
    for (const RoomRecording& recording : room.recordings) {
        // format_each is started at place 0 and asked once. A single file that needs analysis is
        // enough to list the recording.
        size_t place = 0;
        if (format_each(recording, place, room.context)) needed.insert(recording.id);
    }
    return needed;
}

std::set<std::string> analysis_fetch_needs(App& app, std::string_view room_id, const std::vector<MemberDigest>& digests,
                                           const std::vector<RoomRecording>& recordings) {
    return analysis_fetch_needs(read_job_room(app, room_id, digests, recordings));
}

}  // namespace qvn
