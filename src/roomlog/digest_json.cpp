// The digest's JSON form: written with all 29 fields in declared order, read strictly in the
// object or the 29-element array form.

#include <algorithm>

#include "roomlog/digest.hpp"
#include "roomlog/digest_io.hpp"

namespace qvn {

using namespace digest_io;

namespace {

// Position i is field bit i in read_struct's mask, case i in read_field and element i of the array
// form, and the writer emits the keys in this same order. 29 fields fit in the 64-bit mask.
constexpr std::string_view digest_fields[] = {
    "count",    "bytes",    "first_view", "last_rec", "parts",   "caps",     "recs",    "open",
    "dropped",  "restored", "stopped",    "of",       "debriefs", "events",  "ai_del",  "profile",
    "name",     "icon",     "relay",      "removals", "offsets", "layouts",  "plugins", "order",
    "jobs",     "job_rows", "chosen",     "wants",    "party"};
// Keeps the array form at 29 elements and every field bit below 64.
static_assert(std::size(digest_fields) == 29);

// last_rec, profile, name, icon, relay, order.
constexpr uint64_t optional_fields = (uint64_t(1) << 3) | (uint64_t(1) << 15) | (uint64_t(1) << 16) |
                                     (uint64_t(1) << 17) | (uint64_t(1) << 18) | (uint64_t(1) << 23);

// --- writing helpers

template <class Map, class WriteValue>
void write_map(std::string& out, const Map& map, WriteValue&& write_value) {
    // A comma goes before each entry except the first, so an empty map is written as {}.
    out += '{';
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write_value(value);
    }
    out += '}';
}

// std::set iterates in sorted order, so the array is sorted and has no repeats.
void write_set(std::string& out, const std::set<std::string>& set) {
    out += '[';
    bool first = true;
    for (const auto& s : set) {
        if (!first) out += ',';
        first = false;
        write_string(out, s);
    }
    out += ']';
}

// Written as [time, text] or null, the same two shapes read_timed_text accepts.
void write_timed_text(std::string& out, const std::optional<TimedText>& pair) {
    if (!pair) {
        out += "null";
        return;
    }
    out += '[';
    write_i64(out, pair->first);
    out += ',';
    write_string(out, pair->second);
    out += ']';
}

// --- reading helpers

template <class ReadValue>
void read_map(Reader& r, ReadValue&& read_value) {
    // The '{' is checked first to give a type-specific error, so the expect that follows cannot
    // fail. read_value must consume exactly one value; a repeated key goes to that callback again,
    // so the callbacks that assign let the later value win.
    if (r.peek() != '{') {
        r.fail("invalid type, expected a map");
        return;
    }
    r.expect('{');
    bool first = true;
    std::string key;
    while (r.next_key(first, key)) read_value(key);
}

// The same as read_map for arrays: read_element runs once for each element and must consume
// exactly one value.
template <class ReadElement>
void read_list(Reader& r, ReadElement&& read_element) {
    if (r.peek() != '[') {
        r.fail("invalid type, expected a sequence");
        return;
    }
    r.expect('[');
    bool first = true;
    while (r.next_element(first)) read_element();
}

// null gives nullopt. Anything else must be a two-element array; on failure the partly filled pair
// is returned, and read_digest_json drops it because the error stays set.
std::optional<TimedText> read_timed_text(Reader& r) {
    if (r.take_null()) return std::nullopt;
    TimedText pair;
    read_tuple(r, 2, [&](size_t i) {
        if (i == 0) pair.first = r.i64();
        else pair.second = r.string();
    });
    return pair;
}

// i is an index into digest_fields. Each case must consume exactly one JSON value, because
// read_struct then looks for the next separator.
void read_field(Reader& r, Digest& d, size_t i) {
    switch (i) {
        case 0: d.count = r.u64(); break;
        case 1: d.bytes = r.u64(); break;
        case 2: d.first_view = read_first_view(r); break;
        // A null clears last_rec; any other JSON value is stored as it is.
        case 3:
            if (r.take_null()) d.last_rec.reset();
            else d.last_rec = r.any();
            break;
        case 4: read_map(r, [&](const std::string& k) { d.parts.insert_or_assign(k, Shared<Part>(read_part(r))); }); break;
        case 5: read_map(r, [&](const std::string& k) { d.caps[k] = r.any(); }); break;
        // recs is a set, so a repeated string in the array is stored once without an error.
        case 6: read_list(r, [&] { d.recs.insert(r.string()); }); break;
        case 7: read_map(r, [&](const std::string& k) { d.open[k] = r.boolean(); }); break;
        case 8: read_map(r, [&](const std::string& k) { d.dropped[k] = r.i64(); }); break;
        case 9: read_map(r, [&](const std::string& k) { d.restored[k] = r.i64(); }); break;
        case 10: read_list(r, [&] { d.stopped.insert(r.string()); }); break;
        case 11: read_map(r, [&](const std::string& k) { d.of[k] = r.string(); }); break;
        case 12:
            read_map(r, [&](const std::string& k) {
                std::vector<std::string> list;
                read_list(r, [&] { list.push_back(r.string()); });
                d.debriefs[k] = std::move(list);
            });
            break;
        // Only the events are read. The event_index built from them is recomputed in
        // digest_from_json_text.
        case 13: read_list(r, [&] { d.events.emplace_back(r.any()); }); break;
        case 14: read_map(r, [&](const std::string& k) { d.ai_del[k] = r.i64(); }); break;
        case 15: d.profile = read_profile(r); break;
        case 16: d.name = read_timed_text(r); break;
        case 17: d.icon = read_timed_text(r); break;
        case 18: d.relay = read_timed_text(r); break;
        case 19: read_map(r, [&](const std::string& k) { d.removals[k] = r.i64(); }); break;
        case 20: read_map(r, [&](const std::string& k) { d.offsets[k] = r.i64(); }); break;
        // Each layout is [time or null, value]; a null time leaves layout.first empty.
        case 21:
            read_map(r, [&](const std::string& k) {
                std::pair<std::optional<int64_t>, Json> layout;
                read_tuple(r, 2, [&](size_t j) {
                    if (j == 1) layout.second = r.any();
                    else if (!r.take_null()) layout.first = r.i64();
                });
                d.layouts[k] = std::move(layout);
            });
            break;
        case 22: read_map(r, [&](const std::string& k) { d.plugins[k] = read_choice(r); }); break;
        case 23:
            if (r.take_null()) {
                d.order.reset();
                break;
            }
            // order is engaged before the tuple is read so that the lambda can fill it in place;
            // its list starts empty.
            d.order.emplace();
            read_tuple(r, 2, [&](size_t j) {
                if (j == 0) d.order->first = r.i64();
                else read_list(r, [&] { d.order->second.push_back(r.string()); });
            });
            break;
        // The key is a pair of strings, so jobs is stored as an array of [[first, second], track]
        // entries and not as a JSON object.
        case 24:
            read_list(r, [&] {
                TrackKey key;
                Track track;
                read_tuple(r, 2, [&](size_t j) {
                    if (j == 0) {
                        read_tuple(r, 2, [&](size_t m) { (m == 0 ? key.first : key.second) = r.string(); });
                    } else {
                        track = read_track(r);
                    }
                });
                d.jobs.insert_or_assign(std::move(key), std::move(track));  // a repeated key: the later wins
            });
            break;
        case 25: read_map(r, [&](const std::string& k) { d.job_rows[k] = r.any(); }); break;
        case 26: read_map(r, [&](const std::string& k) { d.chosen[k] = r.u64(); }); break;
        case 27:
            read_map(r, [&](const std::string& k) {
                // Zero-initialised so a failed tuple read leaves defined values; the error still
                // aborts the whole read.
                std::pair<int64_t, bool> want{};
                read_tuple(r, 2, [&](size_t j) {
                    if (j == 0) want.first = r.i64();
                    else want.second = r.boolean();
                });
                d.wants[k] = want;
            });
            break;
        case 28:
            read_map(r, [&](const std::string& k) {
                std::vector<std::pair<int64_t, Json>> list;
                read_list(r, [&] {
                    std::pair<int64_t, Json> entry;
                    read_tuple(r, 2, [&](size_t j) {
                        if (j == 0) entry.first = r.i64();
                        else entry.second = r.any();
                    });
                    list.push_back(std::move(entry));
                });
                d.party.insert_or_assign(k, Shared<std::vector<std::pair<int64_t, Json>>>(std::move(list)));
            });
            break;
    }
}

}  // namespace

