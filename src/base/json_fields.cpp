/*
 * Validates one JSON text byte by byte in a single pass and copies out only the top-level members
 * whose names are asked for. Scanner walks nested arrays and objects with an explicit stack of
 * open brackets instead of recursion, so deep nesting costs no call stack. key() picks the wanted
 * field when a top-level name is read, and slot() routes the value that follows to it. Any failure
 * resets every field to absent, and excess depth is reported only once the whole text has proved
 * valid.
 */
#include "base/json_fields.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/json.hpp"
#include "base/text.hpp"

namespace qvn {

namespace {

using Byte = unsigned char;

// Follows the JSON library's reader to the byte: a leading UTF-8 byte-order mark is skipped, a
// 0x00 byte after the value ends the text, strings must be valid UTF-8 (escaped surrogates in
// pairs only), and a number too large for a double is an error.
class Scanner {
public:
    // The two spans are indexed together, so they must be of equal length; scan_json_fields trims
    // them to that.
    Scanner(std::string_view text, std::span<const std::string_view> names, std::span<JsonField> fields)
        : p_(reinterpret_cast<const Byte*>(text.data())), end_(p_ + text.size()), names_(names), fields_(fields) {}

    JsonScan run() {
        // Reset first so that no return path can leave a field from an earlier text.
        for (JsonField& f : fields_) f.kind = JsonField::Kind::absent;
        if (p_ < end_ && *p_ == 0xEF) {
            // A 0xEF byte that does not start a whole byte-order mark cannot begin a JSON value,
            // so the text is refused at once; the fields are already absent.
            if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return JsonScan::invalid;
            p_ += 3;
        }
        if (!value()) return fail();
        skip_space();
        // A 0x00 byte ends the text as in the library's reader, so what follows it is ignored; any
        // other byte after the value is an error.
        if (p_ < end_ && *p_ != 0) return fail();
        // Depth is judged only after the text proved valid, so a malformed deep text counts as
        // invalid, not too_deep.
        if (too_deep_) return clear(JsonScan::too_deep);
        return top_object_ ? JsonScan::object : JsonScan::not_object;
    }

private:
    JsonScan fail() { return clear(JsonScan::invalid); }
    JsonScan clear(JsonScan result) {
        for (JsonField& f : fields_) f.kind = JsonField::Kind::absent;
        return result;
    }

    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // The field that the value about to be read fills, if any.
    JsonField* slot() const { return stack_.size() == 1 ? wanted_ : nullptr; }

    // A container that is the value of a wanted field marks that field other before the level is
    // pushed, while slot() still sees the top level.
    bool open(char kind) {
        if (JsonField* f = slot()) f->kind = JsonField::Kind::other;
        stack_.push_back(kind);
        // Scanning goes on past the limit so the rest of the text is still checked; only the final
        // result changes.
        if (stack_.size() > json_max_depth) too_deep_ = true;
        if (stack_.size() == 1 && kind == '{') top_object_ = true;
        ++p_;
        return true;
    }

