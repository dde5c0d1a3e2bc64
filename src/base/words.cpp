/*
 * Answers the questions of words.hpp one character at a time. ASCII is settled by plain
 * comparisons. Other characters go to a PCRE2 class for word characters, or to towlower under a
 * C.UTF-8 locale for lower case; both are made on first use and kept for the process.
 */
#include "base/words.hpp"

#include <locale.h>
#include <wctype.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "base/text.hpp"

namespace qvn {

namespace {

// One compiled character class, matched against a single character: PCRE2 knows the Unicode
// properties, so we keep no tables of our own.
class CharClass {
public:
    // A pattern that fails to compile leaves re_ null, and matches then answers false for every
    // character.
    explicit CharClass(std::string_view pattern) {
        int code = 0;
        PCRE2_SIZE offset = 0;
        re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                            PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED | PCRE2_MATCH_INVALID_UTF, &code, &offset,
                            nullptr);
    }
    ~CharClass() { pcre2_code_free(re_); }
    CharClass(const CharClass&) = delete;
    CharClass& operator=(const CharClass&) = delete;

    bool matches(char32_t c) const {
        if (!re_) return false;
        // One match block per thread, made on first use, so threads can test characters at once
        // without sharing it.
        thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
            pcre2_match_data_create(1, nullptr), &pcre2_match_data_free);
        if (!data) return false;
        std::string one;
        append_utf8(one, c);
        // The subject is exactly one character and the pattern is anchored, so a match means the
        // character belongs to the class.
        return pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(one.data()), one.size(), 0, 0, data.get(), nullptr) >= 0;
    }

private:
    pcre2_code* re_ = nullptr;
};

const CharClass& alphanumeric_class() {
    static const CharClass cls("[\\p{Alphabetic}\\p{Nd}\\p{Nl}\\p{No}]");
    return cls;
}

// towlower under the C.UTF-8 locale: the Unicode simple mapping, whatever locale the process runs.
locale_t utf8_locale() {
    // Made once; when the system lacks C.UTF-8 this is null and lower_case returns non-ASCII
    // characters unchanged.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alphanumeric_class().matches(c);
}

std::u32string lower_case(char32_t c) {
    if (c < 0x80) return std::u32string(1, (c >= 'A' && c <= 'Z') ? char32_t(c - 'A' + 'a') : c);
    // The one character whose full lower-case mapping is longer than one character.
    if (c == 0x130) return U"i\u0307";
    if (locale_t loc = utf8_locale()) return std::u32string(1, char32_t(towlower_l(wint_t(c), loc)));
    return std::u32string(1, c);
}

std::u32string to_chars(std::string_view text) {
    std::u32string out;
    // Each character takes at least one byte, so the byte count bounds the result.
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) out.push_back(next_char(text, pos));
    return out;
}

std::string from_chars(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) append_utf8(out, c);
    return out;
}

std::string lower_case_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        for (char32_t c : lower_case(next_char(text, pos))) append_utf8(out, c);
    }
    return out;
}

}  // namespace qvn
