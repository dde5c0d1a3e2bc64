#pragma once
// The file primitives every writer of the data folder goes through: whole writes, flushes to the
// disk, the atomic replacement of a file and the exclusive lock. The system's error numbers become
// our errors here, with the system's text as detail.
//
// All atomic writes of the process run one at a time under one write lock. A caller that holds a
// lock of its own (the settings save lock) takes it before calling, never while a write runs.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include <sys/types.h>

#include "base/result.hpp"
#include "platform/fs.hpp"

namespace qvn {

// Writes every byte, continuing short writes and retrying interrupted ones. 0, or the errno of the
// failing write (EIO for a write that wrote nothing). Async-signal-safe.
int write_fully(int fd, const void* data, size_t size) noexcept;

// The same; the error names the system's reason (EPIPE when a pipe's reader has gone).
Status write_all(int fd, std::string_view bytes);
Status write_all(int fd, std::span<const uint8_t> bytes);

// Flushes the file's data and metadata to the disk: 0 or the errno. Async-signal-safe.
int sync_fd(int fd) noexcept;

// Makes a create or rename in `folder` last across a power loss. Some file systems cannot flush a
// folder; the change is in place either way, so this never fails.
void sync_folder(const std::filesystem::path& folder);

// Replaces `path` with `bytes` so that a reader (or a power loss) sees the old or the new content,
// never a mix: the part file (part_path) is created with `mode` (secrets pass 0600), written,
// flushed to the disk and renamed over the target; then the folder is flushed so the rename lasts.
// On failure the target keeps its old content, the part file is removed and the failing step's
// error is returned.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// A new folder `<prefix>XXXXXX` in the system's temporary folder, made by mkdtemp: a name no one
// else had, mode 0700, so no other user can read or plant files in it. The caller removes it.
Result<std::filesystem::path> make_private_temp_folder(std::string_view prefix);

// Takes the exclusive advisory lock of an open file without waiting: 0, EWOULDBLOCK when another
// open file holds it, or another errno.
int try_lock_exclusive(int fd) noexcept;

// Renames without ever replacing what lies at `to`: 0, or the errno (EEXIST when `to` exists,
// EXDEV across file systems).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// Creates `path` (failing when it exists) and writes the bytes: 0 or the errno. A file left half
// written is removed.
int create_new_file(const std::filesystem::path& path, std::string_view bytes) noexcept;

// Copies `from` into a new file `to` (failing when it exists): 0 or the errno; a failed copy is
// removed.
int copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

}  // namespace qvn