    // One value and, for arrays and objects, everything inside, without recursion.
    bool value() {
        while (true) {
            skip_space();
            if (p_ >= end_) return false;
            const Byte ch = *p_;
            if (ch == '{' || ch == '[') {
                open(static_cast<char>(ch));
                skip_space();
                // An empty container closes at once and goes on to the after-value loop like any
                // scalar.
                if (p_ < end_ && *p_ == (ch == '{' ? '}' : ']')) {
                    ++p_;
                    stack_.pop_back();
                } else if (ch == '{') {
                    // A non-empty object needs its first key here; for an array the outer loop
                    // simply reads the first element.
                    if (!key()) return false;
                    continue;
                } else {
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // After a value: close what ends here, then go on with the next member or element.
            while (true) {
                if (stack_.empty()) return true;
                skip_space();
                if (p_ >= end_) return false;
                const bool object = stack_.back() == '{';
                // A comma means another member or element, so control goes back to the outer loop
                // to read it; a closing bracket pops its level, and the inner loop may close the
                // next one too.
                if (*p_ == ',') {
                    ++p_;
                    if (object && !key()) return false;
                    break;
                }
                if (*p_ != (object ? '}' : ']')) return false;
                ++p_;
                stack_.pop_back();
            }
        }
    }

    // `"name":` inside an object; at the top level the name chooses the field its value fills.
    bool key() {
        skip_space();
        if (p_ >= end_ || *p_ != '"') return false;
        // Only top-level names are copied out; nested keys are checked but not kept.
        const bool top = stack_.size() == 1;
        if (!string(top ? &key_ : nullptr)) return false;
        if (top) {
            wanted_ = nullptr;
            // When the list repeats a name, the last matching field is the one filled; a name not
            // listed leaves wanted_ null, so its value fills nothing.
            for (size_t i = 0; i < fields_.size(); ++i)
                if (names_[i] == key_) wanted_ = &fields_[i];
        }
        skip_space();
        if (p_ >= end_ || *p_ != ':') return false;
        ++p_;
        return true;
    }

    bool scalar() {
        JsonField* f = slot();
        const Byte ch = *p_;
        if (ch == '"') {
            if (!string(f ? &f->text : nullptr)) return false;
            if (f) f->kind = JsonField::Kind::text;
            return true;
        }
        if (ch == '-' || (ch >= '0' && ch <= '9')) return number(f);
        // The word is matched without looking at the byte after it; text such as truex fails
        // afterwards, since x is neither a separator nor a closing bracket.
        for (std::string_view word : {"true", "false", "null"}) {
            if (static_cast<size_t>(end_ - p_) >= word.size() &&
                std::string_view(reinterpret_cast<const char*>(p_), word.size()) == word) {
                p_ += word.size();
                if (f) f->kind = JsonField::Kind::other;
                return true;
            }
        }
        return false;
    }

    static bool digit(Byte ch) { return ch >= '0' && ch <= '9'; }

    bool digits() {
        if (p_ >= end_ || !digit(*p_)) return false;
        while (p_ < end_ && digit(*p_)) ++p_;
        return true;
    }

    bool number(JsonField* f) {
        const Byte* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        // A leading 0 takes no further digits, so in 01 the 1 is left over and the caller rejects
        // it.
        if (p_ < end_ && *p_ == '0') ++p_;
        else if (!digits()) return false;
        bool integer = true;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (!digits()) return false;
            integer = false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
            integer = false;
        }
        const char* first = reinterpret_cast<const char*>(start);
        const char* last = reinterpret_cast<const char*>(p_);
        if (integer) {
            if (negative) {
                int64_t v = 0;
                if (std::from_chars(first, last, v).ec == std::errc()) {
                    if (f) {
                        // A negative integer counts as whole only when it is -0; -5 parses as -5
                        // and is marked other.
                        f->kind = v >= 0 ? JsonField::Kind::whole : JsonField::Kind::other;
                        f->whole = 0;
                    }
                    return true;
                }
            } else {
                uint64_t v = 0;
                // from_chars fails on a value out of range, so 18446744073709551616 falls through
                // to the double check below.
                if (std::from_chars(first, last, v).ec == std::errc()) {
                    if (f) {
                        f->kind = JsonField::Kind::whole;
                        f->whole = v;
                    }
                    return true;
                }
            }
        }
        // A float, or an integer too large for 64 bits: the reader makes a double of it and
        // refuses one that does not fit.
        number_text_.assign(first, last);
        // strtod gives infinity for a value too large for a double, such as 1e400, and such text
        // is refused.
        if (!std::isfinite(std::strtod(number_text_.c_str(), nullptr))) return false;
        if (f) f->kind = JsonField::Kind::other;
        return true;
    }

    static int hex(Byte ch) {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u"; -1 when they are not.
    long hex4() {
        if (end_ - p_ < 4) return -1;
        long v = 0;
        for (int i = 0; i < 4; ++i) {
            int d = hex(p_[i]);
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        p_ += 4;
        return v;
    }

    // Length of the UTF-8 sequence at p_ (a lead byte of 0x80 or more), 0 when it is not valid.
    size_t utf8_length() const {
        const size_t left = static_cast<size_t>(end_ - p_);
        const Byte b = *p_;
        // cont tests byte i as a continuation byte: 0x80 to 0xBF unless narrower bounds are given
        // for the second byte.
        auto cont = [&](size_t i, Byte lo = 0x80, Byte hi = 0xBF) { return i < left && p_[i] >= lo && p_[i] <= hi; };
        if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
        // The narrow second-byte ranges refuse overlong forms (after E0 and F0), UTF-16 surrogates
        // (after ED) and code points past U+10FFFF (after F4); C0, C1 and F5 to FF are never lead
        // bytes.
        if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
        if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
        if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
        if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
        if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
        if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
        return 0;
    }

    // A string at p_ (its opening quote); its unescaped text goes to `out` when given.
    bool string(std::string* out) {
        if (out) out->clear();
        ++p_;
        while (true) {
            const Byte* run = p_;
            while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
            if (out && p_ > run) out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
            if (p_ >= end_) return false;
            const Byte ch = *p_;
            if (ch == '"') {
                ++p_;
                return true;
            }
            // A raw byte below 0x20 may not stand inside a string; it has to be escaped.
            if (ch < 0x20) return false;
            if (ch >= 0x80) {
                const size_t n = utf8_length();
                if (n == 0) return false;
                if (out) out->append(reinterpret_cast<const char*>(p_), n);
                p_ += n;
                continue;
            }
            // An escape.
            if (++p_ >= end_) return false;
            const Byte e = *p_++;
            char plain = 0;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    long cp = hex4();
                    if (cp < 0) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        long low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    if (out) append_utf8(*out, static_cast<char32_t>(cp));
                    continue;
                }
                default: return false;
            }
            if (out) out->push_back(plain);
        }
    }

    const Byte* p_;
    const Byte* end_;
    std::span<const std::string_view> names_;
    std::span<JsonField> fields_;
    std::string stack_;  // '{' or '[' per open level; short texts need no allocation
    std::string key_;
    std::string number_text_;
    // The field that the current top-level member's value fills; null when its name was not asked
    // for.
    JsonField* wanted_ = nullptr;
    bool top_object_ = false;
    // Set at the first level past json_max_depth and read only after the whole text has been
    // checked.
    bool too_deep_ = false;
};

}  // namespace

JsonScan scan_json_fields(std::string_view text, std::span<const std::string_view> names, std::span<JsonField> fields) {
    // Only the common length is used; fields past it are neither reset nor filled.
    const size_t n = std::min(names.size(), fields.size());
    return Scanner(text, names.first(n), fields.first(n)).run();
}

}  // namespace qvn
