/*
 * Moves a file or folder into a freedesktop-style trash. move_to_trash_in uses the home trash when
 * the item is on the same device; otherwise it uses a .Trash-<uid> folder at the top of the item's
 * own file system. trash_into makes the files and info folders, reserves a free name by creating
 * its .trashinfo exclusively, writes the original path and the time into it, then renames the item
 * under files. Any failure after the info file exists removes it again.
 */
#include "platform/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/files.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

// RFC 2396 escaping as the trash info wants it: unreserved characters and "/" stay.
std::string escape_path(const std::string& path) {
    // Every other byte, each byte of a multibyte UTF-8 character included, becomes %XX; a space,
    // for example, gives %20.
    std::string out;
    for (unsigned char c : path) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '-' || c == '_' || c == '.' || c == '~' || c == '!' || c == '*' || c == '\'' || c == '(' ||
                    c == ')';
        if (keep) out.push_back(char(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string local_now_text() {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char text[32];
    // Local time without a zone, in the form YYYY-MM-DDThh:mm:ss.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// An existing folder is accepted; lstat then rejects a symlink or a file standing at that path.
Status make_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return error(fmt::format("could not make {}: {}", dir.string(), ec.message()));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return error(fmt::format("{} is not a folder", dir.string()));
    return {};
}

// The top of the file system that holds `path`: the last parent on the same device.
fs::path mount_top(const fs::path& path, dev_t device) {
    fs::path top = path;
    // Climbs while the parent lies on the same device and stops at the root or where the device
    // changes; /mnt/usb/a/b with /mnt/usb mounted gives /mnt/usb.
    while (top.has_parent_path() && top.parent_path() != top) {
        struct stat st {};
        if (::stat(top.parent_path().c_str(), &st) != 0 || st.st_dev != device) break;
        top = top.parent_path();
    }
    return top;
}

Status trash_into(const fs::path& item, const fs::path& trash) {
    if (auto made = make_private_dir(trash / "files"); !made) return made;
    if (auto made = make_private_dir(trash / "info"); !made) return made;

    const std::string base = item.filename().string();
    const std::string info_text =
        fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", escape_path(item.string()), local_now_text());
    // The names tried are base, then base.2 and so on up to base.1000.
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        std::string name = attempt == 1 ? base : fmt::format("{}.{}", base, attempt);
        fs::path info = trash / "info" / (name + ".trashinfo");
        fs::path target = trash / "files" / name;
        // The info file is claimed first with O_EXCL: it is what reserves the name.
        int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return error(fmt::format("could not write {}: {}", info.string(), os_error_text(errno)));
        }
        // When a file already sits in files under this name, the info is given back and the next
        // name is tried.
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) {  // a stray file without info keeps its name
            ::close(fd);
            ::unlink(info.c_str());
            continue;
        }
        bool written = ::write(fd, info_text.data(), info_text.size()) == ssize_t(info_text.size());
        // fsync runs even after a short write, so the info is on disk before the item moves.
        written = ::fsync(fd) == 0 && written;
        ::close(fd);
        if (!written) {
            ::unlink(info.c_str());
            return error(fmt::format("could not write {}", info.string()));
        }
        // A rename cannot cross file systems, which is why move_to_trash_in picks a trash on the
        // item's device.
        if (::rename(item.c_str(), target.c_str()) != 0) {
            int err = errno;
            ::unlink(info.c_str());
            return error(fmt::format("could not move {} to the trash: {}", item.string(), os_error_text(err)));
        }
        return {};
    }
    return error(fmt::format("no free name in the trash for {}", base));
}

}  // namespace

fs::path home_trash_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative or empty XDG_DATA_HOME is ignored.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "Trash";
    const char* home = std::getenv("HOME");
    // Without HOME, the root folder is used instead.
    return fs::path(home && *home ? home : "/") / ".local" / "share" / "Trash";
}

Status move_to_trash(const fs::path& path) { return move_to_trash_in(path, home_trash_dir()); }

Status move_to_trash_in(const fs::path& path, const fs::path& home_trash) {
    std::error_code ec;
    // Normalizing leaves "dir/" with an empty filename, which the next line turns back into "dir".
    fs::path item = fs::absolute(path, ec).lexically_normal();
    if (ec) return error(fmt::format("could not read {}: {}", path.string(), ec.message()));
    if (!item.has_filename()) item = item.parent_path();
    struct stat st {};
    // lstat, so a symlink is trashed itself rather than its target.
    if (::lstat(item.c_str(), &st) != 0)
        return error(fmt::format("could not read {}: {}", item.string(), os_error_text(errno)));

    // The home trash only when the item is on its file system: a rename never crosses one.
    struct stat home {};
    fs::path probe = home_trash;
    // The trash may not exist yet, so its nearest existing ancestor stands in for its device.
    while (::stat(probe.c_str(), &home) != 0 && probe.has_parent_path() && probe.parent_path() != probe)
        probe = probe.parent_path();
    if (home.st_dev == st.st_dev) return trash_into(item, home_trash);
    fs::path top = mount_top(item.parent_path(), st.st_dev);
    // Otherwise the per-user trash at the top of the item's own file system is used.
    return trash_into(item, top / fmt::format(".Trash-{}", ::getuid()));
}

}  // namespace qvn
