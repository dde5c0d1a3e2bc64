#pragma once
// Reading the small files of the data folder: JSON files, whole files, sizes; the name of the part
// file that atomic writes (platform/fs.hpp) go through.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace qvn {

// The operating system's text for errno `err`, as "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The temporary file of an atomic write: the target with ".part" appended to the whole name.
std::filesystem::path part_path(const std::filesystem::path& target);

// The file as one JSON document, leading byte-order marks skipped. JSON null when the file is
// missing, unreadable, not UTF-8 or not exactly one JSON document.
Json read_text_file(const std::filesystem::path& path);

// The whole file. Not found is an error like any other here; see read_file_if_exists.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The whole file; nothing (no error) when it does not exist, an error for any other failure.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// True when `path` is `folder` or lies below it, compared name by name as written (nothing is
// resolved: callers that need links followed pass canonical paths).
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& folder);

// Size in bytes (links followed); 0 when it cannot be read.
uint64_t file_size_or_zero(const std::filesystem::path& path);

}  // namespace qvn
