#pragma once
// The one JSON facility of the project, on nlohmann::json.
//
// Objects keep their keys in byte order (std::map), so compact writing is canonical: the same
// value always gives the same bytes. Integers and floats are different kinds: 1 and 1.0 are not
// the same value (use same_value, not ==, which compares numbers across kinds), and a float is
// always written with a fraction ("20.0").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvn {

using Json = nlohmann::json;

// Compact text with keys in byte order. Never throws: text that is not valid UTF-8 is written
// with U+FFFD in place of the bad bytes.
std::string to_json_text(const Json& value);

// How deeply arrays and objects may nest in any JSON this program reads ("[[1]]" is 2 deep). Code
// that walks a value (copies, writing, comparing) recurses once a level, so a hostile document
// nested further could overflow the stack.
inline constexpr size_t json_max_depth = 64;

// The whole of `text` as one JSON document; nothing (no value) when it is not valid JSON, has
// anything but white space after the value, or nests deeper than json_max_depth. A value past the
// limit is never built.
std::optional<Json> parse_json(std::string_view text);

// True when both are the same kind and value: 1 and 1.0 differ, objects compare key by key.
bool same_value(const Json& a, const Json& b);

// Look-ups that treat a non-object as an object with no keys and a missing key as null.
const Json& field(const Json& object, std::string_view key);
bool has_field(const Json& object, std::string_view key);

// Typed readers: the value only when the field holds exactly that kind.
std::optional<std::string> string_field(const Json& object, std::string_view key);
std::optional<bool> bool_field(const Json& object, std::string_view key);
// Whole numbers (signed or unsigned kinds) that fit in int64_t; floats are refused.
std::optional<int64_t> int_field(const Json& object, std::string_view key);
// Whole numbers that fit in uint64_t; negatives and floats are refused.
std::optional<uint64_t> uint_field(const Json& object, std::string_view key);
// Any number, as a double.
std::optional<double> number_field(const Json& object, std::string_view key);

// The same rules for a value on its own.
std::optional<int64_t> as_int(const Json& value);
std::optional<uint64_t> as_uint(const Json& value);
std::optional<double> as_number(const Json& value);

}  // namespace qvn
