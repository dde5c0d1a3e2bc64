/*
 * Implements the strict JSON cursor behind digest files and the compact writers that produce them.
 * Every Reader method shares pos_ and error_. fail keeps only the first message, and once it is
 * set peek returns 0, so each later read stops without consuming anything. The typed readers and
 * any all start with peek; the number readers go through number_token, and any walks containers
 * recursively with next_key and next_element, bounded by max_depth. The writers append to a string
 * the caller owns: write_string escapes text, and write_json writes integers itself and passes
 * other values to to_json_text.
 */
#include "roomlog/digest_io.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.hpp"

namespace qvn::digest_io {

namespace {

// Deep enough for any value this system writes; bounds the recursion on hostile files.
constexpr int max_depth = 256;

// Matches exactly the four JSON white-space characters, so a vertical tab or form feed is not
// skipped and makes the value that follows it fail.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15 for a hex digit in either case and -1 otherwise; read4 treats -1 as an invalid
// escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Later failures are dropped, so the message names the first cause, with the byte offset at the
// moment of the call, for example "expected ':' at byte 17".
void Reader::fail(std::string message) {
    if (error_.empty()) error_ = std::move(message) + " at byte " + std::to_string(pos_);
}

// The 0 returned after an error matches no token that any caller tests for, so parsing halts where
// it is. The white-space skip moves pos_ for good, which lets callers index text_[pos_] directly
// after a nonzero result.
char Reader::peek() {
    if (!ok()) return 0;
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
    return pos_ < text_.size() ? text_[pos_] : 0;
}

void Reader::expect(char c) {
    if (peek() != c) {
        fail(std::string("expected '") + c + "'");
        return;
    }
    // On a mismatch pos_ stays on the offending character, so the reported byte is where the wrong
    // token starts.
    ++pos_;
}

// Unlike expect, a mismatch is not an error; callers use it for optional closers such as '}' or
// ']'.
bool Reader::take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
}

// A token that starts with 'n' but is not exactly null fails here, for example "nul", so callers
// never try another reader on it.
bool Reader::take_null() {
    if (peek() != 'n') return false;
    if (text_.substr(pos_, 4) != "null") {
        fail("invalid literal");
        return false;
    }
    pos_ += 4;
    return true;
}

// Returns false after an error, so a failed read is never reported as complete.
bool Reader::at_end() {
    if (!ok()) return false;
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
    return pos_ == text_.size();
}

// Appends to out rather than replacing it. Runs without escapes are copied in bulk from start, and
// escapes are decoded one by one as they are met.
void Reader::string_into(std::string& out) {
    if (peek() != '"') {
        fail("invalid type, expected a string");
        return;
    }
    ++pos_;
    size_t start = pos_;
    while (true) {
        if (pos_ >= text_.size()) return fail("unterminated string");
        char c = text_[pos_];
        if (c == '"') break;
        // JSON forbids raw bytes below 0x20 inside strings; they must arrive escaped, for example
        // as \n.
        if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
        if (c != '\\') {
            ++pos_;
            continue;
        }
        // Flushes the plain run before the backslash, so the decoded escape lands after it in
        // order.
        out.append(text_.substr(start, pos_ - start));
        ++pos_;
        if (pos_ >= text_.size()) return fail("unterminated string");
        char e = text_[pos_++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto read4 = [&](uint32_t& v) {
                    if (pos_ + 4 > text_.size()) return false;
                    v = 0;
                    for (int i = 0; i < 4; ++i) {
                        int h = hex_value(text_[pos_ + i]);
                        if (h < 0) return false;
                        v = v * 16 + uint32_t(h);
                    }
                    pos_ += 4;
                    return true;
                };
                uint32_t cp;
                if (!read4(cp)) return fail("invalid escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t low;
                    if (text_.substr(pos_, 2) != "\\u") return fail("lone surrogate");
                    pos_ += 2;
                    if (!read4(low) || low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return fail("lone surrogate");
                }
                append_utf8(out, char32_t(cp));
                break;
            }
            default: return fail("invalid escape");
        }
        // The next bulk copy starts just past the escape that was decoded.
        start = pos_;
    }
    std::string_view tail = text_.substr(start, pos_ - start);
    if (!is_valid_utf8(tail)) return fail("invalid UTF-8 in string");
    out.append(tail);
    // Steps over the closing quote.
    ++pos_;
}

std::string Reader::string() {
    std::string out;
    string_into(out);
    return out;
}

// Needs the exact literal, so "tru" or "False" fails with the boolean type error.
bool Reader::boolean() {
    char c = peek();
    if (c == 't' && text_.substr(pos_, 4) == "true") {
        pos_ += 4;
        return true;
    }
    if (c == 'f' && text_.substr(pos_, 5) == "false") {
        pos_ += 5;
        return false;
    }
    fail("invalid type, expected a boolean");
    return false;
}

// Checks the JSON number grammar and returns the span and its flags without converting it. A
// leading 0 takes a single digit, so for "012" the token is "0" and the '1' is left for the
// caller's separator check to reject.
Reader::NumberToken Reader::number_token() {
    NumberToken t;
    char c = peek();
    if (c != '-' && !is_digit(c)) {
        fail("invalid type, expected a number");
        return t;
    }
    size_t start = pos_;
    // Indexing is in range here because peek returned '-' or a digit, which means pos_ <
    // text_.size().
    if (text_[pos_] == '-') {
        t.negative = true;
        ++pos_;
    }
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) {
        fail("invalid number");
        return t;
    }
    if (text_[pos_] == '0') {
        ++pos_;
    } else {
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    // integer stays true only without a fraction or exponent, so "1.0" and "1e2" are not integers.
    t.integer = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        t.integer = false;
        ++pos_;
        if (pos_ >= text_.size() || !is_digit(text_[pos_])) {
            fail("invalid number");
            return t;
        }
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        t.integer = false;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= text_.size() || !is_digit(text_[pos_])) {
            fail("invalid number");
            return t;
        }
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    t.text = text_.substr(start, pos_ - start);
    return t;
}

