/*
 * UTF-8 decoding and encoding, character-class tests, and the cleaning, cutting and hex routines
 * built on them. next_char is the single decoder, and every other routine walks text with it, so
 * bad bytes read as U+FFFD everywhere and append_utf8 writes them back as valid UTF-8. Each
 * cleaning routine feeds its characters, in text order, through a fresh CharFilter whose mark
 * counter carries state from one character to the next.
 */
#include "base/text.hpp"

namespace qvn {

namespace {

// Continuation-byte test. The narrower lo..hi range is passed only for the byte right after a lead
// byte, to refuse overlong forms, surrogates and values above U+10FFFF.
bool is_cont(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return b >= lo && b <= hi; }

}  // namespace

char32_t next_char(std::string_view text, size_t& pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t c;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        c = b0 & 0x0F;
        // E0 followed by 80..9F would encode a value below U+0800, an overlong form. E0 80 80
        // reads as U+FFFD after skipping only the E0.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        ++pos;
        return replacement_char;
    }
    size_t i = pos + 1;
    for (size_t k = 0; k < need; ++k, ++i) {
        bool ok = i < text.size() && (k == 0 ? is_cont(byte(i), lo, hi) : is_cont(byte(i)));
        if (!ok) {
            // pos lands on the byte that failed, so that byte is read again as the start of the
            // next character: E2 82 41 yields U+FFFD and then 'A'.
            pos = i;  // skip the maximal invalid prefix only
            return replacement_char;
        }
        c = (c << 6) | (byte(i) & 0x3F);
    }
    pos = i;
    return c;
}

bool is_valid_utf8(std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t start = pos;
        // A U+FFFD result means either a decoding error or the encoded character itself; its
        // length and bytes tell the two apart.
        if (next_char(bytes, pos) == replacement_char) {
            // A real U+FFFD in the text is three bytes EF BF BD.
            if (pos - start != 3 || bytes.substr(start, 3) != "\xEF\xBF\xBD") return false;
        }
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacement_char;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) append_utf8(out, next_char(bytes, pos));
    return out;
}

size_t char_count(std::string_view text) {
    size_t n = 0, pos = 0;
    while (pos < text.size()) {
        next_char(text, pos);
        ++n;
    }
    return n;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    // begin starts at the size, meaning no non-space character seen yet, and end starts at 0. An
    // empty or all-space text therefore leaves begin >= end and returns an empty view.
    size_t pos = 0, begin = text.size(), end = 0;
    while (pos < text.size()) {
        size_t start = pos;
        char32_t c = next_char(text, pos);
        if (!is_white_space(c)) {
            if (begin == text.size()) begin = start;
            end = pos;
        }
    }
    if (begin >= end) return {};
    return text.substr(begin, end - begin);
}

bool is_hidden_char(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x115F || c == 0x1160 ||
           c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x3164 || c == 0xFEFF || c == 0xFFA0;
}

bool is_combining_mark(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

bool CharFilter::keep(char32_t c) {
    // The run counter moves for every character, also one that is dropped below.
    marks = is_combining_mark(c) ? marks + 1 : 0;
    // Hidden characters are decided by allow alone, whatever the mark run. An empty std::function
    // makes this false, so no hidden character passes.
    if (is_hidden_char(c)) return allow && allow(c);
    return marks < 4;
}

std::string take_chars(std::string_view text, size_t n) {
    size_t pos = 0;
    for (size_t k = 0; k < n && pos < text.size(); ++k) next_char(text, pos);
    // Cut on a character boundary; bad bytes in the kept part become U+FFFD.
    return lossy_utf8(text.substr(0, pos));
}

std::string clean_line(std::string_view text, size_t n) {
    CharFilter filter;
    std::string kept;
    kept.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = next_char(text, pos);
        // Tabs and line breaks become spaces before the filter, so they count as ordinary
        // characters and are not dropped as hidden.
        if (c == U'\t' || c == U'\n' || c == U'\r') c = U' ';
        if (filter.keep(c)) append_utf8(kept, c);
    }
    // Trimming before the cut keeps leading spaces from using up the n characters. Trimming again
    // removes a space the cut left at the end: "ab cd" cut to 3 gives "ab ", then "ab".
    std::string cut = take_chars(trim_white_space(kept), n);
    return std::string(trim_white_space(cut));
}

std::string filter_text(std::string_view text, size_t n) {
    CharFilter filter{[](char32_t c) { return c == U'\t' || c == U'\n'; }};
    std::string kept;
    size_t count = 0, pos = 0;
    // count grows only for kept characters, so dropped ones do not use up n. The loop stops
    // reading once n characters are kept.
    while (pos < text.size() && count < n) {
        char32_t c = next_char(text, pos);
        if (!filter.keep(c)) continue;
        // The conversion comes after the filter: tab and line feed get through only because allow
        // admits them, while carriage return, which allow refuses, is dropped.
        if (c == U'\t' || c == U'\n') c = U' ';
        append_utf8(kept, c);
        ++count;
    }
    return std::string(trim_white_space(kept));
}

std::string short_id(std::string_view node_id) { return take_chars(node_id, kShortIdChars); }

std::string short_id(const std::array<uint8_t, 32>& node_key) {
    return node_key_hex(node_key).substr(0, kShortIdChars);
}

std::string hex_encode(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string hex_encode(std::string_view bytes) {
    return hex_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

// Lowercase hex pairs into `out` (hex.size() / 2 bytes); false on any other character.
bool decode_hex_into(std::string_view hex, uint8_t* out) {
    const auto value = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        return -1;
    };
    // The condition i + 1 < size stops before an unpaired last digit. Both callers check the
    // length first, so none is left over.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        int hi = value(hex[i]), lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

}  // namespace

std::optional<std::string> hex_decode(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out(hex.size() / 2, '\0');
    if (!decode_hex_into(hex, reinterpret_cast<uint8_t*>(out.data()))) return std::nullopt;
    return out;
}

std::optional<std::array<uint8_t, 32>> node_key_from_hex(std::string_view hex) {
    std::array<uint8_t, 32> key{};
    // The length check runs first, so decode_hex_into never writes past the 32 bytes of key.
    if (hex.size() != 64 || !decode_hex_into(hex, key.data())) return std::nullopt;
    return key;
}

std::string node_key_hex(const std::array<uint8_t, 32>& node_key) {
    return hex_encode(std::span<const uint8_t>(node_key.data(), node_key.size()));
}

bool note_allows(char32_t c) { return c == U'\t' || c == U'\n'; }

// Unlike filter_text, characters that allow lets through are kept as they are, not turned into
// spaces, and nothing is trimmed.
std::string clean_text(std::string_view text, size_t n, std::function<bool(char32_t)> allow) {
    CharFilter filter{std::move(allow)};
    std::string out;
    size_t count = 0, pos = 0;
    while (pos < text.size() && count < n) {
        char32_t c = next_char(text, pos);
        if (!filter.keep(c)) continue;
        append_utf8(out, c);
        ++count;
    }
    return out;
}

}  // namespace qvn
