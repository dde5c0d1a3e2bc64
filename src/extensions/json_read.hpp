#pragma once
// JSON reading and writing for the extension protocol, where the exact texts matter: the reader
// names the line and column of a syntax fault and can refuse repeated keys; the writer helpers
// write records in their declared member order (the describe answer, the job on a worker's input).

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace qvn::ext {

enum class RepeatedKeys { last_wins, refused };

// The whole of `text` as one JSON value; blanks, tabs, carriage returns and line feeds may stand
// around it. A syntax fault gives its description followed by " at line L column C"; an empty
// text gives "EOF while parsing a value at line 1 column 0". With RepeatedKeys::refused, a key
// that stands twice in one object gives "duplicate field `key`"; nesting past json_max_depth gives
// "recursion limit exceeded".
Result<Json> read_json_value(std::string_view text, RepeatedKeys keys = RepeatedKeys::last_wins);

// How a value is named in a type error: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence" or "map".
std::string json_kind_text(const Json& value);

// "invalid type: {found}, expected {expected}".
Error invalid_type(const Json& found, std::string_view expected);

// "missing field `{name}`".
Error missing_field(std::string_view name);

// A JSON string literal: quotes, backslashes and control characters escaped (\b \t \n \f \r, other
// bytes below 32 as \u00xx), everything else as it is.
void append_json_string(std::string& out, std::string_view text);

// The shortest decimal that reads back as the same double; a whole value keeps ".0", a value that
// is not finite is written as null.
void append_json_double(std::string& out, double value);

}  // namespace qvn::ext
