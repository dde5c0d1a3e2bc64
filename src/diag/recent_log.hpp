#pragma once
// The recent application log as a feedback report carries it: gzip of the (already hidden) text,
// cut to whole entries when the result would pass the size limit, severe and recent entries first.

#include <cstddef>
#include <string>
#include <string_view>

namespace qvn {

inline constexpr size_t recent_log_limit = 600000;  // bytes of gzip
inline constexpr size_t recent_log_min_budget = 65536;
inline constexpr std::string_view recent_log_cut_note = "(cut to fit: older lines were left out, lower levels first)\n";

// The note line and the entries chosen within `budget` bytes, in their order in the text.
std::string cut_log(std::string_view text, size_t budget);
// gzip at level 6; empty when compression fails.
std::string gzip_text(std::string_view text);
// The whole text when its gzip fits, else the gzip of cuts with shrinking budgets.
std::string recent_log_gzip(std::string_view hidden);

}  // namespace qvn
