/*
 * Maps each room log to its digest file and keeps a cache of digests per log. load_digest reads a
 * log's digest file once, accepting it only when its head's byte count equals the body's, and then
 * folds whatever frames the log gained since. Folding never changes a digest already handed out;
 * it swaps in a copy instead. digests_to_save picks the full digests whose byte count differs from
 * the one last recorded for their file.
 */
#include "roomlog/digest.hpp"

#include <fstream>

#include "app/files.hpp"
#include "roomlog/log.hpp"

namespace qvn {

std::shared_ptr<Digest> new_digest() { return std::make_shared<Digest>(); }

// Example: rooms/r/logs/m.log gives rooms/r/digests/m.json. A log directly in the filesystem root,
// or a relative path with only one folder, has no digest path.
std::optional<std::filesystem::path> digest_path(const std::filesystem::path& log_path) {
    if (!log_path.has_filename() || !log_path.has_parent_path()) return std::nullopt;
    auto logs = log_path.parent_path();
    if (!logs.has_parent_path() || logs.parent_path() == logs) return std::nullopt;
    auto name = log_path.filename();
    name.replace_extension("json");
    return logs.parent_path() / "digests" / name;
}

namespace {

// Accepts only an object with format 1 and a byte count.
std::optional<uint64_t> head_bytes(std::string_view line) {
    auto head = parse_json(line);
    if (!head || !head->is_object()) return std::nullopt;
    auto format = uint_field(*head, "format");
    auto bytes = uint_field(*head, "bytes");
    if (!format || *format != 1 || !bytes) return std::nullopt;
    return bytes;
}

Json digest_to_json(const Digest& d) { return Json{{"bytes", d.bytes}, {"count", d.count}}; }

std::shared_ptr<Digest> digest_from_text(std::string_view text) {
    auto v = parse_json(text);
    if (!v || !v->is_object()) return nullptr;
    auto bytes = uint_field(*v, "bytes");
    auto count = uint_field(*v, "count");
    if (!bytes || !count) return nullptr;
    auto d = new_digest();
    d->bytes = *bytes;
    d->count = *count;
    return d;
}

// Folds the frames added after the digest's bytes, replacing a shared digest by a copy.
void fold_new_log_bytes(std::shared_ptr<const Digest>& slot, const std::filesystem::path& log_path,
                        std::optional<uint64_t> limit) {
    uint64_t length = log_file_length(log_path);
    // A log shorter than the digest's bytes, or a limit below the digest's count, means the digest
    // cannot be extended, so folding restarts from an empty digest.
    if (length < slot->bytes || (limit && *limit < slot->count)) slot = new_digest();
    if (length == slot->bytes) return;
    std::optional<uint64_t> wanted;
    if (limit) {
        // With a limit, only the records still missing are asked for: count 60 with limit 100 asks
        // for 40.
        if (slot->count == *limit) return;
        wanted = *limit - slot->count;
    }
    auto frames = read_log_frames(log_path, slot->bytes, wanted);
    if (frames.records.empty()) return;
    // The new frames go into a copy, so holders of the previous pointer keep seeing the old state.
    auto next = std::make_shared<Digest>(*slot);
    next->count += frames.records.size();
    next->bytes += frames.bytes;
    slot = std::move(next);
}

}  // namespace

std::optional<uint64_t> read_digest_head(const std::filesystem::path& log_path) {
    auto path = digest_path(log_path);
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    return head_bytes(line);
}

Status write_digest(const std::filesystem::path& log_path, const Digest& digest) {
    auto path = digest_path(log_path);
    if (!path) return error("invalid input: the log path has no digest path");
    std::error_code ec;
    // create_directory makes only the digests folder itself, so a missing room folder makes this
    // fail.
    std::filesystem::create_directory(path->parent_path(), ec);
    if (ec) return error(ec.message());
    std::string text = to_json_text(Json{{"format", 1}, {"bytes", digest.bytes}});
    text += '\n';
    text += to_json_text(digest_to_json(digest));
    return write_file_atomically(*path, text);
}

std::shared_ptr<const Digest> load_digest(DigestCache& cache, const std::filesystem::path& log_path,
                                          std::optional<uint64_t> limit) {
    std::string key = log_path.string();
    auto it = cache.loaded.find(key);
    if (it == cache.loaded.end()) {
        std::shared_ptr<Digest> read;
        if (auto path = digest_path(log_path)) {
            auto text = read_file_bytes(*path);
            if (text) {
                auto nl = text->find('\n');
                if (nl != std::string::npos) {
                    auto head = head_bytes(std::string_view(*text).substr(0, nl));
                    auto d = digest_from_text(std::string_view(*text).substr(nl + 1));
                    // The file is used only when the head's bytes equal the body's; anything else
                    // starts from an empty digest. Either way, `saved` records the bytes of what
                    // was read.
                    if (head && d && d->bytes == *head) read = d;
                }
            }
        }
        if (!read) read = new_digest();
        cache.saved[key] = read->bytes;
        it = cache.loaded.emplace(key, DigestSlot{read, nullptr}).first;
    }
    DigestSlot& slot = it->second;
    fold_new_log_bytes(slot.full, log_path, std::nullopt);
    // A limited digest is kept only when the limit cuts off records. Example: a full count of 120
    // with limit 100 folds the first 100 records into `limited`, and a later limit of 80 rebuilds
    // it from empty.
    if (limit && *limit < slot.full->count) {
        if (!slot.limited) slot.limited = new_digest();
        fold_new_log_bytes(slot.limited, log_path, limit);
        return slot.limited;
    }
    return slot.full;
}

std::vector<std::pair<std::string, std::shared_ptr<const Digest>>> digests_to_save(DigestCache& cache) {
    std::vector<std::pair<std::string, std::shared_ptr<const Digest>>> out;
    for (const auto& [path, slot] : cache.loaded) {
        // A log not yet in `saved` is returned and noted. Otherwise it is returned only when its
        // bytes changed, and `saved` takes the new count.
        auto [saved, inserted] = cache.saved.try_emplace(path, slot.full->bytes);
        if (inserted || saved->second != slot.full->bytes) {
            saved->second = slot.full->bytes;
            out.emplace_back(path, slot.full);
        }
    }
    return out;
}

}  // namespace qvn
