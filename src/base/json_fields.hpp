#pragma once
// Reads a few top-level members of one JSON text without building the value: for walks over
// many records (a room log) that need only some fields of each. The text is checked exactly as
// parse_json checks it, so a text this accepts is one parse_json gives a value for.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qvn {

struct JsonField {
    enum class Kind : uint8_t {
        absent,
        text,   // a string, unescaped, in `text`
        whole,  // an integer of at least 0 (so -0 too) that fits in 64 bits, in `whole`
        other,  // anything else: null, a boolean, a float, a negative number, an object or array
    };
    Kind kind = Kind::absent;
    std::string text;
    uint64_t whole = 0;
};

enum class JsonScan {
    object,      // the fields were read
    not_object,  // valid, but not an object: every field absent
    invalid,     // not one valid JSON value (parse_json gives nothing)
    too_deep,    // valid, but nested deeper than json_max_depth (parse_json gives nothing)
};

// `fields[i]` gets the top-level member named `names[i]`, the last one when the name repeats (as
// parsing keeps the last). Fields are reset first; after anything but `object` they are absent.
// The spans have the same length.
JsonScan scan_json_fields(std::string_view text, std::span<const std::string_view> names, std::span<JsonField> fields);

}  // namespace qvn
