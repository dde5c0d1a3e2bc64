#pragma once
// The lines a worker writes on its standard output: progress, the job's error, or its result.
// Each line is one compact JSON object with keys in byte order, then a line feed.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace qvn::ext {

// One event found by an extension.
struct Found {
    std::string kind;
    std::optional<double> at_s;  // seconds from the start of the member's picture
    std::string text;
    Json values;                 // passed on unchanged; null when there is nothing
    std::vector<std::string> tags;
};

// The result of one job.
struct Output {
    std::vector<Found> events;
    std::map<std::string, std::string> tags;  // tag id to display name
};

struct ProgressMessage {
    double fraction = 0;  // 0 to 1 once read by the application
};

struct ErrorMessage {
    std::string text;
};

using ExtensionMessage = std::variant<ProgressMessage, Output, ErrorMessage>;

Found make_found(std::string kind, std::string text, std::vector<std::string> tags, double at_s);
std::map<std::string, std::string> make_tag_map(std::initializer_list<std::pair<const char*, const char*>> pairs);

Json output_json(const Output& output);

// Whole lines with their line feed.
std::string progress_line(double fraction);
std::string error_line(std::string_view text);
std::string output_line(const Output& output);

// One line (with or without its line end) as the application reads it: progress wins over error,
// error over output; anything else, or a malformed output, gives nothing.
std::optional<ExtensionMessage> parse_extension_message(std::string_view line);

// Reading the result records from a value (object or array form).
Result<Found> read_found(const Json& value);
Result<Output> read_output(const Json& value);

}  // namespace qvn::ext
