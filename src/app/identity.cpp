/*
 * Start-up checks on the data folder's root: whether the last run ended badly, which version ran
 * before, and which signing key is this PC's identity. load_identity_key is the only path that
 * creates key.bin. It hands a new seed to write_new_key, which writes it to a private part file
 * and moves it into place only when no key.bin exists. A key that another process wrote meanwhile
 * therefore wins and is read back on the loop's next pass.
 */
#include "app/identity.hpp"

#include <span>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app.hpp"
#include "app/data.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "diag/crash.hpp"
#include "diag/log.hpp"
#include "platform/fs.hpp"

namespace qvn {

namespace fs = std::filesystem;

// An unclean flag short-circuits: the warning is logged and true returned without asking
// crash_pending.
bool note_unclean_exit(bool unclean, const fs::path& folder) {
    if (unclean) {
        log_warn("app", "the app did not exit cleanly last time");
        return true;
    }
    return crash_pending(folder);
}

// Reads before writing so the caller learns the previous run's version; a failed read or non-UTF-8
// text leaves it empty, and a failed open skips the write with no error.
std::string stamp_version_file(const fs::path& folder) {
    fs::path path = folder / "version.txt";
    std::string previous;
    if (auto text = read_file_bytes(path); text && is_valid_utf8(*text)) previous = trim_white_space(*text);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t n = ::write(fd, app_version.data(), app_version.size());
        (void)n;
        ::close(fd);
    }
    return previous;
}

namespace {

// True whenever stat succeeds, meaning the entry exists and its metadata can be read.
bool file_info_readable(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Moves the part file to key.bin only when no key.bin exists. EEXIST comes back as the error
// "exists" so the caller can read the key that won.
Status place_without_replacing(const fs::path& part, const fs::path& target) {
    int err = rename_without_replacing(part, target);
    if (err == 0) return {};
    return error(err == EEXIST ? "exists" : os_error_text(err));
}

Status write_new_key(const fs::path& folder, const KeySeed& seed) {
    fs::path target = folder / "key.bin";
    fs::path part = part_path(target);
    // O_NOFOLLOW makes the open fail on a symlink at the part path instead of writing the seed
    // through it.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return error(os_error_text(errno));
    // fchmod sets 0600 again in case the umask narrowed it; the seed is written only after that
    // succeeds.
    Status status = ::fchmod(fd, 0600) == 0 ? write_all(fd, std::span<const uint8_t>(seed.data(), seed.size())) : error(os_error_text(errno));
    if (status) {
        if (int err = sync_fd(fd)) status = error(os_error_text(err));
    }
    if (::close(fd) != 0 && status) status = error(os_error_text(errno));
    // Reached only when every earlier step succeeded; an existing key.bin comes back as the error
    // "exists".
    if (status) status = place_without_replacing(part, target);
    // The part file holds the secret: it never stays behind.
    ::unlink(part.c_str());
    // The folder sync runs only after a successful move.
    if (status) sync_folder(folder);
    return status;
}

}  // namespace

Result<IdentityLoad> load_identity_key(const fs::path& folder) {
    fs::path path = folder / "key.bin";
    // At most two passes: a lost race to create key.bin restarts once to read the winner's key.
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat st{};
        // Only a definite ENOENT counts as missing; any other stat failure goes on to the read, so
        // a key.bin that cannot be examined is never replaced.
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
            std::optional<std::string> notice;
            // The new-identity notice is given only when rooms.json or settings.json exists, as a
            // sign the folder was used before.
            if (file_info_readable(folder / "rooms.json") || file_info_readable(folder / "settings.json")) notice = key_missing_notice;
            SigningKey key = SigningKey::generate();
            auto written = write_new_key(folder, key.seed());
            if (written) return IdentityLoad{std::move(key), std::move(notice)};
            if (written.error() != "exists") return error(written.error());
            continue;  // another key.bin appeared meanwhile: that one is the identity
        }
        // Any other metadata failure is not "missing": the file may be there, so never replace it.
        auto bytes = read_file_bytes(path);
        // Exactly 32 bytes is taken as a seed; a 0-byte or 64-byte file takes the temporary-key
        // branch and stays on disk as it is.
        if (bytes && bytes->size() == 32) {
            auto key = SigningKey::from_seed(std::span<const uint8_t, 32>(
                reinterpret_cast<const uint8_t*>(bytes->data()), 32));
            // Wipes the read buffer's copy of the seed once the key is built from it.
            sodium_memzero(bytes->data(), bytes->size());
            return IdentityLoad{std::move(key), std::nullopt};
        }
        if (bytes) sodium_memzero(bytes->data(), bytes->size());
        return IdentityLoad{SigningKey::generate(), std::string(key_unreadable_notice)};
    }
    // Reached only after two lost creation races in a row.
    return IdentityLoad{SigningKey::generate(), std::string(key_unreadable_notice)};
}

}  // namespace qvn
