/*
 * Plain file helpers over POSIX calls: errno texts, part-file names, whole-file reads that tell a
 * missing file apart from other failures, JSON file reads, file sizes and a path containment test.
 * read_file_if_exists is the single reader; read_file_bytes and read_text_file both build on it.
 */
#include "base/files.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

Error os_error(int err) { return error(os_error_text(err)); }

}  // namespace

std::string os_error_text(int err) {
    char buf[256];
    // The GNU form of strerror_r returns a pointer that may point to a static text instead of buf,
    // so its result is used, not buf.
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, err);
}

fs::path part_path(const fs::path& target) {
    fs::path part = target;
    part += ".part";
    return part;
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOENT alone gives an empty result; permission and other errors are returned as errors.
        if (errno == ENOENT) return std::optional<std::string>();
        return os_error(errno);
    }
    std::string out;
    struct stat st {};
    // The size from fstat only reserves memory; the loop reads until end of file whatever the
    // size.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // An interrupted read is retried instead of failing the whole read.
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
    // A missing file becomes the ENOENT text, e.g. "No such file or directory (os error 2)".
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
    // A failed parse gives JSON null, the same as a missing file.
    auto value = parse_json(text);
    return value ? std::move(*value) : Json(nullptr);
}

uint64_t file_size_or_zero(const fs::path& path) {
    struct stat st {};
    // A missing file and an unreadable one both give 0, so 0 does not prove the file is empty.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// Compares paths component by component without resolving them; "/data/a" is under "/data", but
// "/data2/x" is not, because "data2" differs from "data".
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        // Skips the empty last element that a folder ending in a separator, such as "/data/",
        // yields.
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

}  // namespace qvn
