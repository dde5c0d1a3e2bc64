/*
 * Tests the text cleaning helpers. clean_line and filter_text drop hidden characters, turn line
 * ends and tabs into spaces, cap a run of accents such as U+0301 at three, and cut to a limit
 * counted in characters. The file also covers the hidden-character and white-space tests, lossy
 * UTF-8 decoding, cutting by character count, short ids, and hex encoding of 32-byte keys.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace qvn {
namespace {

// Returns s repeated n times; an n of zero or below gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string acute = "\u0301";  // combining acute accent
const std::string zwsp = "\u200B";

struct LineCase {
    const char* what;
    std::string input;
    size_t n;
    std::string expected;
};

TEST(CleanLine, Cases) {
    const std::string ja24 = repeat("日", 24);
    // The cases fix the order of steps. CR and LF each become a space, hidden characters are
    // dropped, and a dropped character ends an accent run: e, two accents, a zero width space and
    // two more accents keeps all four. Trimming also runs after the cut, so "  a   b" cut at 3
    // gives "a".
    const LineCase cases[] = {
        {"CR LF become two spaces", "a\r\nb", 24, "a  b"},
        {"tab becomes a space", "a\tb", 24, "a b"},
        {"spaces and zero width space trimmed", "  Name" + zwsp + "  ", 24, "Name"},
        {"zero width joiner stays", "a\u200Db", 24, "a\u200Db"},
        {"zero width non-joiner stays", "a\u200Cb", 24, "a\u200Cb"},
        {"six accents keep three", "e" + repeat(acute, 6), 24, "e" + repeat(acute, 3)},
        {"dropped hidden char ends the run", "e" + repeat(acute, 2) + zwsp + repeat(acute, 2), 24,
         "e" + repeat(acute, 4)},
        {"marks of other blocks are ordinary", "e" + repeat("\u0483", 6), 24, "e" + repeat("\u0483", 6)},
        {"form feed and vertical tab dropped", "a\fb\vc", 24, "abc"},
        {"cut never leaves a trailing space", "abc def", 4, "abc"},
        {"n 0", "abc", 0, ""},
        {"only hidden characters", zwsp + "\u00AD\u2066\uFEFF\x01", 24, ""},
        {"limit counts characters", ja24, 24, ja24},
        {"over the limit cut by characters", ja24 + "本", 24, ja24},
        {"unicode white space trimmed", "\u3000\u00A0x\u2028\u0085", 24, "x"},
        {"inner unicode space kept", "a\u3000b", 24, "a\u3000b"},
        {"byte-order marks dropped", "\uFEFF\uFEFFab\uFEFF", 24, "ab"},
        {"bidi controls dropped", "\u202Eevil\u202C", 24, "evil"},
        {"C1 control dropped", "a\u0085b", 24, "ab"},
        {"bad UTF-8 reads as U+FFFD", "a\xFF", 24, "a\uFFFD"},
        {"white space exposed by the cut is trimmed", "  a   b", 3, "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_line(c.input, c.n), c.expected) << c.what;
}

TEST(FilterText, Cases) {
    // Unlike clean_line, filter_text drops CR, turns each LF into its own space, and counts its
    // limit over kept characters only. That is why "two\n\nthree" keeps two spaces, and why tabs
    // at both ends are trimmed away.
    const LineCase cases[] = {
        {"CR dropped, LF a space", "a\r\nb", SIZE_MAX, "a b"},
        {"tab a space", "\ta\tb\t", SIZE_MAX, "a b"},
        {"limit counts kept characters only", "a" + zwsp + "bcd", 2, "ab"},
        {"hidden characters dropped", "x\u200Ey\x7F", SIZE_MAX, "xy"},
        {"accent run limited", "o" + repeat(acute, 5), SIZE_MAX, "o" + repeat(acute, 3)},
        {"lines joined with single spaces", "one\ntwo\n\nthree", SIZE_MAX, "one two  three"},
        {"n 0", "abc", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(filter_text(c.input, c.n), c.expected) << c.what;
}

TEST(CharFilter, AllowLetsChosenHiddenCharactersThrough) {
    // The predicate lets through the hidden characters it accepts. A default CharFilter keeps only
    // what is not hidden, so it drops LF and keeps 'x'.
    CharFilter filter{[](char32_t c) { return c == U'\n'; }};
    EXPECT_TRUE(filter.keep(U'\n'));
    EXPECT_FALSE(filter.keep(U'\r'));
    CharFilter none;
    EXPECT_FALSE(none.keep(U'\n'));
    EXPECT_TRUE(none.keep(U'x'));
}

TEST(HiddenChars, TableBoundaries) {
    // Each pair holds a code point and whether is_hidden_char must report it. The points sit on
    // both sides of range edges.
    const std::pair<char32_t, bool> cases[] = {
        {0x00, true},    {0x1F, true},    {0x20, false},   {0x7E, false},   {0x7F, true},    {0x9F, true},
        {0xA0, false},   {0xAD, true},    {0x61C, true},   {0x115F, true},  {0x1160, true},  {0x1161, false},
        {0x200A, false}, {0x200B, true},  {0x200C, false}, {0x200D, false}, {0x200E, true},  {0x200F, true},
        {0x2029, false}, {0x202A, true},  {0x202E, true},  {0x202F, false}, {0x2060, true},  {0x2065, false},
        {0x2066, true},  {0x2069, true},  {0x206A, false}, {0x3164, true},  {0xFEFF, true},  {0xFFA0, true},
        {0xFFFD, false},
    };
    for (auto [c, hidden] : cases) EXPECT_EQ(is_hidden_char(c), hidden) << std::hex << static_cast<uint32_t>(c);
}

TEST(WhiteSpace, TrimsOnlyUnicodeWhiteSpace) {
    for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                       0x202F, 0x205F, 0x3000}) {
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
    }
    // Zero width space and the byte-order mark are not white space.
    for (char32_t c : {0x200B, 0xFEFF, 0x180E, 0x1F}) EXPECT_FALSE(is_white_space(c));
    // Trimming removes an em space at the start and a tab and line feed at the end, but keeps the
    // inner space.
    EXPECT_EQ(trim_white_space("\u2003 a b\t\n"), "a b");
    EXPECT_EQ(trim_white_space(" \u3000 "), "");
}

TEST(Utf8, LossyDecodeReplacesEachBadSequence) {
    // Each bad sequence becomes U+FFFD. A cut sequence gives one replacement for its whole prefix,
    // while an overlong form, a surrogate, or a value above U+10FFFF gives one per byte, as the
    // expected counts show.
    const std::pair<std::string, std::string> cases[] = {
        {"plain é 日 😀", "plain é 日 😀"},
        {"\xFF", "\uFFFD"},
        {"a\xE2\x82", "a\uFFFD"},                          // cut three-byte sequence: one U+FFFD
        {"\xE2\x82z", "\uFFFDz"},                          // the next character survives
        {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\x80", "\uFFFD"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(lossy_utf8(in), out) << in;
        EXPECT_TRUE(is_valid_utf8(lossy_utf8(in)));
        // Input is valid exactly when lossy decoding leaves it unchanged.
        EXPECT_EQ(is_valid_utf8(in), in == out);
    }
    EXPECT_TRUE(is_valid_utf8("\uFFFD"));
}

TEST(TakeChars, CountsCharactersNotBytes) {
    // take_chars counts code points, so three CJK characters of three bytes each give nine bytes.
    // Asking for more than there are returns the whole string.
    EXPECT_EQ(take_chars("日本語テキスト", 3), "日本語");
    EXPECT_EQ(take_chars("ab", 5), "ab");
    EXPECT_EQ(take_chars("ab", 0), "");
    EXPECT_EQ(take_chars("e\u0301x", 1), "e");  // a combining mark is a character of its own
    EXPECT_EQ(char_count("日本"), 2u);
}

TEST(ShortId, FirstTenCharactersOfEitherForm) {
    // The key bytes run 0xA0, 0xA1, and so on, so their first five give the ten hex characters
    // "a0a1a2a3a4". short_id gives the same from the raw key or from its hex text.
    std::array<uint8_t, 32> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(short_id(key), "a0a1a2a3a4");
    EXPECT_EQ(short_id(node_key_hex(key)), "a0a1a2a3a4");
    EXPECT_EQ(short_id("あいうえおかきくけこさ"), "あいうえおかきくけこ");  // never half a character
    EXPECT_EQ(short_id("short"), "short");
}

TEST(Hex, RoundTripAndStrictDecode) {
    std::array<uint8_t, 32> key{};
    key[0] = 0xFF;
    key[31] = 0x01;
    std::string text = node_key_hex(key);
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.substr(0, 2), "ff");
    EXPECT_EQ(node_key_from_hex(text), key);
    EXPECT_EQ(hex_decode("00ff10"), std::string("\x00\xff\x10", 3));
    EXPECT_EQ(hex_encode(std::string_view("\x00\xab", 2)), "00ab");
    // hex_decode rejects odd length, upper case, non-hex digits and a leading space.
    // node_key_from_hex also rejects upper case and any length other than 64 characters.
    for (const char* bad : {"0", "FF", "0g", "zz", " 0"}) EXPECT_FALSE(hex_decode(bad)) << bad;
    std::string upper = text;
    upper[0] = 'F';
    EXPECT_FALSE(node_key_from_hex(upper));
    EXPECT_FALSE(node_key_from_hex(text.substr(2)));
    EXPECT_FALSE(node_key_from_hex(text + "00"));
}

}  // namespace
}  // namespace qvn
