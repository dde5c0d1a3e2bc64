/*
 * Wraps POSIX file calls so that interrupted calls are retried and each failure comes back as an
 * errno value or as an error carrying the system's text. write_fully is the loop the other writers
 * share, and write_all only turns its errno into a Status. write_file_atomically runs under one
 * process-wide mutex and goes part file, mode, write, fsync, close, rename, then a folder flush.
 * rename_no_replace, create_new_file and copy_to_new_file refuse an existing target by
 * RENAME_NOREPLACE, link or O_EXCL.
 */
#include "platform/fs.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

// Keeps atomic writes one at a time. It guards no data; it only orders the writes.
std::mutex& write_lock() {
    // A function-local static, so the mutex is built on first use whatever order the program's
    // globals start in.
    static std::mutex m;
    return m;
}

Error os_error(int err) { return error(os_error_text(err)); }

}  // namespace

int write_fully(int fd, const void* data, size_t size) noexcept {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // A short write returns fewer bytes than asked; the loop moves past them and asks for the
        // rest: 10 bytes written as 6 then 4 leave size at 0.
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // No progress and no errno is reported as EIO, so the loop cannot spin on a write that
        // keeps returning 0.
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
    // An empty folder means the current one, since parent_path() of a bare file name is empty.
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
    // O_EXCL together with the unlink above: if another file appears at the part name in between,
    // the open fails rather than writing into it.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return os_error(errno);
    // The umask may have narrowed the mode.
    int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
    if (err == 0) err = write_fully(fd, bytes.data(), bytes.size());
    if (err == 0) err = sync_fd(fd);
    // A close error counts only when every earlier step succeeded, so the first failing step is
    // the one reported.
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
    // mkdtemp rewrites the six X's of the string in place, so name then holds the created folder's
    // path.
    if (::mkdtemp(name.data()) == nullptr) return os_error(errno);
    return fs::path(name);
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u /* RENAME_NOREPLACE */) == 0)
        return 0;
    // ENOSYS (no renameat2 in the kernel) and EINVAL (a file system without the flag) fall through
    // to the link method; any other errno is returned as is.
    if (errno != ENOSYS && errno != EINVAL) return errno;
#endif
    // Without renameat2: a hard link fails on an existing name, then the old name goes.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

int create_new_file(const std::filesystem::path& path, std::string_view bytes) noexcept {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int err = write_fully(fd, bytes.data(), bytes.size());
    if (::close(fd) != 0 && err == 0) err = errno;
    // This unlink only ever removes a file this call created, since the O_EXCL open above
    // succeeded.
    if (err) ::unlink(path.c_str());
    return err;
}

int copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return err;
    }
    int err = 0;
    char buf[1 << 16];
    while (true) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) break;
        if ((err = write_fully(out, buf, static_cast<size_t>(n))) != 0) break;
    }
    if (::close(out) != 0 && err == 0) err = errno;
    ::close(in);
    // Only the half-written copy is removed; the source is left as it was.
    if (err) ::unlink(to.c_str());
    return err;
}

}  // namespace qvn