// from_chars reports overflow, so 18446744073709551616 fails. Any leading '-' is refused, "-0"
// included. On failure pos_ goes back to where the call began, so the error offset marks the start
// of the value rather than its end.
uint64_t Reader::u64() {
    size_t at = pos_;
    NumberToken t = number_token();
    if (!ok()) return 0;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
    if (!t.integer || t.negative || ec != std::errc{} || p != t.text.data() + t.text.size()) {
        pos_ = at;
        fail("invalid value, expected an unsigned integer");
        return 0;
    }
    return v;
}

// When u64 fails it returns 0, which passes this check while its error stays set. 4294967296 fails
// here, and the offset then lies after the number.
uint32_t Reader::u32() {
    uint64_t v = u64();
    if (v > std::numeric_limits<uint32_t>::max()) {
        fail("invalid value, expected a 32-bit unsigned integer");
        return 0;
    }
    return uint32_t(v);
}

// Takes negative values too; from_chars rejects anything outside the int64_t range, such as
// -9223372036854775809.
int64_t Reader::i64() {
    size_t at = pos_;
    NumberToken t = number_token();
    if (!ok()) return 0;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
    if (!t.integer || ec != std::errc{} || p != t.text.data() + t.text.size()) {
        pos_ = at;
        fail("invalid value, expected a signed 64-bit integer");
        return 0;
    }
    return v;
}

double Reader::number() {
    NumberToken t = number_token();
    if (!ok()) return 0;
    // strtod needs a NUL-terminated string and the token is a view into text_, so it is copied
    // first.
    std::string copy(t.text);
    return std::strtod(copy.c_str(), nullptr);
}

Json Reader::any() { return any_at(0); }

// depth counts open containers, 0 at the top level, so at most 257 levels nest before the read
// fails.
Json Reader::any_at(int depth) {
    if (depth > max_depth) {
        fail("value nested too deeply");
        return nullptr;
    }
    char c = peek();
    switch (c) {
        case '{': {
            ++pos_;
            Json obj = Json::object();
            bool first = true;
            std::string key;
            while (ok() && next_key(first, key)) {
                Json value = any_at(depth + 1);
                obj[key] = std::move(value);  // a repeated key replaces the earlier member
            }
            return obj;
        }
        case '[': {
            ++pos_;
            Json arr = Json::array();
            bool first = true;
            while (ok() && next_element(first)) arr.push_back(any_at(depth + 1));
            return arr;
        }
        case '"': return string();
        case 't':
        case 'f': return boolean();
        case 'n':
            take_null();
            return nullptr;
        // Non-negative integers become unsigned and negative integers signed. Fractions, exponents
        // and integers too large for 64 bits become doubles, for example 18446744073709551616
        // becomes about 1.8446744073709552e19, while 1e400 becomes infinity and fails. A character
        // that starts no value fails inside number_token.
        default: {
            NumberToken t = number_token();
            if (!ok()) return nullptr;
            const char* b = t.text.data();
            const char* e = b + t.text.size();
            if (t.integer && !t.negative) {
                uint64_t u;
                auto [p, ec] = std::from_chars(b, e, u);
                if (ec == std::errc{} && p == e) return u;
            } else if (t.integer) {
                int64_t i;
                auto [p, ec] = std::from_chars(b, e, i);
                if (ec == std::errc{} && p == e) return i;
            }
            std::string copy(t.text);
            double d = std::strtod(copy.c_str(), nullptr);
            if (!std::isfinite(d)) {
                fail("number out of range");
                return nullptr;
            }
            return d;
        }
    }
}

// "{}" ends on the first call. After a member, '}' is tried before the comma, so in "{"a":1,}" the
// '}' reaches string_into and fails as a non-string key. Returning ok() stops the loop on a bad
// key or a missing ':'.
bool Reader::next_key(bool& first, std::string& key) {
    if (!ok()) return false;
    if (first) {
        first = false;
        if (take('}')) return false;
    } else {
        if (take('}')) return false;
        expect(',');
    }
    key.clear();
    string_into(key);
    expect(':');
    return ok();
}

// The first call only checks for ']'. Later calls need a comma, so in "[1,]" the ']' is handed to
// the value reader and fails.
bool Reader::next_element(bool& first) {
    if (!ok()) return false;
    if (first) {
        first = false;
        if (take(']')) return false;
        return true;
    }
    if (take(']')) return false;
    expect(',');
    return ok();
}

// --- Writing

void write_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(start, i - start));
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
        }
        start = i + 1;
    }
    out.append(text.substr(start));
    out += '"';
}

// Integers are written here through to_chars; strings, floats and containers go through
// to_json_text.
void write_json(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_unsigned: write_u64(out, value.get<uint64_t>()); return;
        case Json::value_t::number_integer: write_i64(out, value.get<int64_t>()); return;
        default: out += to_json_text(value);
    }
}

void write_i64(std::string& out, int64_t value) {
    // 24 bytes hold the longest 64-bit value, 20 digits or a sign and 19 digits, so to_chars
    // cannot run short and ec is not checked.
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, p);
}

void write_u64(std::string& out, uint64_t value) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, p);
}

// Doubles use to_json_text so they are formatted the same way as numbers nested inside Json
// values.
void write_double(std::string& out, double value) { out += to_json_text(Json(value)); }

}  // namespace qvn::digest_io
