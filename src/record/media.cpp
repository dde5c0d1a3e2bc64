/*
 * Parses ISO base media boxes of fragmented files. list_boxes splits a buffer into sibling boxes.
 * track_timescales maps track IDs to timescales from an init segment's moov, and
 * fragment_decode_times reads each traf's track ID and base decode time from a moof.
 * read_file_fragments walks a file header by header, collecting decode times and the length
 * through the last mdat that followed a moof. fragment_offsets_us turns the times of one track
 * into microseconds.
 */
#include "record/media.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvn {

namespace {

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

struct Header {
    uint64_t size = 0;
    uint32_t header = 0;
    std::array<char, 4> type{};
};

// The header at the start of `left`, or none when it is short or malformed.
std::optional<Header> read_header(Bytes left) {
    // A size of 1 means a 64-bit size follows the type, which makes the header 16 bytes. Sizes
    // smaller than their header are rejected; this includes 0, so such a box ends any listing.
    if (left.size() < 8) return std::nullopt;
    Header h;
    uint32_t size32 = be32(left.data());
    std::memcpy(h.type.data(), left.data() + 4, 4);
    if (size32 == 1) {
        if (left.size() < 16) return std::nullopt;
        h.size = be64(left.data() + 8);
        h.header = 16;
        if (h.size < 16) return std::nullopt;
    } else {
        if (size32 < 8) return std::nullopt;
        h.size = size32;
        h.header = 8;
    }
    return h;
}

const BoxEntry* first_of(const std::vector<BoxEntry>& boxes, std::string_view type) {
    for (const auto& b : boxes) {
        if (b.is(type)) return &b;
    }
    return nullptr;
}

// A 32-bit field of a full box at `v1_offset` (version 1) or `v0_offset` (any other version).
std::optional<uint32_t> versioned_u32(Bytes body, size_t v1_offset, size_t v0_offset) {
    if (body.empty()) return std::nullopt;
    // body[0] is the full box's version. For tkhd's track ID and mdhd's timescale, callers pass 20
    // and 12: the field follows the creation and modification times, which are 64-bit in version 1
    // and 32-bit otherwise.
    size_t off = body[0] == 1 ? v1_offset : v0_offset;
    if (body.size() < off + 4) return std::nullopt;
    return be32(body.data() + off);
}

}  // namespace

std::vector<BoxEntry> list_boxes(Bytes buffer) {
    std::vector<BoxEntry> out;
    uint64_t off = 0;
    while (off < buffer.size()) {
        Bytes left = buffer.subspan(off);
        auto h = read_header(left);
        // A bad header, or a box overrunning the buffer, ends the list and keeps the boxes before
        // it. body_offset is relative to this buffer.
        if (!h || h->size > left.size()) break;
        BoxEntry e;
        e.body_offset = off + h->header;
        e.type = h->type;
        e.body = left.subspan(h->header, h->size - h->header);
        out.push_back(e);
        off += h->size;
    }
    return out;
}

// A trak without tkhd, mdia, mdhd or readable fields is skipped. zero_tracks receives IDs whose
// timescale is 0, minus any ID that has a nonzero timescale elsewhere. A later trak with the same
// ID overwrites the map entry.
TimescaleMap track_timescales(Bytes init, std::set<uint32_t>* zero_tracks) {
    TimescaleMap map;
    auto top = list_boxes(init);
    const BoxEntry* moov = first_of(top, "moov");
    if (!moov) return map;
    for (const auto& trak : list_boxes(moov->body)) {
        if (!trak.is("trak")) continue;
        auto children = list_boxes(trak.body);
        const BoxEntry* tkhd = first_of(children, "tkhd");
        const BoxEntry* mdia = first_of(children, "mdia");
        if (!tkhd || !mdia) continue;
        auto mdia_children = list_boxes(mdia->body);
        const BoxEntry* mdhd = first_of(mdia_children, "mdhd");
        if (!mdhd) continue;
        auto id = versioned_u32(tkhd->body, 20, 12);
        auto scale = versioned_u32(mdhd->body, 20, 12);
        if (!id || !scale) continue;
        if (*scale == 0) {
            if (zero_tracks) zero_tracks->insert(*id);
            continue;
        }
        map[*id] = *scale;
    }
    if (zero_tracks) {
        for (const auto& [id, scale] : map) zero_tracks->erase(id);
    }
    return map;
}

