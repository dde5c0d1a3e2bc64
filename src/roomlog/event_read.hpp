#pragma once
// Reading "event" records into the event objects that a digest keeps, and the tag and mention
// lists of event and event_edit records. Readers never fail: a missing or mistyped member takes
// its default.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace qvn {

// The most characters an event's text keeps once cleaned (tab and line feed allowed).
inline constexpr size_t event_text_chars = 4000;

// The event's text as the digest keeps it: cleaned, at most event_text_chars characters.
std::string clean_event_text(std::string_view text);

// The event object of a record, with these members:
//   id        `id`
//   plugin    the record's "plugin" when it is an object (an analysis result), else null
//   kind      the record's "kind" when it is a text, else "event"
//   local_us  the target's "t_us", else its "from_us" (integers only), else null
//   end_us    the target's "to_us" when it is an integer, else null
//   set, file the target's "set" and "file" when they are texts, else null
//   text      the record's "text", cleaned; "" when it is not a text
//   values    the record's "values"; null when absent
//   tags      read_tags of the record and the cleaned text
//   mentions  read_mentions of the record
//   deleted   false
//   run       the record's "run"; null when absent
//   source    "ai" when the record's "source" is exactly "ai", else null
//   at_us     `id` again: the creation time
Json read_event_record(const Json& record, int64_t id);

// The #tag words of a text in order of first appearance, each once (two tags that are equal in
// lower case count as one; the first spelling is kept). A word is the longest run of Unicode
// letters and numbers, "_" and "-" after a "#".
std::vector<std::string> tags_in_text(std::string_view text);

// The text elements of the record's "tags" when it is an array, else the tags found in `text`.
Json read_tags(const Json& record, std::string_view text);

// The record's "mentions" when it is an array: one {"id", "name"} object for each element whose
// "id" and "name" are both texts, the others left out. Null when it is not an array.
Json read_mentions(const Json& record);

}  // namespace qvn
