/*
 * Finds the ffmpeg program and, when it is missing, downloads it from a worker loop. Lookup tries
 * the running binary's folder, then the data folder, then the absolute PATH entries. ensure_ffmpeg
 * repeats ffmpeg_download_attempt with growing pauses; each attempt runs download_ffmpeg, then
 * check_and_extract (fetch, size, SHA-256), then extract_program. The shared state is last_error
 * and progress, each behind its own mutex and read by the window getters, plus the retry_requested
 * flag that cuts a pause short. A ProgressThread polls the partial zip's size into progress while
 * an attempt runs.
 */
#include "record/ffmpeg.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>
#include <zip.h>

#include "app/app.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "platform/download.hpp"
#include "platform/fs.hpp"
#include "record/encoders.hpp"

#ifndef QVN_FFMPEG_URL
// With these defaults the url is empty, so every attempt stops at check_and_extract's "names no
// ffmpeg download" reason.
#define QVN_FFMPEG_URL ""
#endif
#ifndef QVN_FFMPEG_SHA256
#define QVN_FFMPEG_SHA256 ""
#endif
#ifndef QVN_FFMPEG_SIZE
#define QVN_FFMPEG_SIZE 0
#endif

namespace qvn {
namespace fs = std::filesystem;

namespace {

// The live attempt's numbers: done comes from ProgressThread's polling, total from the source
// size, host from url_piece(url, 2), and started is the base for speed.
struct DownloadProgress {
    uint64_t done = 0;
    std::chrono::steady_clock::time_point started;
    std::string host;
    uint64_t total = 0;
};

// Set by a failed attempt and cleared by a successful one; read through ffmpeg_last_error.
std::mutex last_error_lock;
std::optional<std::string> last_error;
std::mutex progress_lock;
// Present only between an attempt's start and its end; ffmpeg_download_state reports null while it
// is empty.
std::optional<DownloadProgress> progress;
// Set by request_ffmpeg_retry and consumed with exchange in ensure_ffmpeg's pause loop.
std::atomic<bool> retry_requested{false};

// Any existing path counts, folders included, following symlinks; an empty path is false. This is
// looser than is_executable_file, which the PATH search uses.
bool names_file(const fs::path& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

// A regular file that this process may execute.
bool is_executable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string url_piece(std::string_view url, size_t index) {
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) {
        size_t slash = url.find('/', start);
        if (slash == std::string_view::npos) return {};
        start = slash + 1;
    }
    return std::string(url.substr(start, url.find('/', start) - start));
}

// With no slash the whole url names the file.
std::string last_url_piece(std::string_view url) {
    size_t slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Has the shape of a libcurl write callback, with `user` pointing at an int descriptor;
// extract_program also calls it directly.
size_t write_to_fd(char* data, size_t size, size_t count, void* user) {
    int fd = *static_cast<int*>(user);
    size_t total = size * count;
    return write_fully(fd, data, total) == 0 ? total : 0;  // 0 makes curl stop with a write error
}

std::string zip_error_text(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return text;
}

// Extracts the first entry whose name without folders is the program into out.part, then
// renames it over out.
Status extract_program(const fs::path& zip_file, const fs::path& out) {
    int code = 0;
    zip_t* archive = zip_open(zip_file.c_str(), ZIP_RDONLY, &code);
    if (!archive) return error("The download is not a zip archive: " + zip_error_text(code));
    std::optional<zip_uint64_t> found;
    zip_int64_t count = zip_get_num_entries(archive, 0);
    // Only the first match is taken, since the loop ends once found is set. Folder parts are cut
    // at either '/' or '\', and unnamed entries are skipped.
    for (zip_int64_t i = 0; i < count && !found; ++i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        if (!name) continue;
        std::string_view n(name);
        size_t slash = n.find_last_of("/\\");
        if ((slash == std::string_view::npos ? n : n.substr(slash + 1)) == ffmpeg_file_name)
            found = static_cast<zip_uint64_t>(i);
    }
    if (!found) {
        zip_discard(archive);
        return error(std::string(ffmpeg_file_name) + " is missing from the download.");
    }
    fs::path part = part_path(out);
    zip_file_t* entry = zip_fopen_index(archive, *found, 0);
    if (!entry) {
        std::string text = zip_strerror(archive);
        zip_discard(archive);
        return error(text);
    }
    // O_TRUNC drops whatever a previous failed run left in the partial file.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) {
        int err = errno;
        zip_fclose(entry);
        zip_discard(archive);
        return error(os_error_text(err));
    }
    Status result;
    std::vector<char> buf(1 << 16);
    for (;;) {
        zip_int64_t n = zip_fread(entry, buf.data(), buf.size());
        if (n < 0) {
            result = error(std::string("The download could not be unpacked: ") + zip_file_strerror(entry));
            break;
        }
        if (n == 0) break;
        // write_to_fd reads the descriptor through a void pointer, so it gets the address of a
        // local int.
        int fdv = fd;
        if (write_to_fd(buf.data(), 1, static_cast<size_t>(n), &fdv) != static_cast<size_t>(n)) {
            result = error(os_error_text(errno));
            break;
        }
    }
    zip_fclose(entry);
    zip_discard(archive);
    // The data is synced only when every write succeeded, so the rename below publishes bytes that
    // are already on disk.
    if (result) {
        if (int err = sync_fd(fd)) result = error(os_error_text(err));
    }
    // A close error replaces the result only when nothing failed before, so the first reason is
    // the one reported.
    if (::close(fd) != 0 && result) result = error(os_error_text(errno));
    // This sets 0755 exactly, since the mode given to open is reduced by the umask.
    if (result && ::fchmodat(AT_FDCWD, part.c_str(), 0755, 0) != 0) result = error(os_error_text(errno));
    if (result && ::rename(part.c_str(), out.c_str()) != 0) result = error(os_error_text(errno));
    // On any failure the partial program is removed, so out keeps its earlier state.
    if (!result) remove_quietly(part);
    return result;
}

Status check_and_extract(const FfmpegDownloadSource& source, const fs::path& zip_part, const fs::path& out,
                         std::chrono::seconds time_limit) {
    if (source.url.empty()) return error("This build names no ffmpeg download; install ffmpeg.");
    if (auto fetched = fetch_to_file(source.url, zip_part, source.size, time_limit); !fetched) return fetched;
    std::error_code ec;
    uint64_t size = fs::file_size(zip_part, ec);
    // The file on disk is checked against the expected size before hashing, which avoids hashing a
    // short or long body.
    if (ec || size != source.size) return error(std::string(wrong_size_text));
    auto digest = file_sha256(zip_part);
    if (!digest) return error(digest.error());
    if (*digest != source.sha256) return error("The download has the wrong checksum.");
    return extract_program(zip_part, out);
}

// Measures the partial file every 0.5 s while an attempt runs.
class ProgressThread {
public:
    // thread_ is the last member, so part_, mutex_, wake_ and stop_ are already built when run()
    // starts.
    explicit ProgressThread(fs::path part) : part_(std::move(part)), thread_([this] { run(); }) {}
    // Joining here guarantees no poll writes into progress after the caller resets it.
    ~ProgressThread() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        // wait_for answers false on each 0.5 s timeout, which triggers a measurement, and true
        // once stop_ is set.
        while (!wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stop_; })) {
            uint64_t size = file_size_or_zero(part_);
            std::lock_guard p(progress_lock);
            // This writes only while an attempt's progress still exists.
            if (progress) progress->done = size;
        }
    }

    fs::path part_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

