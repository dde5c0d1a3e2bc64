#pragma once
// The jobs of one round of the job loop: the files this PC would analyse with their captures as
// run items, the candidates among them, and the one this PC runs next. This PC first resumes its
// own claims whose end was never recorded, then gives every recording the first extension of the
// room's order before any recording gets the next one, newest recording first.
//
// Also the snapshot of a room that the job loop, the fetch planner and the analysis state decide
// with, read from the App once per call.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/job.hpp"
#include "extensions/table.hpp"
#include "jobs/job_files.hpp"
#include "jobs/runners.hpp"
#include "rooms/views.hpp"

namespace qvn {

struct App;

// One capture of a member's part: what one worker process analyses.
struct RunItem {
    ext::Media picture;
    ext::Media voice;  // no parts when the capture has no voice (or its files are not all here)
    int64_t start_us = 0;  // this PC's clock
    int64_t end_us = 0;
};

// One member's part of one recording that an extension running here wants.
struct JobFile {
    std::string file;  // file key
    std::string set;
    std::string member;
    std::vector<RunItem> run_items;  // ascending start_us, equal starts in capture order
    int64_t start_us = 0;            // of the first run item
    bool complete = true;            // every run item's files are here
    bool auto_runner = false;        // this PC is the file's auto runner
};

struct JobCandidate {
    size_t position = 0;  // of the extension in the room's order
    uint8_t klass = 1;    // 0: this PC's own claim whose end was never recorded
    int64_t start_us = 0;
    std::string extension;
    std::string job_key;
    size_t file = 0;  // index into the round's JobFile list
};

std::vector<JobCandidate> job_candidates(const std::vector<JobFile>& files, const JobContext& context,
                                         const std::vector<std::string>& order,
                                         const std::vector<ext::Extension>& described);
// The candidate that compares smallest (class, then position, then the greater start); on a full
// tie the earlier one.
std::optional<JobCandidate> next_job_choice(const std::vector<JobCandidate>& candidates);

// --- One snapshot of a room for the analysis rules

struct JobRoom {
    std::string id;
    std::optional<Room> room;  // the room list's entry
    std::vector<MemberDigest> digests;
    std::vector<RoomRecording> recordings;
    std::shared_ptr<const RunnerContext> runners;
    JobContext context;  // its auto_runner asks runs_auto_here with `runners`
};

// The member connections as the runner rules see them: (member, announced pieces, online).
std::vector<MemberHolding> member_holdings(App& app);

// Reads the room's recordings, this PC's pieces, the connections and the clock; with
// `own_table` this PC's pieces are not read again.
JobRoom read_job_room(App& app, std::string_view room_id, std::vector<MemberDigest> digests,
                      std::optional<std::vector<RoomRecording>> recordings = std::nullopt,
                      std::optional<HaveTable> own_table = std::nullopt);
// The same from values (tests, benchmarks).
JobRoom make_job_room(std::string id, std::optional<Room> room, std::vector<MemberDigest> digests,
                      std::vector<RoomRecording> recordings, RunnerContext runners,
                      const std::vector<ext::Extension>& described);

// The recordings of the room that hold at least one file this PC should analyse: as runner by
// name whether or not this PC holds the file yet (so the fetch planner brings it), as "auto"
// runner only once it holds it.
std::set<std::string> analysis_fetch_needs(App& app, std::string_view room_id, const std::vector<MemberDigest>& digests,
                                           const std::vector<RoomRecording>& recordings);
std::set<std::string> analysis_fetch_needs(const JobRoom& room);

}  // namespace qvn
