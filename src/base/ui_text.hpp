#pragma once
// The texts of the native shell in both languages. Every text outside the pages (menus, boxes,
// dialogs, desktop notices) is written in English and passed through `tr` with the UI language
// just before it is shown; placeholders such as "{name}" are filled after the translation.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qvn {

inline constexpr std::string_view product_name = "Qo Mirrowen";

// (English, Japanese) pairs, byte for byte as shown. No English text occurs twice.
extern const std::array<std::pair<std::string_view, std::string_view>, 50> ui_texts;

// The Japanese text of `english` when `language` is exactly "ja" and the table holds it; the
// English text itself otherwise. Compares bytes: no trimming, case folding or normalisation.
std::string_view tr(std::string_view language, std::string_view english);

// The product name in that language ("Qo Mirrowen" / "Qoミロウェン").
std::string product_name_text(std::string_view language);

// A clock text of whole seconds: "m:ss" below an hour, "h:mm:ss" from an hour on; negative
// counts as 0.
std::string seconds_text(int64_t seconds);

}  // namespace qvn
