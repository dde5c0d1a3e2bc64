/*
 * Runs one scan round over a room's "recordings" folder. It lists the recording folders, reusing
 * the stored listing when it can. It compares them with the previous round's names and with the
 * deletions folded from the members' digests, then bins or restores each folder. The stored
 * listing in last_listing is shared by every round under listing_mutex and holds only one folder,
 * so moving to another room starts over with no previous listing. forget_last_listing clears it.
 */
#include "rooms/recordings_scan.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "app/app.hpp"
#include "base/ids.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/paths.hpp"
#include "rooms/set_removal.hpp"
#include "rooms/times.hpp"
#include "rooms/views.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

// A folder time younger than this may hide a later change inside the same tick.
constexpr auto coarse_time = std::chrono::seconds(2);

// One folder's names with the last-write time they were listed at.
struct LastListing {
    fs::path dir;
    std::optional<fs::file_time_type> mtime;
    std::set<std::string> names;
};

std::mutex listing_mutex;
std::optional<LastListing> last_listing;

// A listing error gives an empty or partial set. Only names that pass safe_id are kept, so nothing
// else reaches the path builders.
std::set<std::string> list_names(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return names;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (safe_id(name)) names.insert(std::move(name));
    }
    return names;
}

}  // namespace

ScanAction scan_action(bool had_previous, bool in_previous, bool deleted, bool own_latest) {
    if (had_previous) {
        // A new folder of a recording the room deleted is a return only when the latest deletion
        // is this PC's own (the user put back what this PC binned); otherwise it is a copy that
        // arrived as the deletion did, and restoring it would undo the room's deletion.
        if (!in_previous) return deleted && !own_latest ? ScanAction::to_bin : ScanAction::returning;
        // A name already listed before stays only while the room has not deleted it.
        return deleted ? ScanAction::to_bin : ScanAction::none;
    }
    // Without a previous listing of this folder, only deleted recordings act: returning when the
    // latest deletion is this PC's, otherwise to_bin.
    if (!deleted) return ScanAction::none;
    return own_latest ? ScanAction::returning : ScanAction::to_bin;
}

std::set<std::string> own_latest_deletions(const std::vector<MemberDigest>& digests, std::string_view own_id) {
    std::map<std::string, int64_t> latest;
    for (const auto& md : digests)
        for (const auto& [set, t] : md.digest->dropped) {
            // Deletion times from different members are compared on this PC's clock.
            const int64_t ours = on_this_clock(t, md.offset_us);
            auto [it, added] = latest.try_emplace(set, ours);
            if (!added && ours > it->second) it->second = ours;
        }
    std::set<std::string> own;
    for (const auto& md : digests) {
        if (md.member != own_id) continue;
        for (const auto& [set, t] : md.digest->dropped)
            if (on_this_clock(t, md.offset_us) >= latest[set]) own.insert(set);
    }
    return own;
}

ScanPlan plan_scan(const std::set<std::string>& names, const std::optional<std::set<std::string>>& previous,
                   const std::set<std::string>& deleted, const std::set<std::string>& own_latest) {
    ScanPlan plan;
    for (const std::string& name : names) {  // a std::set walks in ascending byte order
        const bool is_deleted = deleted.count(name) > 0;
        switch (scan_action(previous.has_value(), previous && previous->count(name), is_deleted,
                            own_latest.count(name) > 0)) {
            // The flag tells the round whether a restore record is needed.
            case ScanAction::returning: plan.returning.emplace_back(name, is_deleted); break;
            case ScanAction::to_bin: plan.to_bin.push_back(name); break;
            case ScanAction::none: break;
        }
    }
    return plan;
}

void forget_last_listing() {
    std::lock_guard lock(listing_mutex);
    last_listing.reset();
}

void scan_room_folders(App& app, const std::string& room) {
    const auto room_folder = room_path(app, room);
    if (!room_folder) return;
    const fs::path dir = *room_folder / "recordings";
    std::error_code ec;
    std::optional<fs::file_time_type> mtime;
    if (auto t = fs::last_write_time(dir, ec); !ec) mtime = t;

    std::set<std::string> names;
    std::optional<std::set<std::string>> previous;
    {
        std::lock_guard lock(listing_mutex);
        std::optional<LastListing> old = std::exchange(last_listing, std::nullopt);
        // Comparing normalised paths keeps two spellings of the same folder from counting as
        // different folders.
        const bool same_dir = old && old->dir.lexically_normal() == dir.lexically_normal();
        // A folder whose time could not be read counts as settled. One written a second ago is
        // listed again.
        const bool settled = !mtime || fs::file_time_type::clock::now() - *mtime >= coarse_time;
        // The stored names are reused only for the same folder, with the same time, once settled.
        if (same_dir && old->mtime == mtime && settled)
            names = old->names;
        else
            names = list_names(dir);
        last_listing = LastListing{dir, mtime, names};
        // `names` was already copied above, so moving the old names out here loses nothing.
        if (same_dir) previous = std::move(old->names);
    }

    // The digests are read outside the lock.
    const auto digests = member_log_digests(app, room);
    const ScanPlan plan = plan_scan(names, previous, deleted_recordings(digests),
                                    own_latest_deletions(digests, own_id_text(app)));

    for (const std::string& set : plan.to_bin) {
        if (auto deleted = delete_set_files(app, room, set, true); deleted) {
            // The folder is gone now: a restore before the next round counts as a return.
            {
                std::lock_guard lock(listing_mutex);
                // Only the stored copy drops the name; `names` for this round is unchanged.
                if (last_listing && last_listing->dir == dir) last_listing->names.erase(set);
            }
            log_info("room", "recording {}/{} was deleted from the room; moved this PC's copy to the Recycle Bin", room,
                     set);
        } else {
            log_warn("room", "recording {}/{} was deleted from the room but stays on this PC for now: {}", room, set,
                     deleted.error());
        }
    }
    for (const auto& [set, was_deleted] : plan.returning) {
        if (auto folder = recording_dir(app, room, set); folder)
            if (auto& forget = set_removal_hooks().forget_listing) forget(*folder);
        // A restore record is written only when the room had deleted the recording; its result is
        // ignored.
        if (was_deleted) (void)append_room_record(app, room, make_set_restore_record(room, set, corrected_now_us()));
        // The download is turned back on only when it had been turned off.
        if (download_choice(app, room, set) == download_off) (void)set_download_choice(app, room, set, true);
        log_info("room", "recording {}/{} is back on this PC", room, set);
    }
}

}  // namespace qvn
