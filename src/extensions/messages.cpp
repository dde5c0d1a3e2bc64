/*
 * Builds the worker's output lines and reads them back on the application side. Results become
 * JSON through output_json. read_found and read_output accept a record either as an object or as a
 * positional array, and word their errors the way json_read's helpers do. parse_extension_message
 * reads one line and checks for progress, then error, then output.
 */
#include "extensions/messages.hpp"

#include <algorithm>

#include "extensions/json_read.hpp"

namespace qvn::ext {

Found make_found(std::string kind, std::string text, std::vector<std::string> tags, double at_s) {
    Found f;
    f.kind = std::move(kind);
    f.text = std::move(text);
    f.tags = std::move(tags);
    f.at_s = at_s;
    return f;
}

std::map<std::string, std::string> make_tag_map(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    std::map<std::string, std::string> tags;
    // A repeated id keeps the last name: pairs ("a", "A") and ("a", "B") give a mapped to "B".
    for (const auto& [id, name] : pairs) tags[id] = name;
    return tags;
}

Json output_json(const Output& output) {
    Json events = Json::array();
    for (const Found& f : output.events) {
        Json e = Json::object();
        // An unset time is left out of the object rather than written as null.
        if (f.at_s) e["at_s"] = *f.at_s;
        e["kind"] = f.kind;
        e["tags"] = f.tags;
        e["text"] = f.text;
        e["values"] = f.values;
        events.push_back(std::move(e));
    }
    Json tags = Json::object();
    for (const auto& [id, name] : output.tags) tags[id] = name;
    return Json{{"events", std::move(events)}, {"tags", std::move(tags)}};
}

// The fraction is written as given; it is clamped only when the application parses the line.
std::string progress_line(double fraction) { return to_json_text(Json{{"progress", fraction}}) + "\n"; }

std::string error_line(std::string_view text) {
    return to_json_text(Json{{"error", std::string(text)}}) + "\n";
}

std::string output_line(const Output& output) { return to_json_text(Json{{"output", output_json(output)}}) + "\n"; }

namespace {

Result<std::string> text_value(const Json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

Result<std::vector<std::string>> text_list(const Json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<std::string> out;
    for (const Json& e : v) {
        auto t = text_value(e);
        if (!t) return Error{t.error()};
        out.push_back(std::move(*t));
    }
    return out;
}

Status set_at_s(Found& f, const Json& v) {
    if (v.is_null()) return {};
    // Integers and floats are both accepted, so 3 reads as 3.0; null, handled above, leaves at_s
    // empty.
    if (!v.is_number()) return invalid_type(v, "f64");
    f.at_s = v.get<double>();
    return {};
}

Result<std::map<std::string, std::string>> tag_map(const Json& v) {
    if (!v.is_object()) return invalid_type(v, "a map");
    std::map<std::string, std::string> out;
    // The first value that is not a string fails the whole map.
    for (const auto& [k, name] : v.items()) {
        auto t = text_value(name);
        if (!t) return Error{t.error()};
        out[k] = std::move(*t);
    }
    return out;
}

}  // namespace

Result<Found> read_found(const Json& v) {
    Found f;
    // The same fields in either form: (kind, at_s, text, values, tags).
    std::vector<const Json*> fields(5, nullptr);
    if (v.is_array()) {
        // ["cut", 3.5] gives kind "cut" and at_s 3.5 with the rest at their defaults; an empty
        // array and one of six elements are both refused.
        if (v.empty() || v.size() > 5) return error("invalid length " + std::to_string(v.size()) + ", expected struct Found");
        for (size_t i = 0; i < v.size(); ++i) fields[i] = &v[i];
    } else if (v.is_object()) {
        const char* names[] = {"kind", "at_s", "text", "values", "tags"};
        for (size_t i = 0; i < 5; ++i) {
            // Absent members stay unset here; members with other names are ignored.
            if (has_field(v, names[i])) fields[i] = &v[names[i]];
        }
    } else {
        return invalid_type(v, "struct Found");
    }
    // Fields are checked in the order kind, at_s, text, tags, so the first bad one names the
    // error; values is taken without any check.
    if (!fields[0]) return missing_field("kind");
    auto kind = text_value(*fields[0]);
    if (!kind) return Error{kind.error()};
    f.kind = std::move(*kind);
    if (fields[1]) {
        auto s = set_at_s(f, *fields[1]);
        if (!s) return Error{s.error()};
    }
    if (fields[2]) {
        auto t = text_value(*fields[2]);
        if (!t) return Error{t.error()};
        f.text = std::move(*t);
    }
    if (fields[3]) f.values = *fields[3];
    if (fields[4]) {
        auto tags = text_list(*fields[4]);
        if (!tags) return Error{tags.error()};
        f.tags = std::move(*tags);
    }
    return f;
}

Result<Output> read_output(const Json& v) {
    const Json* events = nullptr;
    const Json* tags = nullptr;
    if (v.is_array()) {
        // Either [events] or [events, tags].
        if (v.empty() || v.size() > 2) return error("invalid length " + std::to_string(v.size()) + ", expected struct Output");
        events = &v[0];
        if (v.size() == 2) tags = &v[1];
    } else if (v.is_object()) {
        if (has_field(v, "events")) events = &v["events"];
        if (has_field(v, "tags")) tags = &v["tags"];
    } else {
        return invalid_type(v, "struct Output");
    }
    if (!events) return missing_field("events");
    if (!events->is_array()) return invalid_type(*events, "a sequence");
    Output out;
    // One bad event fails the whole output.
    for (const Json& e : *events) {
        auto f = read_found(e);
        if (!f) return Error{f.error()};
        out.events.push_back(std::move(*f));
    }
    if (tags) {
        auto m = tag_map(*tags);
        if (!m) return Error{m.error()};
        out.tags = std::move(*m);
    }
    return out;
}

std::optional<ExtensionMessage> parse_extension_message(std::string_view line) {
    auto value = read_json_value(line);
    if (!value || !value->is_object()) return std::nullopt;
    const Json& v = *value;
    // 1.7 becomes 1 and -0.2 becomes 0. A line with both progress and error gives progress.
    if (auto p = number_field(v, "progress")) return ProgressMessage{std::clamp(*p, 0.0, 1.0)};
    if (auto e = string_field(v, "error")) return ErrorMessage{std::move(*e)};
    // Only when neither progress nor error is taken does the line count as output, and then it
    // must read as a whole Output.
    auto out = read_output(field(v, "output"));
    if (!out) return std::nullopt;
    return ExtensionMessage{std::move(*out)};
}

}  // namespace qvn::ext
