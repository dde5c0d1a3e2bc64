// Extension entries of a digest: job outcomes, tracks, job rows and extension choices.

#include <cmath>

#include "roomlog/digest.hpp"
#include "roomlog/digest_io.hpp"

namespace qvn {

size_t TrackKeyHash::operator()(const TrackKey& key) const noexcept {
    size_t h = std::hash<std::string>{}(key.first);
    return h ^ (std::hash<std::string>{}(key.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// Maps a job record's state text to an outcome. Only "claim" keeps the run number, and "fail"
// keeps the error only when it is a string, otherwise an empty one. "stop" and "retry" both become
// Retry. Any other state, "progress" included, gives nullopt, and the caller then leaves the track
// untouched.
std::optional<JobOutcome> job_outcome_from_state(std::string_view state, int64_t run, const Json& error) {
    using K = JobOutcome::Kind;
    if (state == "claim") return JobOutcome{K::Claimed, run, {}};
    if (state == "done") return JobOutcome{K::Done, 0, {}};
    if (state == "fail") return JobOutcome{K::Failed, 0, error.is_string() ? error.get<std::string>() : std::string()};
    if (state == "stop" || state == "retry") return JobOutcome{K::Retry, 0, {}};
    return std::nullopt;
}

// A track counts the claims made since its last other outcome, and any Done, Failed or Retry
// resets that count to zero. For example, claim, claim, done, claim leaves unfinished at 1.
void track_apply_outcome(Track& track, int64_t t_us, int64_t run, const std::string& job_key,
                         const JobOutcome& outcome, const Json& tags) {
    if (outcome.kind == JobOutcome::Kind::Claimed) {
        // Saturates at UINT32_MAX so that a long run of claims never wraps the counter back to
        // zero.
        if (track.unfinished != UINT32_MAX) ++track.unfinished;
    } else {
        track.unfinished = 0;
    }
    // Done runs are appended in fold order whatever their time, so the list is not sorted by t_us.
    if (outcome.kind == JobOutcome::Kind::Done) track.done.push_back(DoneRun{t_us, run, tags});
    // Uses >= so that, when two outcomes carry the same time, the one folded later replaces the
    // kept one.
    if (!track.latest || t_us >= track.latest->t_us) track.latest = TrackLatest{t_us, job_key, outcome};
}

void track_apply_progress(Track& track, int64_t t_us, int64_t run, double x) {
    // Clamps into [0, 1]: 1.7 becomes 1.0 and -0.2 becomes 0.0. The fold passes only finite values
    // here.
    double fraction = x < 0 ? 0.0 : (x > 1 ? 1.0 : x);
    // Equal times let the later progress replace the earlier, as with latest outcomes.
    if (!track.progress || t_us >= track.progress->t_us) track.progress = TrackProgress{t_us, run, fraction};
}

// Returns true only when the record replaced the row's state and time. A progress record only
// refreshes the row's progress and returns false. For other records, plugin and file are copied
// before the time check, so even an older record overwrites them.
bool job_rows_update(Json& row, const Json& record) {
    // Rows read from a digest file may be any value; a row that is not an object starts afresh.
    if (!row.is_object()) row = Json::object();
    const Json& state = field(record, "state");
    const Json& progress = field(record, "progress");
    if (state.is_string() && state.get_ref<const std::string&>() == "progress") {
        if (!progress.is_null()) row["progress"] = progress;
        return false;
    }
    for (const char* key : {"plugin", "file"}) {
        const Json& v = field(record, key);
        if (!v.is_null()) row[key] = v;
    }
    // A record without an integer t_us counts as time 0.
    int64_t t = int_field(record, "t_us").value_or(0);
    auto row_t = row.find("t_us");
    if (row_t != row.end()) {
        auto current = as_int(*row_t);
        // Keeps the row only when its stored t_us is an integer strictly newer than the record's.
        // For example, stored 500 against record 300 keeps the row, while equal times let the
        // record win and a non-integer stored time is always overwritten.
        if (current && row_t->is_number_integer() && *current > t) return false;
    }
    row["t_us"] = t;
    // Copies the state as it stands, even when it is null or not a string.
    row["state"] = state;
    if (!progress.is_null()) row["progress"] = progress;
    return true;
}

// Builds a choice: on defaults to false, and runner is set only from a non-empty string. Settings
// keep only non-empty string values, so {"a":"x","b":"","c":3} yields just a = "x".
Choice choice_from_plugin_record(const Json& record, int64_t t_us) {
    Choice choice;
    choice.t = t_us;
    choice.on = bool_field(record, "on").value_or(false);
    if (auto runner = string_field(record, "runner"); runner && !runner->empty()) choice.runner = std::move(*runner);
    const Json& settings = field(record, "settings");
    if (settings.is_object()) {
        for (const auto& [key, value] : settings.items()) {
            if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
                choice.settings[key] = value.get<std::string>();
            }
        }
    }
    return choice;
}

namespace digest_io {

namespace {

// Positions in these lists are the indexes that read_struct passes to the callbacks, and the bits
// of the optional masks refer to the same positions.
constexpr std::string_view track_fields[] = {"done", "latest", "unfinished", "progress"};
constexpr std::string_view choice_fields[] = {"t", "on", "runner", "settings"};

// Writes the enum in tagged form. Unit variants are bare strings such as "Done", and variants with
// data are one-key objects, so Claimed with run 7 becomes {"Claimed":7}.
void write_outcome(std::string& out, const JobOutcome& o) {
    switch (o.kind) {
        case JobOutcome::Kind::Claimed:
            out += "{\"Claimed\":";
            write_i64(out, o.run);
            out += '}';
            break;
        case JobOutcome::Kind::Done: out += "\"Done\""; break;
        case JobOutcome::Kind::Failed:
            out += "{\"Failed\":";
            write_string(out, o.error);
            out += '}';
            break;
        case JobOutcome::Kind::Retry: out += "\"Retry\""; break;
    }
}

// Accepts both forms that write_outcome emits, and also {"Done":null} or {"Retry":null}. On any
// mismatch it records a failure on the reader and returns the outcome as far as it was filled.
JobOutcome read_outcome(Reader& r) {
    JobOutcome o;
    char c = r.peek();
    if (c == '"') {
        std::string name = r.string();
        if (name == "Done") o.kind = JobOutcome::Kind::Done;
        else if (name == "Retry") o.kind = JobOutcome::Kind::Retry;
        else r.fail("invalid value, expected unit variant Done or Retry");
        return o;
    }
    if (c != '{') {
        r.fail("invalid type, expected enum JobOutcome");
        return o;
    }
    r.expect('{');
    bool first = true;
    std::string key;
    // An empty object has no variant. It fails unless the reader has already failed inside
    // next_key.
    if (!r.next_key(first, key)) {
        if (r.ok()) r.fail("invalid value, expected enum JobOutcome");
        return o;
    }
    if (key == "Claimed") {
        o.kind = JobOutcome::Kind::Claimed;
        o.run = r.i64();
    } else if (key == "Failed") {
        o.kind = JobOutcome::Kind::Failed;
        o.error = r.string();
    } else if (key == "Done" || key == "Retry") {
        o.kind = key == "Done" ? JobOutcome::Kind::Done : JobOutcome::Kind::Retry;
        // A unit variant written as an object key must carry null as its value.
        if (!r.take_null() && r.ok()) r.fail("invalid type, expected unit");
    } else {
        r.fail("unknown variant `" + key + "`");
        return o;
    }
    // Any second key fails, so an object names exactly one variant.
    if (r.next_key(first, key)) r.fail("invalid value, expected one variant");
    return o;
}

}  // namespace

// Emits the fields in track_fields order. Each done run becomes a [t_us, run, tags] triple, and
// latest and progress are triples or null. read_track parses this same shape back.
void write_track(std::string& out, const Track& track) {
    out += "{\"done\":[";
    for (size_t i = 0; i < track.done.size(); ++i) {
        if (i) out += ',';
        out += '[';
        write_i64(out, track.done[i].t_us);
        out += ',';
        write_i64(out, track.done[i].run);
        out += ',';
        write_json(out, track.done[i].tags);
        out += ']';
    }
    out += "],\"latest\":";
    if (track.latest) {
        out += '[';
        write_i64(out, track.latest->t_us);
        out += ',';
        write_string(out, track.latest->job);
        out += ',';
        write_outcome(out, track.latest->outcome);
        out += ']';
    } else {
        out += "null";
    }
    out += ",\"unfinished\":";
    // Written as a u64 but read back with u32, which fits because the counter saturates at
    // UINT32_MAX.
    write_u64(out, track.unfinished);
    out += ",\"progress\":";
    if (track.progress) {
        out += '[';
        write_i64(out, track.progress->t_us);
        out += ',';
        write_i64(out, track.progress->run);
        out += ',';
        write_double(out, track.progress->fraction);
        out += ']';
    } else {
        out += "null";
    }
    out += '}';
}

void write_choice(std::string& out, const Choice& choice) {
    out += "{\"t\":";
    write_i64(out, choice.t);
    // Settings are written in the map's iteration order, and runner as null when absent, which
    // read_choice accepts.
    out += choice.on ? ",\"on\":true" : ",\"on\":false";
    out += ",\"runner\":";
    if (choice.runner) write_string(out, *choice.runner);
    else out += "null";
    out += ",\"settings\":{";
    bool first = true;
    for (const auto& [key, value] : choice.settings) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write_string(out, value);
    }
    out += "}}";
}

Track read_track(Reader& r) {
    Track track;
    // Bits 1 and 3 mark latest and progress as optional positions of track_fields.
    uint64_t optional = (uint64_t(1) << 1) | (uint64_t(1) << 3);
    read_struct(r, "struct Track", track_fields, optional, [&](size_t i) {
        switch (i) {
            case 0: {
                r.expect('[');
                bool first = true;
                while (r.next_element(first)) {
                    DoneRun d;
                    read_tuple(r, 3, [&](size_t j) {
                        if (j == 0) d.t_us = r.i64();
                        else if (j == 1) d.run = r.i64();
                        else d.tags = r.any();
                    });
                    track.done.push_back(std::move(d));
                }
                break;
            }
            case 1:
                // A null leaves latest empty, matching what write_track emits for a missing value.
                if (r.take_null()) break;
                track.latest.emplace();
                read_tuple(r, 3, [&](size_t j) {
                    if (j == 0) track.latest->t_us = r.i64();
                    else if (j == 1) track.latest->job = r.string();
                    else track.latest->outcome = read_outcome(r);
                });
                break;
            case 2: track.unfinished = r.u32(); break;
            case 3:
                if (r.take_null()) break;
                track.progress.emplace();
                read_tuple(r, 3, [&](size_t j) {
                    if (j == 0) track.progress->t_us = r.i64();
                    else if (j == 1) track.progress->run = r.i64();
                    else track.progress->fraction = r.number();
                });
                break;
        }
    });
    return track;
}

Choice read_choice(Reader& r) {
    Choice choice;
    // Bit 2 marks runner as the optional field of choice_fields.
    read_struct(r, "struct Choice", choice_fields, uint64_t(1) << 2, [&](size_t i) {
        switch (i) {
            case 0: choice.t = r.i64(); break;
            case 1: choice.on = r.boolean(); break;
            case 2:
                if (r.take_null()) choice.runner.reset();
                else choice.runner = r.string();
                break;
            case 3: {
                // Settings must be an object; any other type fails the read.
                if (r.peek() != '{') {
                    r.fail("invalid type, expected a map");
                    break;
                }
                r.expect('{');
                bool first = true;
                std::string key;
                while (r.next_key(first, key)) choice.settings[key] = r.string();
                break;
            }
        }
    });
    return choice;
}

}  // namespace digest_io

}  // namespace qvn
