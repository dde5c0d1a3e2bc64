#pragma once
// One HTTP(S) download with a byte cap and a time limit, and the SHA-256 of a file. The body is
// cut off at the cap (more is "The download has the wrong size."), the attempt ends after the time
// limit however slowly the bytes still come, and redirects may only lead to https.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qvn {

inline constexpr std::string_view wrong_size_text = "The download has the wrong size.";

// Writes the body to `part` (created 0600, replaced when present).
Status fetch_to_file(const std::string& url, const std::filesystem::path& part, uint64_t cap,
                     std::chrono::seconds time_limit);

// The body in memory, at most `cap` bytes.
Result<std::string> fetch_text(const std::string& url, uint64_t cap, std::chrono::seconds time_limit);

// 64 lowercase hexadecimal digits.
Result<std::string> file_sha256(const std::filesystem::path& path);

}  // namespace qvn
