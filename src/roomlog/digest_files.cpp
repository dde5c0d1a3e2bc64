// Digest files and the digest cache: a digest is stored with the log bytes it covers and the mark
// of its last frame, and brought up to date by folding only the frames appended since.

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "diag/log.hpp"
#include "platform/fs.hpp"
#include "roomlog/digest.hpp"
#include "roomlog/digest_io.hpp"
#include "roomlog/log.hpp"

namespace qvn {

namespace {

constexpr std::string_view head_fields[] = {"format", "bytes", "last", "crc"};

// Decodes four bytes as a little-endian unsigned value.
uint32_t read_le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The log's bytes from `from` to its end; empty when it is not a readable regular file.
std::vector<uint8_t> read_log_tail(const std::filesystem::path& path, uint64_t from) {
    std::vector<uint8_t> bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    struct stat st;
    // Reads only when the file is longer than from, so a log that shrank to or below the offset
    // yields an empty tail.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > from) {
        bytes.resize(size_t(uint64_t(st.st_size) - from));
        size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, off_t(from + got));
            // Retries an interrupted read. Any other error, or end of file, stops the loop.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        // Shrinks to the bytes actually read when the file shrank meanwhile or a read failed.
        bytes.resize(got);
    }
    ::close(fd);
    return bytes;
}

// The header of the last of the whole frames in bytes[0, span), as an offset from `base`.
std::optional<FrameMark> last_frame_in(std::span<const uint8_t> bytes, uint64_t span, uint64_t base) {
    std::optional<FrameMark> mark;
    uint64_t pos = 0;
    // Walks the frame headers, each a length and then a crc four bytes further on. For example,
    // with frames of length 10 and 20 and span = 2·header + 30, the mark ends at base + header +
    // 10. The walk stops once no further header fits in span.
    while (pos + log_frame_header_size <= span) {
        uint32_t length = read_le32(bytes.data() + pos);
        mark = FrameMark{base + pos, read_le32(bytes.data() + pos + 4)};
        pos += log_frame_header_size + length;
    }
    return mark;
}

// A digest file is one head line of JSON followed by the digest's JSON. The file is rejected when
// its format is not 1 or its byte counts disagree.
std::optional<Digest> read_digest_file(const std::filesystem::path& log_path) {
    auto path = digest_path(log_path);
    if (!path) return std::nullopt;
    auto text = read_file_bytes(*path);
    if (!text) return std::nullopt;
    auto nl = text->find('\n');
    if (nl == std::string::npos) return std::nullopt;
    auto head = read_head_json(std::string_view(*text).substr(0, nl));
    if (!head || head->format != 1) return std::nullopt;
    auto digest = digest_from_json_text(std::string_view(*text).substr(nl + 1));
    if (!digest || digest->bytes != head->bytes) return std::nullopt;
    // A digest file can outlive its log (a log started again, or restored): trust its byte count
    // only when the log still holds the same last frame there.
    if (!head_matches_log(*head, log_path)) return std::nullopt;
    // The last frame is taken from the head, not from the body JSON.
    digest->last_frame = head->last;
    return std::move(*digest);
}

}  // namespace

std::string head_json_text(const Digest& digest) {
    std::string out = "{\"format\":1,\"bytes\":";
    digest_io::write_u64(out, digest.bytes);
    // Writes last and crc together or not at all, matching read_head_json, which keeps a mark only
    // when both are present.
    if (digest.last_frame) {
        out += ",\"last\":";
        digest_io::write_u64(out, digest.last_frame->offset);
        out += ",\"crc\":";
        digest_io::write_u64(out, digest.last_frame->crc);
    }
    out += '}';
    return out;
}

Result<Head> read_head_json(std::string_view line) {
    digest_io::Reader r(line);
    Head head;
    FrameMark mark;
    uint64_t optional = (uint64_t(1) << 2) | (uint64_t(1) << 3);
    uint64_t met = digest_io::read_struct(r, "struct Head", head_fields, optional, [&](size_t i) {
        switch (i) {
            case 0: head.format = r.u32(); break;
            case 1: head.bytes = r.u64(); break;
            case 2: mark.offset = r.u64(); break;
            case 3: mark.crc = r.u32(); break;
        }
    });
    // Text after the object fails the read, so a head line is exactly one object.
    if (r.ok() && !r.at_end()) r.fail("trailing characters");
    if (!r.ok()) return error(r.error());
    // Bits 2 and 3 (value 12) are offset and crc, and a mark is kept only when both were read; one
    // alone is dropped.
    if ((met & 12) == 12) head.last = mark;
    return head;
}

bool head_matches_log(const Head& head, const std::filesystem::path& log_path) {
    // An empty digest covers no log bytes, so it fits any log.
    if (head.bytes == 0) return true;
    if (!head.last || head.last->offset >= head.bytes) return false;
    if (log_file_length(log_path) < head.bytes) return false;
    // Otherwise the log must hold at least head.bytes bytes, with a frame at the recorded offset
    // that ends exactly there and has the recorded crc.
    return log_frame_ends_at(log_path, head.last->offset, head.bytes, head.last->crc);
}