const FfmpegDownloadSource& ffmpeg_download_source() {
    // Built once, on the first call, from the build's macros.
    static const FfmpegDownloadSource source{QVN_FFMPEG_URL, QVN_FFMPEG_SHA256, uint64_t(QVN_FFMPEG_SIZE)};
    return source;
}

std::string ffmpeg_exe_path_in(const fs::path& exe_dir, const fs::path& data_folder, std::string_view path_variable) {
    if (!exe_dir.empty() && names_file(exe_dir / ffmpeg_file_name)) return (exe_dir / ffmpeg_file_name).string();
    if (!data_folder.empty() && names_file(data_folder / ffmpeg_file_name))
        return (data_folder / ffmpeg_file_name).string();
    size_t start = 0;
    // `<=` lets an empty last piece after a trailing colon be visited. "/usr/bin::/bin" yields
    // "/usr/bin", "", "/bin", and the empty one is skipped.
    while (start <= path_variable.size()) {
        size_t colon = path_variable.find(':', start);
        std::string_view dir = path_variable.substr(start, colon == std::string_view::npos ? colon : colon - start);
        // Only absolute folders: a relative PATH entry would depend on the working folder.
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(dir) / ffmpeg_file_name;
            if (is_executable_file(candidate)) return candidate.lexically_normal().string();
        }
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    // The bare name signals "not found"; require_ffmpeg_at and ensure_ffmpeg test for a '/' to
    // tell it apart.
    return std::string(ffmpeg_file_name);
}

std::string ffmpeg_exe_path() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const char* path_variable = std::getenv("PATH");
    // If the link cannot be read, the executable's folder is passed as empty and skipped.
    return ffmpeg_exe_path_in(ec ? fs::path() : self.parent_path(), data_dir(), path_variable ? path_variable : "");
}

Status require_ffmpeg() { return require_ffmpeg_at(ffmpeg_exe_path()); }

