#pragma once
// The three start-up looks at the data folder's root: did the last run end badly, which version
// ran before, and which identity this PC uses (key.bin, the raw 32-byte Ed25519 seed).
//
// key.bin is this PC's identity towards every room: it is never overwritten, moved or deleted.
// Only a key.bin that is not there at all is made anew.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "roomlog/signing.hpp"

namespace qvn {

inline constexpr const char* key_missing_notice =
    "key.bin was missing, so this PC now has a new identity. To keep your old one, close the app and copy your "
    "key.bin back into the data folder.";
inline constexpr const char* key_unreadable_notice =
    "The identity key file could not be read. It was left untouched; continuing uses a temporary ID.";

// True when app.lock was left behind (logged as a warning) or a crash report is waiting.
bool note_unclean_exit(bool unclean, const std::filesystem::path& folder);

// The trimmed text version.txt held ("" when missing or not UTF-8); then writes "0.65.0" there.
// Never fails.
std::string stamp_version_file(const std::filesystem::path& folder);

struct IdentityLoad {
    SigningKey key;
    std::optional<std::string> notice;
};

// key.bin's key. When key.bin does not exist a new key is made and stored (0600, never replacing
// a file that appeared meanwhile); the first notice when the folder was used before. When it
// exists but cannot be read or is not 32 bytes, a temporary key for this run and the second
// notice, and the file is left alone. The only error: a new key.bin could not be written (no
// key.bin.part is left behind).
Result<IdentityLoad> load_identity_key(const std::filesystem::path& folder);

}  // namespace qvn