Digest new_digest() { return Digest{}; }

// Keys are written as literals in digest_fields order. Renaming or reordering a field needs the
// same change there and here, or the object form will not read back.
std::string digest_json_text(const Digest& d) {
    std::string out;
    out.reserve(4096);
    auto i64v = [&](int64_t v) { write_i64(out, v); };
    auto jsonv = [&](const Json& v) { write_json(out, v); };

    out += "{\"count\":";
    write_u64(out, d.count);
    out += ",\"bytes\":";
    write_u64(out, d.bytes);
    out += ",\"first_view\":";
    write_first_view(out, d.first_view);
    out += ",\"last_rec\":";
    if (d.last_rec) write_json(out, *d.last_rec);
    else out += "null";
    out += ",\"parts\":";
    write_map(out, d.parts, [&](const Shared<Part>& p) { write_part(out, *p); });
    out += ",\"caps\":";
    write_map(out, d.caps, jsonv);
    out += ",\"recs\":";
    write_set(out, d.recs);
    out += ",\"open\":";
    write_map(out, d.open, [&](bool b) { out += b ? "true" : "false"; });
    out += ",\"dropped\":";
    write_map(out, d.dropped, i64v);
    out += ",\"restored\":";
    write_map(out, d.restored, i64v);
    out += ",\"stopped\":";
    write_set(out, d.stopped);
    out += ",\"of\":";
    write_map(out, d.of, [&](const std::string& s) { write_string(out, s); });
    out += ",\"debriefs\":";
    write_map(out, d.debriefs, [&](const std::vector<std::string>& list) {
        out += '[';
        for (size_t i = 0; i < list.size(); ++i) {
            if (i) out += ',';
            write_string(out, list[i]);
        }
        out += ']';
    });
    // Events keep their stored order, which rebuild_event_index relies on for positions.
    out += ",\"events\":[";
    for (size_t i = 0; i < d.events.size(); ++i) {
        if (i) out += ',';
        write_json(out, *d.events[i]);
    }
    out += "],\"ai_del\":";
    write_map(out, d.ai_del, i64v);
    out += ",\"profile\":";
    write_profile(out, d.profile);
    out += ",\"name\":";
    write_timed_text(out, d.name);
    out += ",\"icon\":";
    write_timed_text(out, d.icon);
    out += ",\"relay\":";
    write_timed_text(out, d.relay);
    out += ",\"removals\":";
    write_map(out, d.removals, i64v);
    out += ",\"offsets\":";
    write_map(out, d.offsets, i64v);
    out += ",\"layouts\":";
    write_map(out, d.layouts, [&](const std::pair<std::optional<int64_t>, Json>& l) {
        out += '[';
        if (l.first) write_i64(out, *l.first);
        else out += "null";
        out += ',';
        write_json(out, l.second);
        out += ']';
    });
    out += ",\"plugins\":";
    write_map(out, d.plugins, [&](const Choice& c) { write_choice(out, c); });
    out += ",\"order\":";
    if (d.order) {
        out += '[';
        write_i64(out, d.order->first);
        out += ",[";
        for (size_t i = 0; i < d.order->second.size(); ++i) {
            if (i) out += ',';
            write_string(out, d.order->second[i]);
        }
        out += "]]";
    } else {
        out += "null";
    }
    out += ",\"jobs\":[";
    // Entries are sorted by key pair, first string then second, so the output order does not
    // depend on container order. Pointers are sorted so that no Track is copied.
    std::vector<const std::pair<const TrackKey, Track>*> jobs;
    jobs.reserve(d.jobs.size());
    for (const auto& entry : d.jobs) jobs.push_back(&entry);
    std::sort(jobs.begin(), jobs.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (i) out += ',';
        out += "[[";
        write_string(out, jobs[i]->first.first);
        out += ',';
        write_string(out, jobs[i]->first.second);
        out += "],";
        write_track(out, jobs[i]->second);
        out += ']';
    }
    out += "],\"job_rows\":";
    write_map(out, d.job_rows, jsonv);
    out += ",\"chosen\":";
    write_map(out, d.chosen, [&](uint64_t v) { write_u64(out, v); });
    out += ",\"wants\":";
    write_map(out, d.wants, [&](const std::pair<int64_t, bool>& w) {
        out += '[';
        write_i64(out, w.first);
        out += w.second ? ",true]" : ",false]";
    });
    out += ",\"party\":";
    write_map(out, d.party, [&](const Shared<std::vector<std::pair<int64_t, Json>>>& list) {
        out += '[';
        bool first = true;
        for (const auto& [t, shared] : *list) {
            if (!first) out += ',';
            first = false;
            out += '[';
            write_i64(out, t);
            out += ',';
            write_json(out, shared);
            out += ']';
        }
        out += ']';
    });
    out += '}';
    return out;
}

