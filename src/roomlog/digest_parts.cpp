// Recording entries of a digest: Parts, their pieces and tallies, and their JSON form.

#include <cmath>

#include "base/saturating.hpp"
#include "roomlog/digest.hpp"
#include "roomlog/digest_io.hpp"
#include "roomlog/loudness.hpp"

namespace qvn {

// The hash starts from the capture's hash and mixes in one number: n shifted left one bit, with
// the low bit set only for series "m". For example, n=3 gives 7 for "m" and 6 for any other
// series, so keys that differ only in series hash apart.
size_t PieceKeyHash::operator()(const PieceKey& key) const noexcept {
    size_t h = std::hash<std::string>{}(key.capture);
    h ^= std::hash<uint64_t>{}((uint64_t(key.n) << 1) | (key.series == "m" ? 1 : 0)) + 0x9e3779b97f4a7c15ULL +
         (h << 6) + (h >> 2);
    return h;
}

// "m" maps to slot 1, and every other series, "v" included, maps to slot 0 of the two-slot count,
// ends and lu arrays.
size_t track_index(std::string_view series) { return series == "m" ? 1 : 0; }

Part new_part(int64_t start_us) {
    Part part;
    part.start_us = start_us;
    return part;
}

// Only an ended part is changed. An open part keeps its state.
void reopen_part(Part& part) {
    if (!part.ended) return;
    part.ended = false;
    part.end_us.reset();
}

// end_us may be nullopt. A later close cannot replace it until reopen_part has run.
void close_part(Part& part, std::optional<int64_t> end_us) {
    if (part.ended) return;  // the first end stays
    part.ended = true;
    part.end_us = end_us;
}

// A piece whose capture, series and n are already in seen returns false before handle.edit() is
// called, so a duplicate leaves the handle untouched. Otherwise seen, tally and segs are updated
// together, which keeps them describing the same pieces.
bool add_seg(Shared<Part>& handle, const Seg& seg, const Json& record) {
    PieceKey key{seg.capture, seg.series, seg.n};
    if (handle->seen.contains(key)) return false;
    Part& part = handle.edit();
    part.seen.insert(std::move(key));
    tally_add_seg(part.tally, seg);
    tally_add_loudness(part.tally, seg.series, record);
    part.segs.edit().push_back(seg);
    return true;
}

// captures and kinds are lists kept in first-seen order and found by linear search. count and ends
// are per track through track_index, and bytes sums the piece sizes.
void tally_add_seg(Tally& tally, const Seg& seg) {
    bool known = false;
    for (const auto& c : tally.captures) known = known || c == seg.capture;
    if (!known) tally.captures.push_back(seg.capture);
    bool kind_known = false;
    for (const auto& [c, s] : tally.kinds) kind_known = kind_known || (c == seg.capture && s == seg.series);
    if (!kind_known) tally.kinds.emplace_back(seg.capture, seg.series);
    size_t i = track_index(seg.series);
    tally.count[i] += 1;
    tally.bytes += seg.size;
    // Stored pieces are held only to their types, so the end may overflow: it saturates.
    const int64_t end = add_saturating(seg.t_us, seg.d_us);
    // ends keeps the largest end per track. For example, a piece with t_us 1000 and d_us 500 sets
    // 1500, and a later piece ending at 1200 leaves 1500.
    if (!tally.ends[i] || end >= *tally.ends[i]) tally.ends[i] = end;
}

// An array "lus" wins: its number elements are added, the others are skipped, and "lu" is ignored
// even when the array is empty. A numeric "lu" is added only when "lus" is not an array.
void tally_add_loudness(Tally& tally, std::string_view series, const Json& record) {
    auto& histogram = tally.lu[track_index(series)];
    const Json& lus = field(record, "lus");
    if (lus.is_array()) {
        for (const auto& v : lus) {
            if (v.is_number()) loudness_histogram_add(histogram, v.get<double>());
        }
        return;
    }
    const Json& lu = field(record, "lu");
    if (lu.is_number()) loudness_histogram_add(histogram, lu.get<double>());
}

// read_part fills segs but never seen. Rebuilding seen from segs is what lets add_seg reject
// duplicates again.
void rebuild_seen(Part& part) {
    std::unordered_set<PieceKey, PieceKeyHash> seen;
    seen.reserve(part.segs->size());
    for (const auto& seg : *part.segs) seen.insert(PieceKey{seg.capture, seg.series, seg.n});
    part.seen = std::move(seen);
}

namespace digest_io {

namespace {

// The order of each array is the order of the switch cases in the matching reader and of the
// members the matching writer emits.
constexpr std::string_view seg_fields[] = {"capture", "series", "n", "t_us", "d_us", "size", "sha256"};
constexpr std::string_view tally_fields[] = {"captures", "kinds", "count", "bytes", "ends", "lu"};
constexpr std::string_view part_fields[] = {"start_us", "end_us", "ended", "segs", "tally"};

// Only "v" and "m" are accepted. The check runs only while the reader is still ok, so a failed
// string read is not reported again as an unknown series.
std::string read_series(Reader& r) {
    std::string s = r.string();
    if (r.ok() && s != "v" && s != "m") r.fail("unknown series");
    return s;
}

}  // namespace

void write_seg(std::string& out, const Seg& seg) {
    out += "{\"capture\":";
    write_string(out, seg.capture);
    out += ",\"series\":";
    write_string(out, seg.series);
    out += ",\"n\":";
    write_u64(out, seg.n);
    out += ",\"t_us\":";
    write_i64(out, seg.t_us);
    out += ",\"d_us\":";
    write_i64(out, seg.d_us);
    out += ",\"size\":";
    write_u64(out, seg.size);
    out += ",\"sha256\":";
    write_string(out, seg.sha256);
    out += '}';
}

// count, ends and lu always have two entries, track 0 then track 1. An unset end is written as
// null, and each lu histogram is written as an array of counts.
void write_tally(std::string& out, const Tally& t) {
    out += "{\"captures\":[";
    for (size_t i = 0; i < t.captures.size(); ++i) {
        if (i) out += ',';
        write_string(out, t.captures[i]);
    }
    out += "],\"kinds\":[";
    for (size_t i = 0; i < t.kinds.size(); ++i) {
        if (i) out += ',';
        out += '[';
        write_string(out, t.kinds[i].first);
        out += ',';
        write_string(out, t.kinds[i].second);
        out += ']';
    }
    out += "],\"count\":[";
    write_u64(out, t.count[0]);
    out += ',';
    write_u64(out, t.count[1]);
    out += "],\"bytes\":";
    write_u64(out, t.bytes);
    out += ",\"ends\":[";
    for (size_t i = 0; i < 2; ++i) {
        if (i) out += ',';
        if (t.ends[i]) write_i64(out, *t.ends[i]);
        else out += "null";
    }
    out += "],\"lu\":[";
    for (size_t i = 0; i < 2; ++i) {
        if (i) out += ',';
        out += '[';
        for (size_t j = 0; j < t.lu[i].size(); ++j) {
            if (j) out += ',';
            write_u64(out, t.lu[i][j]);
        }
        out += ']';
    }
    out += "]}";
}

// seen is not written. rebuild_seen derives it from segs.
void write_part(std::string& out, const Part& part) {
    out += "{\"start_us\":";
    write_i64(out, part.start_us);
    out += ",\"end_us\":";
    if (part.end_us) write_i64(out, *part.end_us);
    else out += "null";
    out += part.ended ? ",\"ended\":true" : ",\"ended\":false";
    out += ",\"segs\":[";
    bool first = true;
    for (const auto& seg : *part.segs) {
        if (!first) out += ',';
        first = false;
        write_seg(out, seg);
    }
    out += "],\"tally\":";
    write_tally(out, part.tally);
    out += '}';
}

// The mask is 0 because no member of a piece is nullable. n is read as a 32-bit value, and series
// must pass read_series.
Seg read_seg(Reader& r) {
    Seg seg;
    read_struct(r, "struct Seg", seg_fields, 0, [&](size_t i) {
        switch (i) {
            case 0: seg.capture = r.string(); break;
            case 1: seg.series = read_series(r); break;
            case 2: seg.n = r.u32(); break;
            case 3: seg.t_us = r.i64(); break;
            case 4: seg.d_us = r.i64(); break;
            case 5: seg.size = r.u64(); break;
            case 6: seg.sha256 = r.string(); break;
        }
    });
    return seg;
}

// captures, kinds and lu are appended to a fresh Tally. count and ends are tuples of exactly two
// entries, one per track.
Tally read_tally(Reader& r) {
    Tally t;
    read_struct(r, "struct Tally", tally_fields, 0, [&](size_t i) {
        switch (i) {
            case 0: {
                r.expect('[');
                bool first = true;
                while (r.next_element(first)) t.captures.push_back(r.string());
                break;
            }
            case 1: {
                r.expect('[');
                bool first = true;
                while (r.next_element(first)) {
                    std::pair<std::string, std::string> kind;
                    read_tuple(r, 2, [&](size_t j) {
                        if (j == 0) kind.first = r.string();
                        else kind.second = read_series(r);
                    });
                    t.kinds.push_back(std::move(kind));
                }
                break;
            }
            case 2: read_tuple(r, 2, [&](size_t j) { t.count[j] = r.u64(); }); break;
            case 3: t.bytes = r.u64(); break;
            case 4:
                read_tuple(r, 2, [&](size_t j) {
                    if (r.take_null()) t.ends[j].reset();
                    else t.ends[j] = r.i64();
                });
                break;
            case 5:
                read_tuple(r, 2, [&](size_t j) {
                    r.expect('[');
                    bool first = true;
                    while (r.next_element(first)) t.lu[j].push_back(r.u32());
                });
                break;
        }
    });
    return t;
}

Part read_part(Reader& r) {
    Part part;
    std::vector<Seg> segs;
    // Bit 1 marks end_us, the one nullable member.
    read_struct(r, "struct Part", part_fields, uint64_t(1) << 1, [&](size_t i) {
        switch (i) {
            case 0: part.start_us = r.i64(); break;
            case 1:
                if (r.take_null()) part.end_us.reset();
                else part.end_us = r.i64();
                break;
            case 2: part.ended = r.boolean(); break;
            case 3: {
                r.expect('[');
                bool first = true;
                while (r.next_element(first)) segs.push_back(read_seg(r));
                break;
            }
            case 4: part.tally = read_tally(r); break;
        }
    });
    // Pieces are collected in a plain vector and wrapped in Shared once, after the whole struct is
    // read.
    part.segs = Shared<std::vector<Seg>>(std::move(segs));
    return part;
}

}  // namespace digest_io

}  // namespace qvn
