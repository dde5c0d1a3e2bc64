#pragma once
// Digests: the fold of one member's log of a room, kept in a cache file beside the logs
// (rooms/<room>/digests/<member>.json: a head line {"format":1,"bytes":N}, a line feed, then the
// digest as JSON) and in the App's digest cache, so that a log is folded from its start only once.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/json.hpp"
#include "app/result.hpp"

namespace qvn {

struct Profile {
    std::optional<uint64_t> color;
    std::string avatar;  // "" for none
};

struct Digest {
    uint64_t count = 0;  // records folded
    uint64_t bytes = 0;  // end of the last folded frame
    std::map<std::string, Json> caps;  // capture id -> its "cap" record
    std::optional<Profile> profile;
};

// One log's entry in the cache: the digest of every valid frame, and the digest of only the
// first records when a caller asked for a limit.
struct DigestSlot {
    std::shared_ptr<const Digest> full;
    std::shared_ptr<const Digest> limited;
};

// Held by the App under its `digests` lock; every function below expects that lock held.
struct DigestCache {
    std::map<std::string, DigestSlot> loaded;  // log path -> digests
    std::map<std::string, uint64_t> saved;     // log path -> the full digest's bytes when last read or written
};

std::shared_ptr<Digest> new_digest();

// rooms/<room>/digests/<log stem>.json for rooms/<room>/logs/<log>; none without two parent folders.
std::optional<std::filesystem::path> digest_path(const std::filesystem::path& log_path);

// The head's byte count, or none when the digest file is missing, unreadable or has no valid head.
std::optional<uint64_t> read_digest_head(const std::filesystem::path& log_path);

Status write_digest(const std::filesystem::path& log_path, const Digest& digest);

// The digest of the log, brought up to date with the frames added since it was last folded.
std::shared_ptr<const Digest> load_digest(DigestCache& cache, const std::filesystem::path& log_path,
                                          std::optional<uint64_t> limit = std::nullopt);

// The full digests whose bytes changed since they were read or last listed; records the new
// bytes as saved, so a failed write is retried only after more frames are folded.
std::vector<std::pair<std::string, std::shared_ptr<const Digest>>> digests_to_save(DigestCache& cache);

}  // namespace qvn