// The whole text must be one digest. Trailing non-blank text, as in "{...} x", fails, and the
// first error becomes the result's message.
Result<Digest> read_digest_json(std::string_view text) {
    Reader r(text);
    Digest d;
    read_struct(r, "struct Digest", digest_fields, optional_fields, [&](size_t i) { read_field(r, d, i); });
    if (r.ok() && !r.at_end()) r.fail("trailing characters");
    if (!r.ok()) return error(r.error());
    return d;
}

// Derived state absent from the JSON is rebuilt after a successful read: event_index from the
// events, then rebuild_seen on each part.
Result<Digest> digest_from_json_text(std::string_view text) {
    auto read = read_digest_json(text);
    if (!read) return read;
    Digest& d = *read;
    d.event_index = rebuild_event_index(d.events);
    for (auto& [set, part] : d.parts) rebuild_seen(part.edit());
    return read;
}

// Maps the integer "id" of each object entry to its position. Non-objects, entries without an
// integer id and ids that as_int rejects are skipped, and a repeated id keeps the later position:
// [{"id":7},{"x":1},{"id":7}] gives {7: 2}.
std::unordered_map<int64_t, size_t> rebuild_event_index(const std::vector<Shared<Json>>& events) {
    std::unordered_map<int64_t, size_t> index;
    index.reserve(events.size());
    for (size_t p = 0; p < events.size(); ++p) {
        const Json& entry = *events[p];
        if (!entry.is_object()) continue;
        auto it = entry.find("id");
        if (it == entry.end() || !it->is_number_integer()) continue;
        if (auto id = as_int(*it)) index[*id] = p;
    }
    return index;
}

}  // namespace qvn
