#pragma once
// Small files of the data folder: atomic replacement, reading JSON files back, plain reads.
//
// All atomic writes of the process run one at a time under one write lock. A caller that holds a
// lock of its own (the settings save lock) takes it before calling, never while a write runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "app/json.hpp"
#include "app/result.hpp"

namespace qvn {

// The operating system's text for errno `err`, as "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The temporary file of an atomic write: the target with ".part" appended to the whole name.
std::filesystem::path part_path(const std::filesystem::path& target);

// Replaces `path` with `bytes` so that a reader (or a power loss) sees the old or the new content,
// never a mix: the part file is created with `mode` (secrets pass 0600), written, flushed to the
// disk and renamed over the target; then the folder is flushed so the rename lasts. On failure the
// target keeps its old content, the part file is removed and the failing step's error is returned.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// The file as one JSON document, leading byte-order marks skipped. JSON null when the file is
// missing, unreadable, not UTF-8 or not exactly one JSON document.
Json read_text_file(const std::filesystem::path& path);

// The whole file. Not found is an error like any other here; see read_file_if_exists.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The whole file; nothing (no error) when it does not exist, an error for any other failure.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// Size in bytes (links followed); 0 when it cannot be read.
uint64_t file_size_or_zero(const std::filesystem::path& path);

}  // namespace qvn
