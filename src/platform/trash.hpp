#pragma once
// The user's trash (the freedesktop.org trash that file managers show): files/ holds what was
// trashed, info/<name>.trashinfo where it came from and when. Recordings are never erased by the
// program; they go here, and the user empties the trash.

#include <filesystem>

#include "base/result.hpp"

namespace qvn {

// $XDG_DATA_HOME/Trash, or ~/.local/share/Trash when XDG_DATA_HOME is unset, empty or relative.
std::filesystem::path home_trash_dir();

// Moves the file or folder into the trash: the home trash when it is on the same file system,
// else the .Trash-<uid> folder at the top of the item's own file system. Nothing is copied, so
// on failure the item stays where it was and the error says why.
Status move_to_trash(const std::filesystem::path& path);

// The same with the home trash folder given (tests).
Status move_to_trash_in(const std::filesystem::path& path, const std::filesystem::path& home_trash);

}  // namespace qvn
