/*
 * Implements the App's shared helpers: a counter-based wake signal, room log paths and appends,
 * access to the digest cache, and small status queries. An append checks the room id, takes
 * `log_lock`, refuses rooms still in `own_log_unchecked`, builds this PC's log path from its node
 * id, appends, then emits "log". Digests are always read and marked under the `digests` lock,
 * while digest files are written outside it.
 */
#include "app/app.hpp"

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "roomlog/log.hpp"

namespace qvn {

void WakeSignal::raise() {
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    changed_.notify_all();
}

uint64_t WakeSignal::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

uint64_t WakeSignal::wait_for_change(uint64_t seen, Instant deadline) {
    std::unique_lock lock(mutex_);
    // The predicate absorbs spurious wake-ups; when the deadline passes with no raise, count_
    // still equals `seen`.
    changed_.wait_until(lock, deadline, [&] { return count_ != seen; });
    return count_;
}

void emit_event(App& app, std::string_view event, const Json& payload) {
    if (app.handle) app.handle->emit(event, payload);
}

std::optional<std::filesystem::path> room_log_path(const App& app, std::string_view room_id,
                                                   std::string_view member_id) {
    // Example: room "r1" and a 64-hex member give <data>/rooms/r1/logs/<member>.log; either check
    // failing gives nothing, so no path is built from it.
    if (!safe_id(room_id) || !is_node_id_hex(member_id)) return std::nullopt;
    return app.data_dir / "rooms" / std::string(room_id) / "logs" / (std::string(member_id) + ".log");
}

std::string own_id_text(const App& app) { return app.identity.node_id(); }

Status append_room_record(App& app, std::string_view room_id, const Json& record) {
    // The id becomes a folder name; the room list only ever holds safe ones.
    if (!safe_id(room_id)) {
        log_warn("app", "could not add a record to the room log: {}", "the room id is not valid");
        return error("The room id is not valid.");
    }
    // Held from the unchecked test through the append and the emit, so appends to any room log
    // never interleave.
    std::lock_guard lock(app.log_lock);
    // A rejoined room's own log, or one the start-up repair cut, may still come back longer from a
    // member: a record written before that check would fork this PC's history in the room.
    const bool unchecked = app.own_log_unchecked.with(
        [&](const std::set<std::string>& rooms) { return rooms.count(std::string(room_id)) > 0; });
    if (unchecked) {
        log_info("app", "room {}: nothing is added to this PC's log before a member's copy of it was checked", room_id);
        return error("this PC's log of the room is not checked yet");
    }
    const auto path = room_log_path(app, room_id, own_id_text(app));
    if (!path) return error("The room id is not valid.");
    auto appended = append_room_log_record(*path, app.identity, room_id, record, LogSync::data);
    if (!appended) {
        log_warn("app", "could not add a record to the room log: {}", appended.error());
        return error(appended.error());
    }
    emit_event(app, "log", Json(std::string(room_id)));
    return {};
}

std::shared_ptr<const Digest> room_digest(App& app, const std::filesystem::path& log_path,
                                          std::optional<uint64_t> limit) {
    return app.digests.with([&](DigestCache& cache) { return load_digest(cache, log_path, limit); });
}

std::shared_ptr<const Digest> own_digest(App& app, std::string_view room_id) {
    auto path = room_log_path(app, room_id, own_id_text(app));
    return path ? room_digest(app, *path) : nullptr;
}

void forget_room_digests(App& app, std::string_view room_id) {
    auto folder = app.data_dir / "rooms" / std::string(room_id);
    app.digests.with([&](DigestCache& cache) {
        std::erase_if(cache.loaded, [&](const auto& e) { return path_is_under(e.first, folder); });
        std::erase_if(cache.saved, [&](const auto& e) { return path_is_under(e.first, folder); });
    });
}

void save_read_logs(App& app) {
    // Copies the entries due under the lock so the file writes below run without holding it.
    auto to_save = app.digests.with([](DigestCache& cache) { return digests_to_save(cache); });
    for (const auto& [path, digest] : to_save) {
        auto written = write_digest(path, *digest);
        if (!written) {
            log_warn("app", "could not save what was read of a room log: {}", written.error());
            continue;
        }
        // Only a digest that reached its file counts as saved; a failed one is tried again next time.
        app.digests.with([&](DigestCache& cache) { note_digest_saved(cache, path, digest->bytes); });
    }
}

bool disk_almost_full(App& app) {
    const double total = static_cast<double>(app.disk_total_bytes.load());
    const double free = static_cast<double>(app.disk_free_bytes.load());
    // A total of 0 means not yet measured and skips the ratio. Example: total 200 GB and free 1.5
    // GB give 2 GB > 1.5 GB, so almost full.
    if (total != 0 && total * 0.01 > free) return true;
    return test_switch(app.data_dir, "full");
}

bool recording_active(App& app) {
    auto current = app.recorder.current_recording.get();
    // No recording held gives false, as does one whose stop was requested.
    return current && !current->stopped.load();
}

std::vector<std::string> default_codecs() { return {"h264"}; }

std::vector<std::string> codec_list(App& app) {
    auto codecs = app.codecs.get();
    return codecs ? *codecs : default_codecs();
}

bool is_recent_instant(const Locked<std::optional<Instant>>& instant) {
    auto at = instant.get();
    // Example: set 30 ms ago gives true; set exactly 50 ms ago gives false.
    return at && MonoClock::now() - *at < std::chrono::milliseconds(50);
}

}  // namespace qvn
