/*
 * Turns check items into their two outputs. item_level ranks the lines, and the JSON builders nest
 * line objects inside item objects inside an array. line_text and item_text fill the {name}
 * placeholders for the plain text form.
 */
#include "diag/check.hpp"

#include <algorithm>

namespace qvn {

namespace {

// Unknown levels, "info" included, rank 0, below "ok"; an item with no lines or only info lines
// comes out "ok".
int level_rank(std::string_view level) {
    if (level == "ok") return 1;
    if (level == "warn") return 2;
    if (level == "fail") return 3;
    return 0;
}

}  // namespace

std::string item_level(const CheckItem& item) {
    int worst = 0;
    for (const CheckLine& line : item.lines) worst = std::max(worst, level_rank(line.level));
    return worst == 3 ? "fail" : worst == 2 ? "warn" : "ok";
}

CheckLine with_text_arg(CheckLine line, std::string_view name, std::string_view text) {
    // A second argument of the same name replaces the first.
    line.args[std::string(name)] = std::string(text);
    return line;
}

CheckLine with_number_arg(CheckLine line, std::string_view name, uint64_t number) {
    return with_text_arg(std::move(line), name, std::to_string(number));
}

Json check_line_json(const CheckLine& line) {
    // Args that are not an object are written as an empty object.
    return Json{{"args", line.args.is_object() ? line.args : Json::object()}, {"level", line.level}, {"text", line.text}};
}

Json check_item_json(const CheckItem& item) {
    Json lines = Json::array();
    for (const CheckLine& line : item.lines) lines.push_back(check_line_json(line));
    return Json{{"item", item.item}, {"level", item_level(item)}, {"lines", std::move(lines)}};
}

Json check_items_json(const std::vector<CheckItem>& items) {
    Json out = Json::array();
    for (const CheckItem& item : items) out.push_back(check_item_json(item));
    return out;
}

std::string line_text(const CheckLine& line) {
    std::string text = line.text;
    // Each argument is filled in turn into the result of the previous one, and a value that is not
    // a string fills an empty text. Example: text "{n} files" with args {"n":"3"} and level "warn"
    // gives "[warn] 3 files".
    if (line.args.is_object()) {
        for (const auto& [name, value] : line.args.items()) {
            std::string mark = "{" + name + "}";
            std::string fill = value.is_string() ? value.get<std::string>() : std::string();
            std::string out;
            size_t from = 0;
            for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, from)) {
                out.append(text, from, at - from);
                out += fill;
                from = at + mark.size();
            }
            out.append(text, from, std::string::npos);
            text = std::move(out);
        }
    }
    return "[" + line.level + "] " + text;
}

std::string item_text(const CheckItem& item) {
    std::string out = item.item + " [" + item_level(item) + "]\n";
    for (size_t i = 0; i < item.lines.size(); ++i) {
        if (i > 0) out += "\n";
        out += "  " + line_text(item.lines[i]);
    }
    return out;
}

}  // namespace qvn
