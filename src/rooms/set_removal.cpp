/*
 * Removes a room's recording from this PC and, when asked, from the whole room. delete_recording
 * starts delete_with_debriefs, which decides for each recording whether a set_del record is
 * written, calls delete_set_files, then follows the recording's debriefs the same way.
 * delete_set_files refuses ids that are not safe, a recording of the running session and one being
 * exported. Otherwise it declines the download, waits for arriving files and lets the hooks
 * release the folder. It moves the folder to the trash and only after that writes the set_del and
 * drops thumbnails and listings. All hooks come from the one process-wide SetRemovalHooks.
 */
#include "rooms/set_removal.hpp"

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "platform/trash.hpp"
#include "quic/endpoint.hpp"
#include "roomlog/records.hpp"
#include "rooms/paths.hpp"
#include "rooms/room.hpp"
#include "rooms/views.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

// The longest a deletion waits for files still arriving, checked every arriving_poll; once it has
// passed, the folder is moved even if files still arrive.
constexpr auto arriving_wait = std::chrono::seconds(5);
constexpr auto arriving_poll = std::chrono::milliseconds(50);

// True while any path in the arriving table (path to progress) lies under `dir`; the table is read
// afresh through app.arriving.with on each poll.
bool files_arriving_into(App& app, const fs::path& dir) {
    return app.arriving.with([&](const std::map<std::string, uint64_t>& table) {
        for (const auto& [path, progress] : table)
            if (path_is_under(fs::path(path), dir)) return true;
        return false;
    });
}

// Every member is connected and none reports a file of the recording in its have map.
bool no_member_holds(App& app, std::string_view set) {
    // A single peer with no connection, or whose connection has a close reason, makes the whole
    // answer false, so the set_del is not written.
    return app.peers.with([&](const std::vector<PeerEntry>& peers) {
        for (const PeerEntry& entry : peers) {
            // A member we cannot ask may hold a copy: the room keeps the recording.
            if (!entry.connection || entry.connection->close_reason()) return false;
            // A have key counts only up to its first '/', or whole when it has none: with set
            // "abc", keys "abc/x" and "abc" with a nonzero count both block; a zero count never
            // does.
            for (const auto& [key, count] : entry.have)
                if (count != 0 && std::string_view(key).substr(0, key.find('/')) == set) return false;
        }
        return true;
    });
}

// `visited` is shared across the recursion, so a debrief list that loops back ends instead of
// recursing forever. The result is the first recording's alone: a debrief's result or refusal is
// dropped.
Result<bool> delete_with_debriefs(App& app, std::string_view room, std::string_view set, bool everywhere,
                                  std::set<std::string>& visited) {
    // Marked before the debriefs are followed, so A → B → A stops at the second A.
    visited.insert(std::string(set));
    const auto digests = member_log_digests(app, room);
    const std::vector<std::string> debriefs = recording_debriefs(digests, std::string(set), deleted_recordings(digests));

    bool write = everywhere;
    // Without `everywhere`, the set_del is written only for the open room with every member
    // connected and none holding a file; otherwise only this PC's copy goes.
    if (!write) write = active_room_id(app) == std::optional<std::string>(room) && no_member_holds(app, set);

    // A refusal for this recording returns before any of its debriefs is touched.
    if (auto deleted = delete_set_files(app, room, set, write); !deleted) return error(deleted.error());
    for (const std::string& debrief : debriefs)
        if (!visited.count(debrief)) (void)delete_with_debriefs(app, room, debrief, everywhere, visited);
    return write;
}

}  // namespace

// One function-local static per process; hooks stay empty until something assigns them.
SetRemovalHooks& set_removal_hooks() {
    static SetRemovalHooks hooks;
    return hooks;
}

