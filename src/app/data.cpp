/*
 * Manages the program's data folder. It locates and creates the folder, and lets one process at a
 * time hold it through an flock on app.lock, whose descriptor is kept in a mutex-guarded slot
 * shared by lock_data_folder and unlock_data_folder. resume.json is written by save_resume and
 * consumed once by check_update_result, whose stored capture read_resume later checks against a
 * session start. Start-up repairs either move damaged files aside under fresh timestamped names,
 * renamed so nothing is replaced, or cut damaged log tails into side files. Folder services list,
 * measure, clear and open folders, and opening is limited to resolved paths under allowed roots.
 */
#include "app/data.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "platform/fs.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "roomlog/digest.hpp"
#include "roomlog/log.hpp"
#include "roomlog/signing.hpp"

namespace qvn {

namespace fs = std::filesystem;

Result<fs::path> choose_data_folder() {
    // QVN_DIR wins whenever it is set, and it is neither checked nor made absolute.
    if (const char* dir = std::getenv("QVN_DIR")) return fs::path(dir);
    fs::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored and HOME is used instead.
    if (xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return error("The data folder could not be found: HOME is not set.");
        base = fs::path(home) / ".local" / "share";
    }
    return base / "dev.qo-mirrowen.app";
}

Status create_data_folder(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        // A folder made by an older version or by hand may be open to others; it holds the key.
        struct stat st{};
        // All mode bits are compared, including setuid, setgid and sticky. chmod runs only when
        // they differ, and a failed chmod is only a warning: the call still succeeds.
        if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
            log_warn("app", "could not close the data folder to other users: {}", os_error_text(errno));
        return {};
    }
    if (folder.has_parent_path()) {
        // Parents are created with the default mode. Only the last level is made 0700.
        fs::create_directories(folder.parent_path(), ec);
        if (ec) return error(ec.message());
    }
    // EEXIST is tolerated in case the folder appears between the check and mkdir. The next line
    // still rejects a non-folder of that name.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return error(os_error_text(errno));
    if (!fs::is_directory(folder, ec)) return error("The data folder is not a folder: " + folder.string());
    return {};
}

// --- the lock slot

namespace {

// Holds the descriptor of the held lock, or -1. The mutex guards it against lock and unlock calls
// running at the same time.
std::mutex lock_slot_mutex;
int lock_slot_fd = -1;

LockOutcome lock_failure(LockOutcome::Kind kind, int err) {
    LockOutcome out;
    out.kind = kind;
    out.error = os_error_text(err);
    return out;
}

}  // namespace

LockOutcome lock_data_folder(const fs::path& folder) {
    fs::path path = folder / "app.lock";
    // A holder that exits unlinks the file while still holding it; a file we opened just before
    // that is no longer the one at the path, so take the lock again on the new file.
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct stat before{};
        bool existed = ::lstat(path.c_str(), &before) == 0;
        // O_NOFOLLOW makes open fail on a link at app.lock. O_CLOEXEC keeps the descriptor from
        // being inherited across exec by launched programs.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return lock_failure(LockOutcome::Kind::failed, errno);
        // A nonzero return is an errno. EWOULDBLOCK means another process holds the lock; any
        // other value is a plain failure.
        if (int err = try_lock_exclusive(fd)) {
            ::close(fd);
            return lock_failure(err == EWOULDBLOCK ? LockOutcome::Kind::held_elsewhere : LockOutcome::Kind::failed,
                                err);
        }
        struct stat held{}, now{};
        if (::fstat(fd, &held) != 0) {
            int err = errno;
            ::close(fd);
            return lock_failure(LockOutcome::Kind::failed, err);
        }
        // A different inode or device means the file was unlinked or replaced after this open. The
        // lock just taken then guards nothing, so the loop tries again.
        if (::lstat(path.c_str(), &now) != 0 || now.st_ino != held.st_ino || now.st_dev != held.st_dev) {
            ::close(fd);
            continue;
        }
        {
            std::lock_guard lock(lock_slot_mutex);
            // A second successful lock closes the descriptor held before and so releases it.
            if (lock_slot_fd >= 0) ::close(lock_slot_fd);
            lock_slot_fd = fd;
        }
        LockOutcome out;
        out.kind = LockOutcome::Kind::locked;
        out.existed = existed;
        return out;
    }
    // After 100 changed files, kind stays at its default, failed.
    LockOutcome out;
    out.error = "app.lock kept changing while it was being locked";
    return out;
}

