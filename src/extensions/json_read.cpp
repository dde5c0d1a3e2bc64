/*
 * Parses JSON text through the library's event (SAX) interface. ValueBuilder builds the tree with
 * a stack of pointers to open containers, caps nesting at json_max_depth and can refuse repeated
 * keys. read_json_value turns its failures into messages with a line and column. The rest formats
 * error texts for wrong types and missing fields and writes JSON strings and doubles.
 */
#include "extensions/json_read.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace qvn::ext {

namespace {

// Builds the value from the library's event reader, so that repeated keys can be refused and a
// fault's byte position is known.
class ValueBuilder {
public:
    explicit ValueBuilder(RepeatedKeys keys) : keys_(keys) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    // The number's source text is not used.
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    // Binary values are stored as null.
    bool binary(Json::binary_t&) { return put(Json(nullptr)); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // The check looks only at the object being built. When repeats are allowed, top[k] returns the
    // existing slot, so the later value replaces the earlier one. slot_ then points where the next
    // put or open writes.
    bool key(Json::string_t& k) {
        Json& top = *stack_.back();
        if (keys_ == RepeatedKeys::refused && top.contains(k)) {
            failure_ = fmt::format("duplicate field `{}`", k);
            return false;
        }
        slot_ = &top[k];
        return true;
    }

    // Returning false stops the parse; the byte position is kept for position_text.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        position_ = position;
        syntax_ = e.what();
        return false;
    }

    Json root;
    std::string failure_;  // our own refusal (a repeated key)
    std::string syntax_;   // the library's text of a syntax fault
    std::size_t position_ = 0;

private:
    // A value becomes the root when no container is open, is appended when the innermost container
    // is an array, and otherwise goes into the slot set by the last key.
    bool put(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
        } else if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::move(v));
        } else {
            *slot_ = std::move(v);
        }
        return true;
    }

    bool open(Json v) {
        // With json_max_depth open containers, opening one more is refused.
        if (stack_.size() >= json_max_depth) {
            failure_ = "recursion limit exceeded";
            return false;
        }
        Json* target;
        if (stack_.empty()) {
            root = std::move(v);
            target = &root;
        } else if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::move(v));
            // The stack keeps a pointer into the parent array. The parent is not appended to again
            // until this child closes, so that pointer stays valid while it is on the stack.
            target = &stack_.back()->back();
        } else {
            *slot_ = std::move(v);
            target = slot_;
        }
        stack_.push_back(target);
        return true;
    }

    bool close() {
        // Only pops, because the container already sits in its parent.
        stack_.pop_back();
        return true;
    }

    RepeatedKeys keys_;
    std::vector<Json*> stack_;
    Json* slot_ = nullptr;
};

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Line from 1 and column of the last byte read (0 before the first byte of a line).
std::string position_text(std::string_view text, std::size_t consumed) {
    if (consumed > text.size()) consumed = text.size();
    size_t line = 1, column = 0;
    for (size_t i = 0; i < consumed; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format(" at line {} column {}", line, column);
}

// The library's text without its prefix and without the bytes it last read (they may be anything).
std::string syntax_description(const std::string& what) {
    std::string_view s = what;
    // Keeps the text from "syntax error" on and cuts it before "; last read".
    if (auto at = s.find("syntax error"); at != std::string_view::npos) s = s.substr(at);
    if (auto cut = s.find("; last read"); cut != std::string_view::npos) s = s.substr(0, cut);
    return std::string(s);
}

}  // namespace

Result<Json> read_json_value(std::string_view text, RepeatedKeys keys) {
    size_t first = 0;
    while (first < text.size() && is_json_blank(text[first])) ++first;
    // Empty or all-blank text is reported as EOF at the text's end.
    if (first == text.size()) return error("EOF while parsing a value" + position_text(text, text.size()));

    ValueBuilder builder(keys);
    bool ok = false;
    try {
        // Strict parsing requires the whole text to be one value, and comments are not skipped.
        ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
    } catch (const std::exception& e) {
        return error(e.what());
    }
    if (ok) return std::move(builder.root);
    // A refusal (a repeated key or the depth limit) is reported before any syntax text.
    if (!builder.failure_.empty()) return error(builder.failure_);
    return error(syntax_description(builder.syntax_) + position_text(text, builder.position_));
}

std::string json_kind_text(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        // Floats are written with append_json_double, so 1.0 shows as "1.0" rather than "1".
        case Json::value_t::number_float: {
            std::string n;
            append_json_double(n, v.get<double>());
            return fmt::format("floating point `{}`", n);
        }
        case Json::value_t::string: return "string " + to_json_text(v);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

Error invalid_type(const Json& found, std::string_view expected) {
    return error(fmt::format("invalid type: {}, expected {}", json_kind_text(found), expected));
}

Error missing_field(std::string_view name) { return error(fmt::format("missing field `{}`", name)); }

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void append_json_double(std::string& out, double value) {
    // NaN and the infinities are written as null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string_view s(buf, static_cast<size_t>(end - buf));
    out += s;
    // to_chars gives the shortest form that reads back the same value, so 100.0 comes out as "100"
    // and becomes "100.0" here, while 2.5 and 1e+20 stay as they are.
    if (s.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

}  // namespace qvn::ext
