#include "app/files.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/text.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

// Keeps atomic writes one at a time. It guards no data; it only orders the writes.
std::mutex& write_lock() {
    static std::mutex m;
    return m;
}

Error os_error(int err) { return error(os_error_text(err)); }

// Writes all of `bytes`; a short write continues, an interrupted one is retried.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

void sync_folder(const fs::path& dir) {
    // Makes the rename itself last across a power loss. Some file systems cannot sync a folder;
    // the new content is in place either way, so this step never fails the write.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string os_error_text(int err) {
    char buf[256];
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, err);
}

fs::path part_path(const fs::path& target) {
    fs::path part = target;
    part += ".part";
    return part;
}

Status write_file_atomically(const fs::path& path, std::string_view bytes, mode_t mode) {
    std::lock_guard lock(write_lock());
    const fs::path part = part_path(path);

    // Always a fresh file: a leftover part keeps neither its old mode nor, if it is a link, a way
    // to make us write (or change the mode of) something else.
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) return os_error(errno);
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return os_error(errno);
    // The umask may have narrowed the mode.
    int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
    if (err == 0) err = write_all(fd, bytes);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(part.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        // The part file may hold a secret, and nothing else would ever remove it.
        ::unlink(part.c_str());
        return os_error(err);
    }
    sync_folder(path.parent_path());
    return {};
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return os_error(errno);
    }
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return os_error(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
}

Result<std::string> read_file_bytes(const fs::path& path) {
    auto read = read_file_if_exists(path);
    if (!read) return error(read.error());
    if (!*read) return os_error(ENOENT);
    return std::move(**read);
}

Json read_text_file(const fs::path& path) {
    auto bytes = read_file_if_exists(path);
    if (!bytes || !*bytes) return nullptr;
    std::string_view text = **bytes;
    if (!is_valid_utf8(text)) return nullptr;
    static constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.starts_with(bom)) text.remove_prefix(bom.size());
    auto value = parse_json(text);
    return value ? std::move(*value) : Json(nullptr);
}

uint64_t file_size_or_zero(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace qvn