std::vector<FragmentTime> fragment_decode_times(Bytes fragment) {
    std::vector<FragmentTime> out;
    auto h = read_header(fragment);
    if (!h) return out;
    if (std::memcmp(h->type.data(), "moof", 4) != 0) return out;
    // The moof's declared size does not bound the list: an mdat after it is listed and unused.
    for (const auto& traf : list_boxes(fragment.subspan(h->header))) {
        if (!traf.is("traf")) continue;
        auto children = list_boxes(traf.body);
        const BoxEntry* tfhd = first_of(children, "tfhd");
        const BoxEntry* tfdt = first_of(children, "tfdt");
        if (!tfhd || !tfdt) continue;
        if (tfhd->body.size() < 8) continue;
        // The track ID follows tfhd's 4-byte version and flags.
        uint32_t id = be32(tfhd->body.data() + 4);
        Bytes t = tfdt->body;
        if (t.empty()) continue;
        uint64_t decode;
        // After the version and flags, tfdt version 1 holds a 64-bit time and other versions a
        // 32-bit one.
        if (t[0] == 1) {
            if (t.size() < 12) continue;
            decode = be64(t.data() + 4);
        } else {
            if (t.size() < 8) continue;
            decode = be32(t.data() + 4);
        }
        out.push_back({decode, id});
    }
    return out;
}

namespace {

// Closes the descriptor on every return path.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Repeats pread until n bytes are read and retries on EINTR; reaching end of file first is an
// error.
Status read_exact_at(int fd, uint8_t* dst, size_t n, uint64_t at) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, dst + done, n - done, static_cast<off_t>(at + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return error(std::strerror(errno));
        }
        if (r == 0) return error("the file ended early");
        done += static_cast<size_t>(r);
    }
    return {};
}

}  // namespace

// Only box headers are read, except for moofs, which are read whole up to max_moof_size. A bad or
// overrunning header, or an oversized moof, ends the walk without error. complete_length ends at
// the first mdat after a moof, so a trailing moof without an mdat is excluded. For a file of
// moof(100), mdat(900), moof, complete_length is 1000.
Result<FileFragments> read_file_fragments(const std::filesystem::path& path) {
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return error(std::strerror(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return error(std::strerror(errno));
    const uint64_t length = static_cast<uint64_t>(st.st_size);

    FileFragments out;
    uint64_t p = 0;
    bool moof_open = false;
    std::vector<uint8_t> moof;
    while (p + 8 <= length) {
        uint8_t head[16];
        // Near the end, fewer than 16 bytes may be read; read_header then rejects a 64-bit size it
        // cannot see.
        size_t want = static_cast<size_t>(std::min<uint64_t>(16, length - p));
        if (auto s = read_exact_at(f.fd, head, want, p); !s) return error(s.error());
        auto h = read_header(Bytes(head, want));
        if (!h || h->size > length - p) break;
        if (std::memcmp(h->type.data(), "moof", 4) == 0) {
            if (h->size > max_moof_size) break;
            moof.resize(static_cast<size_t>(h->size));
            if (auto s = read_exact_at(f.fd, moof.data(), moof.size(), p); !s) return error(s.error());
            auto times = fragment_decode_times(moof);
            out.times.insert(out.times.end(), times.begin(), times.end());
            moof_open = true;
            p += h->size;
            continue;
        }
        p += h->size;
        if (std::memcmp(h->type.data(), "mdat", 4) == 0) {
            if (moof_open) out.complete_length = p;
            moof_open = false;
        }
    }
    return out;
}

// Uses 128 bits so that decode_time × 1,000,000 cannot overflow, then saturates at the int64
// maximum. A 0 timescale counts as 1. For example, 96000 at 48000 gives 2,000,000 µs.
int64_t decode_time_us(uint64_t decode_time, uint32_t timescale) {
    if (timescale == 0) timescale = 1;
    unsigned __int128 q = static_cast<unsigned __int128>(decode_time) * 1'000'000u / timescale;
    constexpr auto max = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
    return q > max ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(q);
}

// Without a track ID the result is empty. A track with no timescale uses 1, so its times are
// multiplied by 1,000,000.
std::vector<int64_t> fragment_offsets_us(const std::vector<FragmentTime>& times, std::optional<uint32_t> track_id,
                                         const TimescaleMap& timescales) {
    std::vector<int64_t> out;
    if (!track_id) return out;
    auto it = timescales.find(*track_id);
    uint32_t scale = it == timescales.end() ? 1 : it->second;
    for (const auto& t : times) {
        if (t.track_id == *track_id) out.push_back(decode_time_us(t.decode_time, scale));
    }
    return out;
}

}  // namespace qvn