Status require_ffmpeg_at(const std::string& path) {
    // The bare name has no '/', so it never passes, even if a file of that name exists in the
    // working folder.
    if (path.find('/') != std::string::npos && names_file(path)) return {};
    if (ffmpeg_last_error()) return error("Couldn't download the video tools. Check your connection.");
    return error("The video tools are still downloading. Wait a minute and try again.");
}

std::optional<std::string> ffmpeg_last_error() {
    std::lock_guard lock(last_error_lock);
    return last_error;
}

Json ffmpeg_download_state() {
    std::lock_guard lock(progress_lock);
    if (!progress) return Json();
    Json state = Json::object();
    uint64_t done = progress->done;
    uint64_t total = progress->total;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - progress->started).count();
    state["done"] = done;
    state["total"] = total;
    // speed is the average since the start. For example, 5,000,000 bytes after 10 s gives 500,000
    // B/s; with a total of 20,000,000, left_s is ceil(15,000,000 / 500,000) = 30.
    if (elapsed > 0 && done > 0) {
        double speed = static_cast<double>(done) / elapsed;
        state["speed"] = static_cast<uint64_t>(speed);
        double left = static_cast<double>(total > done ? total - done : 0) / speed;
        state["left_s"] = static_cast<uint64_t>(std::ceil(left));
    } else {
        state["speed"] = uint64_t(0);
        state["left_s"] = nullptr;
    }
    return state;
}

std::optional<std::string> ffmpeg_download_host() {
    std::lock_guard lock(progress_lock);
    if (!progress) return std::nullopt;
    return progress->host;
}

void request_ffmpeg_retry() { retry_requested.store(true); }

uint32_t ffmpeg_retry_pause_s(uint32_t failures_before) {
    // Doubles from 10 s: 0→10, 4→160, and 5 or more→300.
    return failures_before < 5 ? 10u << failures_before : 300u;
}

Status download_ffmpeg(const FfmpegDownloadSource& source, const fs::path& data_folder,
                       std::chrono::seconds time_limit) {
    fs::path zip_part = data_folder / (last_url_piece(source.url) + ".part");
    Status result = check_and_extract(source, zip_part, data_folder / ffmpeg_file_name, time_limit);
    // The zip is removed whether the attempt succeeded or not.
    remove_quietly(zip_part);
    return result;
}

bool ffmpeg_download_attempt(Locked<std::string>& ffmpeg_status, const FfmpegDownloadSource& source,
                             const fs::path& data_folder, uint32_t& failures) {
    ffmpeg_status.set("downloading");
    log_info("ffmpeg", "downloading ffmpeg");
    Status result;
    std::error_code ec;
    fs::create_directories(data_folder, ec);
    if (ec) {
        result = error(ec.message());
    } else {
        fs::path zip_part = data_folder / (last_url_piece(source.url) + ".part");
        {
            std::lock_guard lock(progress_lock);
            // progress is set before the measuring thread exists, so its first poll finds it.
            progress = DownloadProgress{0, std::chrono::steady_clock::now(), url_piece(source.url, 2), source.size};
        }
        {
            // The scope ends and joins the thread before progress is reset below.
            ProgressThread measuring(zip_part);
            result = download_ffmpeg(source, data_folder);
        }
        std::lock_guard lock(progress_lock);
        progress.reset();
    }
    if (result) {
        log_info("ffmpeg", "ffmpeg downloaded");
        std::lock_guard lock(last_error_lock);
        last_error.reset();
        return true;
    }
    // The pause comes from the count before this failure, which is the figure logged.
    // ensure_ffmpeg recomputes it with failures - 1.
    uint32_t pause = ffmpeg_retry_pause_s(failures);
    ++failures;
    log_warn("ffmpeg", "ffmpeg download failed: {}; retrying in {} s", result.error(), pause);
    ffmpeg_status.set("failed");
    std::lock_guard lock(last_error_lock);
    last_error = result.error();
    return false;
}

void ensure_ffmpeg(Locked<std::string>& ffmpeg_status) {
    uint32_t failures = 0;
    for (;;) {
        std::string path = ffmpeg_exe_path();
        if (path.find('/') != std::string::npos && names_file(path)) break;
        fs::path folder = data_dir();
        // Without a data folder the worker returns and leaves the status as it was.
        if (folder.empty()) return;
        // After a success the loop looks the program up again rather than assuming it is found.
        if (ffmpeg_download_attempt(ffmpeg_status, ffmpeg_download_source(), folder, failures)) continue;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(ffmpeg_retry_pause_s(failures - 1));
        for (;;) {
            // The wait polls every 0.5 s, so a retry request takes effect within that time.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (std::chrono::steady_clock::now() >= until) break;
            if (retry_requested.exchange(false)) break;
        }
    }
    ffmpeg_status.set("");
    // The probe runs only when the found path exists and no usable encoders are known yet.
    if (!names_file(ffmpeg_exe_path()) || usable_encoders()) return;
    run_encoder_probe();
}

}  // namespace qvn