// Ids that are not safe are refused with recording_not_here_text and nothing is appended or
// cached.
Status set_download_choice(App& app, std::string_view room, std::string_view set, bool on) {
    if (!safe_id(room) || !safe_id(set)) return error(std::string(recording_not_here_text));
    // A failed append logs itself; the choice still holds for this run.
    (void)append_room_record(app, room, make_want_record(room, set, on, corrected_now_us()));
    // The cache is updated even when the append failed.
    remember_download_choice(app, room, set, on ? download_on : download_off);
    return {};
}

Status delete_set_files(App& app, std::string_view room_id, std::string_view set_id, bool write_set_del) {
    if (!safe_id(room_id) || !safe_id(set_id)) return error(std::string(recording_not_here_text));
    const std::string room(room_id), set(set_id);
    // Refusal order: unsafe ids, the running session's recording, then the running export; none of
    // them changes anything.
    if (is_session_set(app, room, set)) return error(std::string(recording_in_progress_text));
    SetRemovalHooks& hooks = set_removal_hooks();
    if (hooks.running_export)
        if (auto running = hooks.running_export(app); running && running->first == room && running->second == set)
            return error(std::string(recording_exporting_text));

    // Declined first, so nothing brings it back; a retried deletion adds no second record.
    if (download_choice(app, room, set) != download_off) (void)set_download_choice(app, room, set, false);

    // No folder for this recording means it is not on this PC; the download has already been
    // declined by then.
    const auto dir = recording_dir(app, room, set);
    if (!dir) return error(std::string(recording_not_here_text));
    // The deadline uses the monotonic clock, so a wall-clock change cannot stretch or cut the
    // wait.
    const Instant wait_until = MonoClock::now() + arriving_wait;
    while (files_arriving_into(app, *dir) && MonoClock::now() < wait_until) std::this_thread::sleep_for(arriving_poll);

    // The analysis job, then the recorder, are asked to let go before the folder is moved.
    if (hooks.cancel_job_of_set) hooks.cancel_job_of_set(app, room, set);
    if (hooks.live_set_state) hooks.live_set_state(app, room, set);

    // A folder that is not there counts as moved.
    std::error_code ec;
    // Only a missing path skips the move; any other status, including one that could not be read,
    // goes to move_to_trash.
    if (fs::symlink_status(*dir, ec).type() != fs::file_type::not_found) {
        if (auto moved = move_to_trash(*dir); !moved) {
            log_warn("room", "could not move recording {} to the trash: {}", set, moved.error());
            return error(std::string(recording_not_trashed_text));
        }
    }
    // Written only after the move succeeded; a failed append is ignored and the call still
    // succeeds.
    if (write_set_del) (void)append_room_record(app, room, make_set_del_record(room, set, corrected_now_us()));
    // Thumbnails are removed only when the room's folder path is known.
    if (auto folder = room_path(app, room)) remove_set_thumbnails(app, *folder, set);
    if (hooks.forget_listing) hooks.forget_listing(*dir);
    return {};
}

// Removes "<set>.16x9.jpg" and "<set>.jpg". A missing file is ignored through `ec`, and only the
// 16x9 path is passed to forget_thumbnails.
void remove_set_thumbnails(App& app, const fs::path& room_folder, std::string_view set) {
    const fs::path thumbs = room_folder / "thumbs";
    const fs::path current = thumbs / (std::string(set) + ".16x9.jpg");
    std::error_code ec;
    fs::remove(current, ec);
    if (auto& forget = set_removal_hooks().forget_thumbnails) forget(app, current);
    fs::remove(thumbs / (std::string(set) + ".jpg"), ec);
}

// Ids are checked here as well, so an unsafe id reaches neither the digests nor the recursion.
Result<bool> delete_recording(App& app, std::string_view room, std::string_view set, bool everywhere) {
    if (!safe_id(room) || !safe_id(set)) return error(std::string(recording_not_here_text));
    std::set<std::string> visited;
    return delete_with_debriefs(app, room, set, everywhere, visited);
}

}  // namespace qvn
