#pragma once
// Text helpers shared by the whole program: UTF-8 decoding, the hidden-character filter, one-line
// cleaning of user text, cuts by characters (never bytes) and the short forms used in log lines.
//
// Every length here counts characters (Unicode scalar values). Inputs that are not valid UTF-8 are
// read with U+FFFD in place of each bad sequence, so every output is valid UTF-8.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qvn {

// --- UTF-8

inline constexpr char32_t replacement_char = U'\uFFFD';

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Reads one character at `pos` and moves `pos` past it. A bad sequence reads as U+FFFD and
// advances by its maximal invalid prefix (at least one byte), as the Unicode standard recommends.
char32_t next_char(std::string_view text, size_t& pos);

// Appends the UTF-8 form of `c` (a scalar value; anything else is written as U+FFFD).
void append_utf8(std::string& out, char32_t c);

// `bytes` as UTF-8 text, each invalid sequence replaced by U+FFFD (pipe output, file names).
std::string lossy_utf8(std::string_view bytes);

// Number of characters in `text` (bad sequences count as one U+FFFD each).
size_t char_count(std::string_view text);

// --- Character classes

// Unicode White_Space: U+0009..000D, 0020, 0085, 00A0, 1680, 2000..200A, 2028, 2029, 202F, 205F, 3000.
bool is_white_space(char32_t c);

// Trims Unicode White_Space at both ends (a view into `text`).
std::string_view trim_white_space(std::string_view text);

// Control characters, soft hyphen, invisible fillers, bidirectional controls, zero width space and
// the byte-order mark. Zero width joiner and non-joiner are not hidden.
bool is_hidden_char(char32_t c);

// The five combining-mark blocks whose runs the filter limits (U+0300..036F, 1AB0..1AFF,
// 1DC0..1DFF, 20D0..20FF, FE20..FE2F).
bool is_combining_mark(char32_t c);

// The character filter: fresh per text; `keep` is applied to its characters in order. Hidden
// characters stay only when `allow` says so; the fourth and later combining marks in a row go.
struct CharFilter {
    std::function<bool(char32_t)> allow;  // empty lets no hidden character through
    uint64_t marks = 0;

    bool keep(char32_t c);
};

// --- Cuts and clean lines

// The first n characters of `text` (all of it when shorter).
std::string take_chars(std::string_view text, size_t n);

// One clean line of at most n characters: tabs and line breaks become spaces, hidden characters
// and long combining runs go, white space is trimmed at both ends (also after the cut).
std::string clean_line(std::string_view text, size_t n);

// The one-line text of a note or mark: at most n filtered characters (tab and line feed pass the
// filter and then become spaces; carriage returns go), trimmed. n = SIZE_MAX means no limit.
std::string filter_text(std::string_view text, size_t n);

// User text: at most n characters, hidden characters dropped unless `allow` lets them through
// (tab and line feed for notes and board texts), the fourth and later combining marks of a run
// dropped. Dropped characters do not count. n = SIZE_MAX means no limit.
std::string clean_text(std::string_view text, size_t n, std::function<bool(char32_t)> allow = {});
// The allow rule of notes and board texts: tab and line feed.
bool note_allows(char32_t c);

// --- Short id: how log lines, diagnostic notes and the "offset" record name a member.

inline constexpr size_t kShortIdChars = 10;

// The first 10 characters of a node id's text (whole characters, whatever the text holds).
std::string short_id(std::string_view node_id);
// The first 10 hex digits of a node id.
std::string short_id(const std::array<uint8_t, 32>& node_key);

// --- Hex (node ids are 64 lowercase hex digits of 32 bytes)

std::string hex_encode(std::span<const uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Lowercase hex only, even length; nothing on any other character.
std::optional<std::string> hex_decode(std::string_view hex);

// Exactly 64 lowercase hex digits.
std::optional<std::array<uint8_t, 32>> node_key_from_hex(std::string_view hex);
std::string node_key_hex(const std::array<uint8_t, 32>& node_key);

}  // namespace qvn
