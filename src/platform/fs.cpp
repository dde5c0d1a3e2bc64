#include "platform/fs.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

// Keeps atomic writes one at a time. It guards no data; it only orders the writes.
std::mutex& write_lock() {
    static std::mutex m;
    return m;
}

Error os_error(int err) { return error(os_error_text(err)); }

}  // namespace

int write_fully(int fd, const void* data, size_t size) noexcept {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

Status write_all(int fd, std::string_view bytes) {
    if (int err = write_fully(fd, bytes.data(), bytes.size())) return os_error(err);
    return {};
}

Status write_all(int fd, std::span<const uint8_t> bytes) {
    if (int err = write_fully(fd, bytes.data(), bytes.size())) return os_error(err);
    return {};
}

int sync_fd(int fd) noexcept {
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

void sync_folder(const fs::path& folder) {
    int fd;
    do fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    (void)sync_fd(fd);
    ::close(fd);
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
    if (err == 0) err = write_fully(fd, bytes.data(), bytes.size());
    if (err == 0) err = sync_fd(fd);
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

int try_lock_exclusive(int fd) noexcept {
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

Result<fs::path> make_private_temp_folder(std::string_view prefix) {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return error(ec.message());
    std::string name = (temp / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) return os_error(errno);
    return fs::path(name);
}

}  // namespace qvn
