/*
 * Appends to and reads room logs made of frames. Each frame is a header holding the payload length
 * and a CRC-32 of the payload (both little-endian), then a payload of a signature followed by one
 * JSON record's text. Every write goes through append_at_end, which opens the file in append mode,
 * measures it, lets the caller build the bytes for that length, and truncates back on failure.
 * With LogSync::data, a process-wide map keyed by device and inode records how far each own log is
 * flushed, and read_pull_answer serves peers only up to that point. The readers walk frames from
 * the start and stop at the first frame that fails a check, giving the length of the good prefix.
 */
#include "roomlog/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/exit_phase.hpp"
#include "base/files.hpp"
#include "platform/fs.hpp"

namespace qvn {

namespace {

// Little-endian: the bytes 01 00 00 00 give 1.
uint32_t load_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void store_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void store_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// This is zlib's CRC-32, continued from crc, so feeding chunks in order gives the same value as
// one call over the whole buffer. crc_of(nullptr, 0) gives the starting value.
uint32_t crc_of(const uint8_t* data, uint64_t size, uint32_t crc = 0) {
    return static_cast<uint32_t>(crc32_z(crc, data, static_cast<z_size_t>(size)));
}

std::string_view as_text(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// One JSON value, then only space, tab, line feed or carriage return.
bool is_record_text(std::string_view text) { return Json::accept(text.begin(), text.end()); }

std::string os_error(std::string_view what, const std::filesystem::path& path, int err) {
    return std::string(what) + " " + path.string() + ": " + std::system_category().message(err);
}

// Owns one descriptor and closes it once on destruction, which is why copying is deleted. A
// negative value means the open failed, and nothing is closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// Retries on EINTR. O_CLOEXEC is always added so the descriptor is not inherited by programs this
// process runs.
int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads up to `size` bytes at `offset`; gives the count read (short at the end of the file or on
// an error part way).
size_t pread_some(int fd, uint8_t* data, size_t size, uint64_t offset) {
    // EINTR is retried. Any other error, or a zero-byte read at end of file, stops the loop with
    // what was read so far.
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// --- Durable lengths of this PC's own logs
//
// A log appended with LogSync::data is served to peers only up to the bytes already flushed, so a
// peer never copies a frame that a power loss could still take back. Keyed by the file's identity,
// not its path, so every way of naming the file agrees.

struct FileId {
    // Device and inode numbers. The defaulted comparison orders them so they can key the map.
    dev_t dev;
    ino_t ino;
    auto operator<=>(const FileId&) const = default;
};

// The path must match too: a deleted own log's inode number may come back as another file.
struct Durable {
    std::string path;
    uint64_t length;
};

// Guards durable_lengths, which any thread of the process may read or change.
std::mutex durable_mutex;
std::map<FileId, Durable> durable_lengths;

FileId file_id(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

// The path is normalized lexically only, so "a/./b" and "a/b" agree but symlinks are not resolved.
std::string path_key(const std::filesystem::path& path) { return path.lexically_normal().string(); }

void set_durable_length(const FileId& id, const std::filesystem::path& path, uint64_t length) {
    std::lock_guard lock(durable_mutex);
    durable_lengths[id] = Durable{path_key(path), length};
}

// Before a flushed append at `length`: what is known flushed, and never more than the file holds.
void start_durable_append(const FileId& id, const std::filesystem::path& path, uint64_t length) {
    // An entry recorded under another path for the same identity is replaced, not lowered. For the
    // same path, an entry of 500 with the file now at 400 drops to 400.
    std::lock_guard lock(durable_mutex);
    std::string key = path_key(path);
    auto it = durable_lengths.find(id);
    if (it == durable_lengths.end() || it->second.path != key) {
        durable_lengths[id] = Durable{std::move(key), length};
    } else {
        it->second.length = std::min(it->second.length, length);
    }
}

// This can only lower an existing entry, and it does not compare paths.
void lower_durable_length(const FileId& id, uint64_t length) {
    std::lock_guard lock(durable_mutex);
    auto it = durable_lengths.find(id);
    if (it != durable_lengths.end()) it->second.length = std::min(it->second.length, length);
}

// None when this process never made a flushed append to the file, or when the entry belongs to
// another path. The caller then serves the whole file.
std::optional<uint64_t> durable_length(const FileId& id, const std::filesystem::path& path) {
    std::lock_guard lock(durable_mutex);
    auto it = durable_lengths.find(id);
    if (it == durable_lengths.end() || it->second.path != path_key(path)) return std::nullopt;
    return it->second.length;
}

// The one append path: opens the file, measures it, asks `make` for the bytes to write at that
// length (nothing means "append nothing"), writes them, and undoes a failed write.
using MakeBytes = std::function<std::optional<std::span<const uint8_t>>(uint64_t length)>;

// offset is the file length before the write. written is false when make declined or when a
// missing file was not to be created.
struct Appended {
    uint64_t offset = 0;
    bool written = false;
};

// The parent folder is created first. A missing file without create is not an error: it gives {0,
// false}. make may answer nullopt, which gives {length, false}, or an empty span, which counts as
// written with nothing done and no flush.
Result<Appended> append_at_end(const std::filesystem::path& path, bool create, LogSync sync, const MakeBytes& make) {
    // Every log write comes here: once the folder is handed back at exit another instance may own it.
    if (data_folder_closed()) return error("the data folder is closed");
    std::error_code ec;
    std::filesystem::path folder = path.parent_path();
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, ec);
        if (ec) return error("could not create the folder " + folder.string() + ": " + ec.message());
    }
    Fd fd(open_retry(path.c_str(), O_WRONLY | O_APPEND | (create ? O_CREAT : 0), 0644));
    if (!fd.ok()) {
        if (!create && errno == ENOENT) return Appended{0, false};
        return error(os_error("could not open", path, errno));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return error(os_error("could not measure", path, errno));
    uint64_t length = static_cast<uint64_t>(st.st_size);
    std::optional<std::span<const uint8_t>> bytes = make(length);
    if (!bytes) return Appended{length, false};
    if (bytes->empty()) return Appended{length, true};

    FileId id = file_id(st);
    // The durable length is clamped to the current length before the write, so a peer is never
    // served bytes this write might still lose.
    if (sync == LogSync::data) start_durable_append(id, path, length);

    // errno is saved first, because ftruncate may change it. Truncating back to length removes a
    // partly written frame.
    auto roll_back = [&](std::string_view what) -> Error {
        int err = errno;
        if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) {
            // The file keeps what was written; nothing more can be done here.
        }
        return error(os_error(what, path, err));
    };
    // write_fully returns a nonzero error code on failure, and that code is moved into errno for
    // roll_back.
    if (int err = write_fully(fd.get(), bytes->data(), bytes->size())) {
        errno = err;
        return roll_back("could not write");
    }
    if (sync == LogSync::data) {
        int rc;
        // fdatasync is retried on EINTR.
        do rc = ::fdatasync(fd.get());
        while (rc != 0 && errno == EINTR);
        if (rc != 0) return roll_back("could not flush");
        if (length == 0) sync_folder(folder);  // the new file's name must last too
        // The new end becomes durable only after the flush succeeded.
        set_durable_length(id, path, length + bytes->size());
    }
    return Appended{length, true};
}

struct FrameCheck {
    // record_text points into the checked bytes and is only valid while they are.
    uint64_t size = 0;  // 0: not a whole, valid frame
    std::string_view record_text;
};

// The checks of one signed frame at `pos` but its JSON, in order: header, length, payload, CRC.
FrameCheck check_frame_bytes(std::span<const uint8_t> bytes, uint64_t pos) {
    uint64_t left = bytes.size() - pos;
    if (left < log_frame_header_size) return {};
    const uint8_t* p = bytes.data() + pos;
    uint32_t length = load_u32(p);
    if (length < log_min_payload) return {};
    // This is written as a subtraction from what remains, so pos plus length can never overflow.
    // left is at least the header size here.
    if (left - log_frame_header_size < length) return {};
    const uint8_t* payload = p + log_frame_header_size;
    // The CRC covers the payload only, not the header.
    if (crc_of(payload, length) != load_u32(p + 4)) return {};
    std::string_view text(reinterpret_cast<const char*>(payload) + log_signature_size, length - log_signature_size);
    return {log_frame_header_size + length, text};
}

// Every check of one signed frame at `pos`, the JSON last.
FrameCheck check_frame(std::span<const uint8_t> bytes, uint64_t pos) {
    FrameCheck frame = check_frame_bytes(bytes, pos);
    // The record text must also be exactly one JSON value, as is_record_text requires.
    if (frame.size == 0 || !is_record_text(frame.record_text)) return {};
    return frame;
}

// Sequential reading in large blocks, for walks over whole files.
class BlockReader {
public:
    // Reads the range [start, end) with pread, so the descriptor's file position is never moved.
    BlockReader(int fd, uint64_t start, uint64_t end) : fd_(fd), pos_(start), end_(end) {}

    // Hands the next `n` bytes to `use` in pieces; false when the file ends first.
    template <class F>
    bool consume(uint64_t n, F&& use) {
        while (n > 0) {
            // When the buffer is used up it is refilled, and a failed refill makes consume return
            // false.
            if (at_ == filled_ && !refill()) return false;
            size_t take = static_cast<size_t>(std::min<uint64_t>(n, filled_ - at_));
            use(buf_.data() + at_, take);
            at_ += take;
            n -= take;
        }
        return true;
    }

private:
    bool refill() {
        if (pos_ >= end_) return false;
        buf_.resize(block);
        size_t want = static_cast<size_t>(std::min<uint64_t>(block, end_ - pos_));
        size_t got = pread_some(fd_, buf_.data(), want, pos_);
        // A zero read, at early end of file or on an error, ends the walk instead of looping.
        if (got == 0) return false;
        pos_ += got;
        at_ = 0;
        filled_ = got;
        return true;
    }

    // Blocks of 1 MiB.
    static constexpr size_t block = 1 << 20;
    int fd_;
    uint64_t pos_, end_;
    std::vector<uint8_t> buf_;
    size_t at_ = 0, filled_ = 0;
};

// True when whole frames (length and CRC checked) run from 0 to exactly `end`.
bool frames_end_at(int fd, uint64_t end) {
    BlockReader reader(fd, 0, end);
    uint64_t pos = 0;
    while (pos < end) {
        // A header that would run past end means no frame can end exactly there.
        if (end - pos < log_frame_header_size) return false;
        uint8_t header[log_frame_header_size];
        size_t h = 0;
        if (!reader.consume(log_frame_header_size, [&](const uint8_t* d, size_t n) {
                std::memcpy(header + h, d, n);
                h += n;
            }))
            return false;
        uint32_t length = load_u32(header);
        // A frame may not cross end. Only length and CRC are checked, not the signature or the
        // JSON.
        if (length < log_min_payload || end - pos - log_frame_header_size < length) return false;
        // The CRC is carried across the pieces consume hands over, so a frame split over two
        // blocks still checks as a whole.
        uint32_t crc = crc_of(nullptr, 0);
        if (!reader.consume(length, [&](const uint8_t* d, size_t n) { crc = crc_of(d, n, crc); })) return false;
        if (crc != load_u32(header + 4)) return false;
        pos += log_frame_header_size + length;
    }
    return true;
}

// Empty when from is at or past size. The buffer shrinks to what was actually read.
std::vector<uint8_t> read_rest(int fd, uint64_t from, uint64_t size) {
    std::vector<uint8_t> buf;
    if (from >= size) return buf;
    buf.resize(static_cast<size_t>(size - from));
    buf.resize(pread_some(fd, buf.data(), buf.size(), from));
    return buf;
}

}  // namespace

// The layout is: domain text, room id, one zero byte, the offset as 8 little-endian bytes, then
// the record text. Because the room id and offset are signed, a frame checked at another offset or
// for another room fails verification. memcpy is skipped for empty inputs, because their data()
// may be null.
std::vector<uint8_t> log_signed_message(std::string_view room_id, uint64_t offset, std::string_view record_text) {
    std::vector<uint8_t> msg(log_domain_text.size() + room_id.size() + 1 + 8 + record_text.size());
    uint8_t* p = msg.data();
    std::memcpy(p, log_domain_text.data(), log_domain_text.size());
    p += log_domain_text.size();
    if (!room_id.empty()) std::memcpy(p, room_id.data(), room_id.size());
    p += room_id.size();
    *p++ = 0;
    store_u64(p, offset);
    p += 8;
    if (!record_text.empty()) std::memcpy(p, record_text.data(), record_text.size());
    return msg;
}

// offset must be the byte position where the frame will land; append_room_log_record passes the
// measured file length. The CRC is stored last, over the finished payload.
std::vector<uint8_t> room_log_frame_text(const SigningKey& key, std::string_view room_id, uint64_t offset,
                                         std::string_view record_text) {
    Signature sig = key.sign(log_signed_message(room_id, offset, record_text));
    uint64_t length = log_signature_size + record_text.size();
    std::vector<uint8_t> frame(log_frame_header_size + length);
    store_u32(frame.data(), static_cast<uint32_t>(length));
    std::memcpy(frame.data() + log_frame_header_size, sig.data(), sig.size());
    if (!record_text.empty())
        std::memcpy(frame.data() + log_frame_header_size + log_signature_size, record_text.data(), record_text.size());
    store_u32(frame.data() + 4, crc_of(frame.data() + log_frame_header_size, length));
    return frame;
}

std::vector<uint8_t> room_log_frame(const SigningKey& key, std::string_view room_id, uint64_t offset,
                                    const Json& record) {
    return room_log_frame_text(key, room_id, offset, to_json_text(record));
}

// The bytes are appended as they are, with no framing, whatever the file's length.
Status append_log_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes, LogSync sync) {
    auto done = append_at_end(path, true, sync, [&](uint64_t) { return std::optional(bytes); });
    if (!done) return error(done.error());
    return {};
}

// The frame is built inside make, so the signed offset is the length measured on the descriptor
// the write uses. The result is that offset.
Result<uint64_t> append_room_log_record(const std::filesystem::path& path, const SigningKey& key,
                                        std::string_view room_id, const Json& record, LogSync sync) {
    std::string text = to_json_text(record);
    std::vector<uint8_t> frame;
    auto done = append_at_end(path, true, sync, [&](uint64_t length) {
        frame = room_log_frame_text(key, room_id, length, text);
        return std::optional<std::span<const uint8_t>>(frame);
    });
    if (!done) return error(done.error());
    return done->offset;
}

// A missing or unreadable file gives 0, the same as an empty one.
uint64_t log_file_length(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// Stops at the first frame that fails a check, or after max_records. bytes is the length of the
// accepted prefix. A record too deep to parse still gets a default Json in records, so record
// indices match frame order, and its position goes into too_deep.
LogFrames parse_log_frames(std::span<const uint8_t> bytes, std::optional<uint64_t> max_records) {
    LogFrames out;
    uint64_t pos = 0;
    while (!max_records || out.records.size() < *max_records) {
        FrameCheck frame = check_frame(bytes, pos);
        if (frame.size == 0) break;
        std::optional<Json> record = parse_json(frame.record_text);
        if (!record) out.too_deep.push_back(pos);  // valid JSON (checked above), so nested too deeply
        out.records.push_back(record ? std::move(*record) : Json());
        pos += frame.size;
    }
    out.bytes = pos;
    return out;
}

// Only header, length and CRC are checked, not the JSON. When use returns false, that frame is not
// counted, so the result ends at the last frame use accepted.
uint64_t walk_log_record_texts(std::span<const uint8_t> bytes, const std::function<bool(std::string_view)>& use) {
    uint64_t pos = 0;
    while (true) {
        FrameCheck frame = check_frame_bytes(bytes, pos);
        if (frame.size == 0 || !use(frame.record_text)) break;
        pos += frame.size;
    }
    return pos;
}

// A missing or unreadable file gives an empty LogFrames. bytes and the too_deep positions count
// from from, not from the file's start.
LogFrames read_log_frames(const std::filesystem::path& path, uint64_t from, std::optional<uint64_t> max_records) {
    Fd fd(open_retry(path.c_str(), O_RDONLY));
    if (!fd.ok()) return {};
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return {};
    std::vector<uint8_t> buf = read_rest(fd.get(), from, static_cast<uint64_t>(st.st_size));
    return parse_log_frames(buf, max_records);
}

bool log_frame_ends_at(const std::filesystem::path& path, uint64_t offset, uint64_t end, uint32_t crc) {
    // A span too short to hold a header and the smallest payload cannot be a frame.
    if (end <= offset || end - offset < log_frame_header_size + log_min_payload) return false;
    Fd fd(open_retry(path.c_str(), O_RDONLY));
    if (!fd.ok()) return false;
    uint8_t header[log_frame_header_size];
    if (pread_some(fd.get(), header, sizeof header, offset) != sizeof header) return false;
    // The length field first: a damaged head never makes this read more than that one frame.
    if (end - offset - log_frame_header_size != load_u32(header) || load_u32(header + 4) != crc) return false;
    // The whole frame is read only after its header matched.
    std::vector<uint8_t> frame(static_cast<size_t>(end - offset));
    if (pread_some(fd.get(), frame.data(), frame.size(), offset) != frame.size()) return false;
    // The frame must pass every check, JSON included, and cover exactly offset to end.
    return check_frame(frame, 0).size == frame.size();
}

LogRepair repair_log_tail(const std::filesystem::path& path, uint64_t from, const std::filesystem::path& keep_cut_as,
                          RepairStart trust) {
    // The longest valid prefix is kept. When keep_cut_as is given, the cut bytes are saved there
    // before the truncation. The rest is then truncated, flushed, and lowered in the durable map.
    Fd fd(open_retry(path.c_str(), O_RDWR));
    if (!fd.ok()) return {};
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return {};
    uint64_t size = static_cast<uint64_t>(st.st_size);

    LogRepair out;
    uint64_t start = from;
    // The walk restarts at 0 when from is past the end, for example from 100 in an 80-byte file.
    // It also restarts when trust is unchecked and whole frames do not end exactly at from.
    if (from > size || (from > 0 && trust == RepairStart::unchecked && !frames_end_at(fd.get(), from))) {
        out.from_was_boundary = false;
        start = 0;
    }
    std::vector<uint8_t> buf = read_rest(fd.get(), start, size);
    // keep is an absolute file offset: start plus the valid bytes found after it.
    const uint64_t keep = start + parse_log_frames(buf).bytes;
    out.valid = keep;
    out.length = size;
    if (keep < size && buf.size() != size - start) {
        // A short read says nothing about the bytes not read: nothing is cut.
        out.kept = error("could not read " + path.string());
        return out;
    }
    if (keep < size && !keep_cut_as.empty()) {
        // The rest of the buffer is exactly what the cut removes.
        const size_t offset = static_cast<size_t>(keep - start);
        const std::string_view rest(reinterpret_cast<const char*>(buf.data()) + offset, buf.size() - offset);
        out.kept = write_file_atomically(keep_cut_as, rest, 0600);
        // If saving the cut bytes fails, nothing is truncated, so no bytes are lost.
        if (!out.kept) return out;
    }
    // If ftruncate fails, length stays at size and cut comes out as 0.
    if (keep < size && ::ftruncate(fd.get(), static_cast<off_t>(keep)) == 0) out.length = keep;
    out.cut = size - out.length;
    // What survives the start is on the disk before any peer is served from it.
    ::fdatasync(fd.get());
    // Peers are never served past what survived the cut.
    lower_durable_length(file_id(st), out.length);
    return out;
}

uint64_t verify_log_frames(std::span<const uint8_t> bytes, uint64_t base, std::string_view room_id,
                           const PublicKey& author) {
    // The signed message is rebuilt in one buffer: its fixed head once, then offset and record.
    std::vector<uint8_t> msg = log_signed_message(room_id, 0, {});
    // The offset occupies the last 8 bytes of head, just before the record text.
    const size_t head = msg.size();
    uint64_t pos = 0;
    while (true) {
        FrameCheck frame = check_frame(bytes, pos);
        if (frame.size == 0) break;
        msg.resize(head + frame.record_text.size());
        // base is the file offset of bytes[0], so each frame is verified against its absolute
        // position.
        store_u64(msg.data() + head - 8, base + pos);
        std::memcpy(msg.data() + head, frame.record_text.data(), frame.record_text.size());
        // The signature is the first part of the payload.
        std::span<const uint8_t, 64> sig(bytes.data() + pos + log_frame_header_size, 64);
        // The first frame that fails its signature ends the walk. The result is the verified
        // prefix length.
        if (!verify_signature(author, msg, sig)) break;
        pos += frame.size;
    }
    return pos;
}

// The end offset of each valid frame. Frames of 100 and 50 bytes give [100, 150].
std::vector<uint64_t> log_frame_ends(std::span<const uint8_t> bytes) {
    std::vector<uint64_t> ends;
    uint64_t pos = 0;
    while (true) {
        FrameCheck frame = check_frame(bytes, pos);
        if (frame.size == 0) break;
        pos += frame.size;
        ends.push_back(pos);
    }
    return ends;
}

// The same header, but the whole payload is JSON with no signature, and there is no minimum
// length. The first bad header, CRC or JSON ends the walk.
std::vector<Json> parse_unsigned_frames(std::span<const uint8_t> bytes) {
    std::vector<Json> out;
    uint64_t pos = 0;
    while (bytes.size() - pos >= log_frame_header_size) {
        const uint8_t* p = bytes.data() + pos;
        uint32_t length = load_u32(p);
        if (bytes.size() - pos - log_frame_header_size < length) break;
        const uint8_t* payload = p + log_frame_header_size;
        if (crc_of(payload, length) != load_u32(p + 4)) break;
        std::optional<Json> record = parse_json(as_text({payload, length}));
        if (!record) break;
        out.push_back(std::move(*record));
        pos += log_frame_header_size + length;
    }
    return out;
}

// When the answer starts with a frame of at most pull_extend_max_payload bytes that it does not
// yet hold in full, the answer grows to that frame's end, capped at bytes_left and never below n.
// Only the first frame is looked at.
uint64_t pull_answer_length(std::span<const uint8_t> head, uint64_t bytes_left) {
    uint64_t n = head.size();
    if (n >= 4) {
        uint64_t length = load_u32(head.data());
        uint64_t frame_end = log_frame_header_size + length;
        if (length <= pull_extend_max_payload && n < frame_end) return std::max(n, std::min(frame_end, bytes_left));
    }
    return n;
}

// A missing file answers with no bytes. The end is capped at the durable length. The first read
// takes up to pull_chunk_bytes and may then grow to finish the first frame; short reads shrink the
// buffer.
Result<std::vector<uint8_t>> read_pull_answer(const std::filesystem::path& path, uint64_t from) {
    Fd fd(open_retry(path.c_str(), O_RDONLY));
    if (!fd.ok()) {
        if (errno == ENOENT) return std::vector<uint8_t>{};
        return error(os_error("could not open", path, errno));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return error(os_error("could not measure", path, errno));
    uint64_t end = static_cast<uint64_t>(st.st_size);
    if (auto durable = durable_length(file_id(st), path)) end = std::min(end, *durable);
    if (from >= end) return std::vector<uint8_t>{};

    std::vector<uint8_t> buf(static_cast<size_t>(std::min(pull_chunk_bytes, end - from)));
    buf.resize(pread_some(fd.get(), buf.data(), buf.size(), from));
    uint64_t want = pull_answer_length(buf, end - from);
    if (want > buf.size()) {
        size_t had = buf.size();
        buf.resize(static_cast<size_t>(want));
        buf.resize(had + pread_some(fd.get(), buf.data() + had, buf.size() - had, from + had));
    }
    return buf;
}

// A larger answer than pull_again_above suggests the peer has more to send.
bool pull_wants_more(uint64_t answer_bytes) { return answer_bytes > pull_again_above; }

Result<bool> append_verified_prefix(const std::filesystem::path& path, uint64_t expected_length,
                                    std::span<const uint8_t> prefix) {
    // The result is false with nothing written when prefix is empty, when the file's length is not
    // expected_length, or when the file is missing and expected_length is not 0. The append is not
    // flushed.
    if (prefix.empty()) return false;
    // A missing file may be created only when the copy was empty.
    auto done = append_at_end(path, expected_length == 0, LogSync::none, [&](uint64_t length) {
        if (length != expected_length) return std::optional<std::span<const uint8_t>>();
        return std::optional(prefix);
    });
    if (!done) return error(done.error());
    return done->written;
}

}  // namespace qvn
