/*
 * Converts jobs between a parsed JSON value and compact JSON text. read_job and read_media first
 * check the type of each field that is present, then report the first missing required field, so a
 * wrongly typed field wins over a missing one. job_text writes fields in a fixed order. It gives
 * up with an empty text on a part or ffmpeg path that is not valid UTF-8, while extension and
 * stream are converted lossily instead.
 */
#include "extensions/job.hpp"

#include <limits>

#include "base/text.hpp"
#include "extensions/json_read.hpp"

namespace qvn::ext {

namespace {

Result<std::string> read_text(const Json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

Result<double> read_double(const Json& v) {
    if (!v.is_number()) return invalid_type(v, "f64");
    return v.get<double>();
}

Result<uint32_t> read_u32(const Json& v) {
    // An integer that as_uint cannot give, or one above 4,294,967,295, is reported as an invalid
    // value rather than an invalid type.
    auto u = as_uint(v);
    if (!v.is_number_integer()) return invalid_type(v, "u32");
    if (!u || *u > std::numeric_limits<uint32_t>::max()) {
        return error("invalid value: " + json_kind_text(v) + ", expected u32");
    }
    return static_cast<uint32_t>(*u);
}

Result<std::vector<std::string>> read_parts(const Json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<std::string> parts;
    for (const Json& e : v) {
        auto t = read_text(e);
        if (!t) return Error{t.error()};
        parts.push_back(std::move(*t));
    }
    return parts;
}

Result<Media> read_media(const Json& v) {
    Media m;
    // The array form is [parts, stream] or [parts, stream, start_s]; start_s stays 0 with two
    // elements.
    if (v.is_array()) {
        if (v.size() < 2 || v.size() > 3) {
            return error("invalid length " + std::to_string(v.size()) + ", expected struct Media with 3 elements");
        }
        auto parts = read_parts(v[0]);
        if (!parts) return Error{parts.error()};
        auto stream = read_text(v[1]);
        if (!stream) return Error{stream.error()};
        m.parts = std::move(*parts);
        m.stream = std::move(*stream);
        if (v.size() == 3) {
            auto start = read_double(v[2]);
            if (!start) return Error{start.error()};
            m.start_s = *start;
        }
        return m;
    }
    if (!v.is_object()) return invalid_type(v, "struct Media");
    if (has_field(v, "parts")) {
        auto parts = read_parts(v["parts"]);
        if (!parts) return Error{parts.error()};
        m.parts = std::move(*parts);
    }
    if (has_field(v, "stream")) {
        auto stream = read_text(v["stream"]);
        if (!stream) return Error{stream.error()};
        m.stream = std::move(*stream);
    }
    if (has_field(v, "start_s")) {
        auto start = read_double(v["start_s"]);
        if (!start) return Error{start.error()};
        m.start_s = *start;
    }
    // start_s is optional, so only parts and stream can be missing.
    if (!has_field(v, "parts")) return missing_field("parts");
    if (!has_field(v, "stream")) return missing_field("stream");
    return m;
}

}  // namespace

Result<Job> read_job(const Json& v) {
    if (!v.is_object()) return invalid_type(v, "struct Job");
    Job job;
    // Types first, field by field, then the first missing field in declared order.
    if (has_field(v, "api")) {
        auto api = read_u32(v["api"]);
        if (!api) return Error{api.error()};
        job.api = *api;
    }
    if (has_field(v, "extension")) {
        auto t = read_text(v["extension"]);
        if (!t) return Error{t.error()};
        job.extension = std::move(*t);
    }
    if (has_field(v, "duration_s")) {
        auto d = read_double(v["duration_s"]);
        if (!d) return Error{d.error()};
        job.duration_s = *d;
    }
    if (has_field(v, "picture")) {
        auto m = read_media(v["picture"]);
        if (!m) return Error{m.error()};
        job.picture = std::move(*m);
    }
    if (has_field(v, "voice")) {
        auto m = read_media(v["voice"]);
        if (!m) return Error{m.error()};
        job.voice = std::move(*m);
    }
    if (has_field(v, "ffmpeg")) {
        auto t = read_text(v["ffmpeg"]);
        if (!t) return Error{t.error()};
        job.ffmpeg = std::move(*t);
    }
    // voice is not in this list, so it may be left out and keeps no parts.
    for (const char* name : {"api", "extension", "duration_s", "picture", "ffmpeg"}) {
        if (!has_field(v, name)) return missing_field(name);
    }
    return job;
}

namespace {

// On a bad part this returns false with `out` partly written; job_text then discards the text.
bool append_media(std::string& out, const Media& m) {
    out += "{\"parts\":[";
    for (size_t i = 0; i < m.parts.size(); ++i) {
        // Parts must be valid UTF-8 exactly, while the stream is converted lossily.
        if (!is_valid_utf8(m.parts[i])) return false;
        if (i) out += ',';
        append_json_string(out, m.parts[i]);
    }
    out += "],\"stream\":";
    append_json_string(out, lossy_utf8(m.stream));
    out += ",\"start_s\":";
    append_json_double(out, m.start_s);
    out += '}';
    return true;
}

}  // namespace

std::string job_text(const Job& job) {
    std::string out = "{\"api\":" + std::to_string(job.api) + ",\"extension\":";
    append_json_string(out, lossy_utf8(job.extension));
    out += ",\"duration_s\":";
    append_json_double(out, job.duration_s);
    out += ",\"picture\":";
    // An empty result marks failure, since any written job starts with '{'.
    if (!append_media(out, job.picture)) return {};
    out += ",\"voice\":";
    if (!append_media(out, job.voice)) return {};
    out += ",\"ffmpeg\":";
    if (!is_valid_utf8(job.ffmpeg)) return {};
    append_json_string(out, job.ffmpeg);
    out += '}';
    return out;
}

}  // namespace qvn::ext