void unlock_data_folder(const fs::path& folder) {
    int fd;
    {
        std::lock_guard lock(lock_slot_mutex);
        // The descriptor is taken out under the mutex, and the file work runs outside it.
        fd = lock_slot_fd;
        lock_slot_fd = -1;
    }
    if (fd < 0) return;
    // Delete first: closing first would let a starter lock the old file just before the delete,
    // and a third one create and lock a new file, so that two would hold the folder.
    ::unlink((folder / "app.lock").c_str());
    ::close(fd);
}

// --- resume.json

bool is_valid_source(const Json& v) {
    // Null stands for "no source" and is accepted.
    if (v.is_null()) return true;
    if (!v.is_object()) return false;
    auto kind = string_field(v, "kind");
    if (kind == "display") {
        auto index = uint_field(v, "index");
        // A missing index or an index of 0 is rejected.
        return index && *index > 0;
    }
    if (kind == "window") return field(v, "exe").is_string() && field(v, "title").is_string();
    return false;
}

void save_resume(App& app) {
    bool recording = app.recording_session.with([](const auto& s) { return s.has_value(); });
    Json capture = nullptr;
    if (recording) {
        Json source = app.recorder.source.get();
        // A mix without a "muted" value for the microphone counts as not muted.
        bool muted = app.recorder.mix.with([](const Json& mix) { return bool_field(field(mix, "mic"), "muted").value_or(false); });
        capture = Json{{"mic_muted", muted}, {"source", source}};
    }
    // "from" lets the next start tell whether the update changed the version.
    Json resume{{"capture", capture}, {"from", std::string(app_version)}};
    auto written = write_file_atomically(app.data_dir / "resume.json", to_json_text(resume));
    if (!written) log_warn("app", "could not write resume.json: {}", written.error());
}

void check_update_result(App& app) {
    fs::path path = app.data_dir / "resume.json";
    bool fresh = false;
    struct stat st{};
    // If stat fails, the file counts as stale, though it is still read and removed below.
    if (::stat(path.c_str(), &st) == 0) {
        auto now = std::chrono::system_clock::now();
        auto written = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // A write time in the future counts as stale. For example, a file written 90 s ago is
        // fresh, and one written 130 s ago is not.
        if (written <= now) fresh = std::chrono::duration_cast<std::chrono::seconds>(now - written).count() < 120;
    }
    Json resume = read_text_file(path);
    // The file is removed whether fresh or not, so it is honoured at most once.
    remove_resume(app.data_dir);
    if (!fresh) return;
    if (string_field(resume, "from") == app_version) {
        log_warn("app", "the update did not change the version, still {}", app_version);
        app.notice.set("Couldn't update.");
    }
    const Json& capture = field(resume, "capture");
    // The slot stores the capture with the time it was taken. read_resume later compares a session
    // start with that time.
    if (capture.is_object()) app.resume.set(ResumeSlot{capture, corrected_now_us()});
}

std::optional<ResumedCapture> read_resume(const Json& capture, int64_t session_start_us, int64_t taken_us) {
    Json source = field(capture, "source");
    // A session that started at or after the taken time gets nothing.
    if (session_start_us >= taken_us) return std::nullopt;
    if (!is_valid_source(source)) return std::nullopt;
    // Here a missing "mic_muted" means muted.
    return ResumedCapture{source, bool_field(capture, "mic_muted").value_or(true)};
}

void remove_resume(const fs::path& folder) { ::unlink((folder / "resume.json").c_str()); }

// --- folder services

std::vector<DirEntry> list_dir(const fs::path& folder) {
    std::vector<DirEntry> out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return out;
    // readdir gives entries in no set order. The display name is lossy, but the path is built from
    // the raw bytes, so it still opens.
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        out.push_back(DirEntry{lossy_utf8(name), folder / std::string(name)});
    }
    ::closedir(dir);
    return out;
}

// --- damaged files

