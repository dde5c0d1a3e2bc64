#pragma once
// The records of the environment check: items named by a constant text, each with lines that carry a
// level, a constant sentence with {name} placeholders and the named arguments beside it. The JSON form
// keeps the sentence as it is (the page translates it); only the text form fills the arguments in.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace qvn {

struct CheckLine {
    std::string level;  // "info", "ok", "warn" or "fail"
    std::string text;
    Json args = Json::object();
};

struct CheckItem {
    std::vector<CheckLine> lines;
    std::string item;
};

inline CheckLine check_line(std::string_view level, std::string_view text) {
    return CheckLine{std::string(level), std::string(text)};
}

// "ok", "warn" or "fail": the worst line; "info" lines count as "ok".
std::string item_level(const CheckItem& item);
CheckLine with_text_arg(CheckLine line, std::string_view name, std::string_view text);
CheckLine with_number_arg(CheckLine line, std::string_view name, uint64_t number);

Json check_line_json(const CheckLine& line);
Json check_item_json(const CheckItem& item);
Json check_items_json(const std::vector<CheckItem>& items);

// "[level] filled text".
std::string line_text(const CheckLine& line);
// "name [level]", then each line indented by two blanks, joined by line feeds.
std::string item_text(const CheckItem& item);

}  // namespace qvn