std::optional<std::filesystem::path> digest_path(const std::filesystem::path& log_path) {
    if (!log_path.has_filename() || !log_path.has_parent_path()) return std::nullopt;
    auto logs = log_path.parent_path();
    if (!logs.has_parent_path() || logs.parent_path() == logs) return std::nullopt;
    auto name = log_path.filename();
    name.replace_extension("json");
    return logs.parent_path() / "digests" / name;
}

// Reads and checks only the head line, returning the byte count the digest file covers without
// parsing the body.
std::optional<uint64_t> read_digest_head(const std::filesystem::path& log_path) {
    auto path = digest_path(log_path);
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    auto head = read_head_json(line);
    if (!head || head->format != 1 || !head_matches_log(*head, log_path)) return std::nullopt;
    return head->bytes;
}

Status write_digest(const std::filesystem::path& log_path, const Digest& digest) {
    auto path = digest_path(log_path);
    if (!path) return error("invalid input: the log path has no digest path");
    std::error_code ec;
    // Creates only the digests folder itself, so the log folder's parent must already exist.
    std::filesystem::create_directory(path->parent_path(), ec);
    if (ec) return error(ec.message());
    std::string text = head_json_text(digest);
    text += '\n';
    text += digest_json_text(digest);
    return write_file_atomically(*path, text);
}

void fold_new_log_bytes(std::shared_ptr<const Digest>& slot, const std::filesystem::path& log_path,
                        std::optional<uint64_t> limit) {
    uint64_t length = log_file_length(log_path);
    // Starts again from an empty digest when the log is shorter than the bytes already folded, or
    // the limit is below the records already folded.
    if (length < slot->bytes || (limit && *limit < slot->count)) slot = std::make_shared<Digest>();
    if (length == slot->bytes) return;
    std::optional<uint64_t> wanted;
    if (limit) {
        // A limit counts records. For example, count 40 and limit 50 give wanted 10, and a count
        // equal to the limit stops here.
        if (slot->count == *limit) return;
        wanted = *limit - slot->count;
    }
    std::vector<uint8_t> tail = read_log_tail(log_path, slot->bytes);
    LogFrames frames = parse_log_frames(tail, wanted);
    // With no whole record in the tail, the slot stays as it was, and a partial frame is read
    // again next time.
    if (frames.records.empty()) return;
    // Only the full fold tells: the shorter one reads the same records again.
    if (!limit)
        for (uint64_t at : frames.too_deep)
            log_warn("room", "skipped the record at byte {} of {}: nested deeper than {} levels", slot->bytes + at,
                     log_path.string(), json_max_depth);
    // Readers keep the version they hold: fold into a copy when anyone else shares it.
    std::shared_ptr<Digest> next;
    // When this slot is the only holder, folding in place is unseen by others.
    if (sole_owner(slot)) {
        next = std::const_pointer_cast<Digest>(slot);
    } else {
        next = std::make_shared<Digest>(*slot);
    }
    for (const auto& record : frames.records) fold_record(*next, record);
    // Runs before bytes advances, so the old byte count serves as the base and the mark's offset
    // is counted from the log's start.
    next->last_frame = last_frame_in(tail, frames.bytes, next->bytes);
    // Advances only by the bytes of the whole frames parsed.
    next->bytes += frames.bytes;
    slot = std::move(next);
}

// On the first load of a log, its digest file, or an empty digest, seeds the cache, and saved
// records what is on disk. The full digest is then always folded up to the log's end. A separate
// limited digest is built from zero only when the limit is below the full record count.
std::shared_ptr<const Digest> load_digest(DigestCache& cache, const std::filesystem::path& log_path,
                                          std::optional<uint64_t> limit) {
    std::string key = log_path.string();
    auto it = cache.loaded.find(key);
    if (it == cache.loaded.end()) {
        auto read = read_digest_file(log_path);
        auto digest = read ? std::make_shared<Digest>(std::move(*read)) : std::make_shared<Digest>();
        cache.saved[key] = digest->bytes;
        it = cache.loaded.emplace(key, DigestSlot{std::move(digest), nullptr}).first;
    }
    DigestSlot& slot = it->second;
    fold_new_log_bytes(slot.full, log_path, std::nullopt);
    if (limit && *limit < slot.full->count) {
        // The limited digest persists across calls, and fold_new_log_bytes restarts it whenever
        // the limit falls below its count.
        if (!slot.limited) slot.limited = std::make_shared<Digest>();
        fold_new_log_bytes(slot.limited, log_path, limit);
        return slot.limited;
    }
    return slot.full;
}

std::vector<std::pair<std::string, std::shared_ptr<const Digest>>> digests_to_save(const DigestCache& cache) {
    std::vector<std::pair<std::string, std::shared_ptr<const Digest>>> out;
    for (const auto& [path, slot] : cache.loaded) {
        auto saved = cache.saved.find(path);
        // Lists the full digests whose byte count differs from the last saved one, or that have no
        // saved entry.
        if (saved == cache.saved.end() || saved->second != slot.full->bytes) out.emplace_back(path, slot.full);
    }
    return out;
}

void note_digest_saved(DigestCache& cache, const std::string& log_path, uint64_t bytes) {
    // A room forgotten while its digest was written stays forgotten.
    if (cache.loaded.contains(log_path)) cache.saved[log_path] = bytes;
}

}  // namespace qvn
