/*
 * Turns a raw event record into the event object a digest keeps, and derives its tag and mention
 * lists. read_event_record reads each member through field() and small type checks such as
 * integer_or_null and text_or_null, so a missing or mistyped member falls back to null or a
 * default instead of failing. The text is cleaned first, and that cleaned text is what read_tags
 * scans when the record carries no tag array. tags_in_text walks the text code point by code point
 * with next_char and keeps each "#" run once, compared in lower case.
 */
#include "roomlog/event_read.hpp"

#include <unordered_set>

#include "base/text.hpp"
#include "base/words.hpp"

namespace qvn {

namespace {

// The characters that may continue a tag after "#".
bool is_tag_char(char32_t c) { return c == U'_' || c == U'-' || is_alphanumeric(c); }

// The value when it is a JSON integer within the signed 64-bit range; fractions and larger
// unsigned values count as absent.
Json integer_or_null(const Json& value) {
    if (auto n = as_int(value)) return *n;
    return nullptr;
}

// Any non-string value, an absent member included, becomes null.
Json text_or_null(const Json& value) { return value.is_string() ? value : Json(nullptr); }

}  // namespace

std::string clean_event_text(std::string_view text) { return clean_text(text, event_text_chars, note_allows); }

Json read_event_record(const Json& record, int64_t id) {
    const Json& target = field(record, "target");
    const Json& plugin = field(record, "plugin");
    const Json& kind = field(record, "kind");
    const Json& text = field(record, "text");

    Json local_us = integer_or_null(field(target, "t_us"));
    // t_us wins over from_us. A non-integer t_us such as 1.5 falls through to from_us.
    if (local_us.is_null()) local_us = integer_or_null(field(target, "from_us"));
    // The text is cleaned before the tags are read, because read_tags scans the cleaned text.
    std::string cleaned = text.is_string() ? clean_event_text(text.get_ref<const std::string&>()) : std::string();
    const Json& source = field(record, "source");

    Json entry = Json::object();
    entry["id"] = id;
    // Only an object names an extension: anything else makes a user event, which its author may change.
    entry["plugin"] = plugin.is_object() ? plugin : Json(nullptr);
    entry["kind"] = kind.is_string() ? kind : Json("event");
    entry["local_us"] = std::move(local_us);
    entry["end_us"] = integer_or_null(field(target, "to_us"));
    entry["set"] = text_or_null(field(target, "set"));
    entry["file"] = text_or_null(field(target, "file"));
    entry["tags"] = read_tags(record, cleaned);
    entry["text"] = std::move(cleaned);
    entry["values"] = field(record, "values");
    entry["mentions"] = read_mentions(record);
    entry["deleted"] = false;
    entry["run"] = field(record, "run");
    entry["source"] = source.is_string() && source.get_ref<const std::string&>() == "ai" ? Json("ai") : Json(nullptr);
    // at_us repeats id, so both hold the same number.
    entry["at_us"] = id;
    return entry;
}

std::vector<std::string> tags_in_text(std::string_view text) {
    std::vector<std::string> tags;
    std::unordered_set<std::string> seen;  // lower-case forms of the tags kept
    size_t pos = 0;
    while (pos < text.size()) {
        // next_char advances pos past one character, so a character other than "#" is simply
        // skipped.
        if (next_char(text, pos) != U'#') continue;
        const size_t start = pos;
        size_t end = pos;
        while (end < text.size()) {
            size_t next = end;
            if (!is_tag_char(next_char(text, next))) break;
            end = next;
        }
        pos = end;  // the character that ended the run (maybe the next "#") is looked at again
        // A "#" with no tag character after it, as in "# " or "##", gives no tag.
        if (end == start) continue;
        std::string tag(text.substr(start, end - start));
        // For "#a #A", both lower-case to "a", so only the first spelling "a" is kept.
        if (!seen.insert(lower_case_text(tag)).second) continue;
        tags.push_back(std::move(tag));
    }
    return tags;
}

// An array "tags" is used even when empty, and the text is then not scanned. Non-string elements
// are dropped.
Json read_tags(const Json& record, std::string_view text) {
    Json out = Json::array();
    const Json& tags = field(record, "tags");
    if (tags.is_array()) {
        for (const auto& t : tags) {
            if (t.is_string()) out.push_back(t);
        }
        return out;
    }
    for (auto& t : tags_in_text(text)) out.push_back(std::move(t));
    return out;
}

// Elements without a string id and a string name are skipped. An array of only such elements gives
// [], not null.
Json read_mentions(const Json& record) {
    const Json& mentions = field(record, "mentions");
    if (!mentions.is_array()) return nullptr;
    Json out = Json::array();
    for (const Json& m : mentions) {
        const Json& id = field(m, "id");
        const Json& name = field(m, "name");
        if (id.is_string() && name.is_string()) out.push_back(Json{{"id", id}, {"name", name}});
    }
    return out;
}

}  // namespace qvn
