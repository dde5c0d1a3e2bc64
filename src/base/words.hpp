#pragma once
// The Unicode character facts that tags and mentions go by: which characters make up a word and
// what a character is in lower case. Locale settings of the process never change them.

#include <string>
#include <string_view>

namespace qvn {

// Alphabetic, or a number of the categories Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// The full lower-case mapping of one character (U+0130 maps to two characters).
std::u32string lower_case(char32_t c);

// The text as characters (bad UTF-8 reads as U+FFFD).
std::u32string to_chars(std::string_view text);
std::string from_chars(std::u32string_view chars);

// Every character of the text mapped to lower case, as UTF-8.
std::string lower_case_text(std::string_view text);

}  // namespace qvn