DataFileRead read_data_file(const fs::path& path) {
    DataFileRead out;
    auto damaged = [&](std::string problem) {
        out.kind = DataFileRead::Kind::damaged;
        out.problem = std::move(problem);
        return out;
    };
    struct stat st {};
    // Only ENOENT means missing; any other stat error counts as damaged.
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return out;
        return damaged(os_error_text(errno));
    }
    if (S_ISDIR(st.st_mode)) return damaged("it is a folder");
    if (!S_ISREG(st.st_mode)) return damaged("it is not a file");
    auto bytes = read_file_bytes(path);
    if (!bytes) return damaged(bytes.error());
    std::string_view text = *bytes;
    if (!is_valid_utf8(text)) return damaged("it is not UTF-8 text");
    static constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.starts_with(bom)) text.remove_prefix(bom.size());
    auto value = parse_json(text);
    if (!value) return damaged(text.empty() ? "it is empty" : "it is not valid JSON");
    out.kind = DataFileRead::Kind::read;
    out.value = std::move(*value);
    return out;
}

fs::path aside_path(const fs::path& path, std::string_view what) {
    // The stamp has one-second resolution, so two asides in the same second share a base. The loop
    // below then adds "-2", "-3" and so on.
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = path.filename().string() + "." + std::string(what) + "-" + stamp;
    fs::path candidate = path.parent_path() / base;
    struct stat st {};
    // lstat counts a dangling link as a taken name.
    for (int n = 2; ::lstat(candidate.c_str(), &st) == 0; ++n)
        candidate = path.parent_path() / (base + "-" + std::to_string(n));
    return candidate;
}

int rename_without_replacing(const fs::path& from, const fs::path& to) {
    // With RENAME_NOREPLACE, an existing `to` gives EEXIST. EINVAL or ENOSYS means the file system
    // or kernel lacks support, which leads to the fallback.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // A hard link refuses an existing name too.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return 0;
        }
        err = errno;
    }
    return err;
}

Result<fs::path> keep_damaged_file(const fs::path& path) {
    // A name taken meanwhile only moves the next try one number on.
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::path target = aside_path(path, "damaged");
        int err = rename_without_replacing(path, target);
        if (err == 0) return target;
        if (err != EEXIST) return error(os_error_text(err));
    }
    return error("no free name to keep it under");
}

void clear_standby_folders(const fs::path& folder) {
    for (const auto& room : list_dir(folder / "rooms")) {
        std::error_code ec;
        // Errors are ignored, and the loop goes on with the next room.
        fs::remove_all(room.path / "standby", ec);
    }
}

namespace {

// True when the log's last change is newer than its digest file (or either time is unknown).
bool written_after_digest(const fs::path& log) {
    auto digest = digest_path(log);
    // Without a digest path, the log counts as written after it, so it is not trusted.
    if (!digest) return true;
    std::error_code log_ec, digest_ec;
    const auto log_time = fs::last_write_time(log, log_ec);
    const auto digest_time = fs::last_write_time(*digest, digest_ec);
    return log_ec || digest_ec || log_time > digest_time;
}

}  // namespace

std::vector<LogCut> repair_room_logs(const fs::path& folder) {
    std::vector<LogCut> cuts;
    for (const auto& room : list_dir(folder / "rooms")) {
        for (const auto& log : list_dir(room.path / "logs")) {
            const fs::path& file = log.path;
            // Only "<node id>.log" files whose stem public_key_from_node_id accepts are repaired.
            if (file.extension() != ".log") continue;
            const std::string member = file.stem().string();
            if (!public_key_from_node_id(member)) continue;
            uint64_t start = 0;
            RepairStart trust = RepairStart::unchecked;
            if (auto head = read_digest_head(file)) {
                std::error_code ec;
                auto size = fs::file_size(file, ec);
                // A head beyond the file's size means the log is shorter than the digest expects.
                // Repair then starts at byte 0, unchecked.
                if (!ec && size >= *head) {
                    start = *head;
                    // A head that matches the log (its last folded frame is there, whole) spares the
                    // walk over every frame before it, unless the log was written after the digest
                    // was saved: bytes changed while the program was not running are found that way.
                    if (!written_after_digest(file)) trust = RepairStart::checked;
                }
            }
            const fs::path side = aside_path(file, "cut");
            LogRepair repair = repair_log_tail(file, start, side, trust);
            // If the cut bytes could not be kept, the log is left untouched and only a warning is
            // logged.
            if (!repair.kept) {
                log_warn("app", "room {}: the log of {} is damaged after byte {}, and what follows could not be "
                         "kept aside ({}), so it was left as it is",
                         room.name, short_id(member), repair.valid, repair.kept.error());
                continue;
            }
            // A log with nothing to cut adds no entry.
            if (repair.cut == 0) continue;
            log_warn("app", "room {}: the log of {} was damaged after byte {}; the {} bytes that followed were "
                     "cut and kept in {}",
                     room.name, short_id(member), repair.valid, repair.cut, side.string());
            cuts.push_back(LogCut{room.name, member, repair.valid, repair.cut, side});
        }
    }
    return cuts;
}

void clear_data_folder(const fs::path& folder, bool keep_rooms) {
    static const char* const always_kept[] = {"log.txt",        "log.old.txt", "log.older.txt", "crash.txt",
                                              "crash-seen.txt", "app.lock",    "EBWebView"};
    static const char* const room_files[] = {"key.bin", "rooms", "rooms.json"};
    for (const auto& entry : list_dir(folder)) {
        std::string raw = entry.path.filename().string();
        bool keep = false;
        // Only top-level names are compared, byte for byte.
        for (const char* k : always_kept) keep = keep || raw == k;
        if (keep_rooms) {
            for (const char* k : room_files) keep = keep || raw == k;
        }
        if (keep) continue;
        std::error_code ec;
        // Removal errors are ignored, and the loop goes on with the next entry.
        fs::remove_all(entry.path, ec);
    }
}

uint64_t folder_size(const fs::path& folder) {
    uint64_t total = 0;
    for (const auto& entry : list_dir(folder)) {
        struct stat st{};
        // An entry that vanished or cannot be stat'ed adds nothing. st_size is the file's length,
        // not the blocks it takes.
        if (::lstat(entry.path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;  // a link is never followed, and counts nothing
        if (S_ISDIR(st.st_mode)) {
            // Recurses into each subfolder.
            total += folder_size(entry.path);
        } else {
            total += static_cast<uint64_t>(st.st_size);
        }
    }
    return total;
}

Json disk_usage(uint64_t free_bytes, uint64_t total_bytes, std::optional<double> per_hour, bool full) {
    Json out{{"free", free_bytes}, {"total", total_bytes}, {"full", full}};
    std::optional<double> rate;
    // A non-finite rate becomes null. A rate of 0 yields an infinite or NaN quotient, so
    // hours_left is null too.
    if (per_hour && std::isfinite(*per_hour)) rate = per_hour;
    std::optional<double> hours_left;
    if (rate) {
        double h = static_cast<double>(free_bytes) / *rate;
        if (std::isfinite(h)) hours_left = h;
    }
    out["per_hour"] = rate ? Json(*rate) : Json(nullptr);
    out["hours_left"] = hours_left ? Json(*hours_left) : Json(nullptr);
    // Low when the disk is full or less than one hour is left. For example, 10 GB free at 20 GB
    // per hour gives 0.5 h, which counts as low.
    out["low"] = full || (rate && hours_left && *hours_left < 1.0);
    return out;
}

namespace {

// The folder itself with every link resolved; nothing when it is not an existing folder.
std::optional<fs::path> real_folder(const fs::path& path) {
    std::error_code ec;
    // canonical resolves every link and fails on a missing path.
    fs::path real = fs::canonical(path, ec);
    if (ec || !fs::is_directory(real, ec)) return std::nullopt;
    return real;
}

}  // namespace

bool may_open_folder(const fs::path& path, const std::vector<fs::path>& roots) {
    auto real = real_folder(path);
    if (!real) return false;
    for (const fs::path& root : roots) {
        // An empty root is skipped.
        if (root.empty()) continue;
        auto real_root = real_folder(root);
        // Both sides are resolved, so a link inside a root that points outside it fails the
        // path_is_under test.
        if (real_root && path_is_under(*real, *real_root)) return true;
    }
    return false;
}

std::vector<fs::path> openable_roots(const App& app) {
    // The data folder is always the first root.
    std::vector<fs::path> roots{app.data_dir};
    // The folder exports go to: the chosen base, else the default one.
    if (auto base = app.export_base.get()) roots.emplace_back(*base);
    else if (auto fallback = default_export_base()) roots.push_back(std::move(*fallback));
    return roots;
}

Status open_in_explorer(const App& app, const fs::path& path) {
    auto real = real_folder(path);
    // Every refusal gives the same text as a missing folder.
    if (!real || !may_open_folder(*real, openable_roots(app))) return error("That folder does not exist.");
    // A failed launch is only logged. The call still returns success.
    if (Status launched = launch_detached("xdg-open", {real->string()}); !launched) {
        log_warn("app", "could not open the folder: {}", launched.error());
    }
    return {};
}

}  // namespace qvn
