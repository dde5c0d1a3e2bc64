#pragma once
// The user's known folders (XDG user dirs): the folder a desktop names for videos or documents.

#include <filesystem>
#include <optional>
#include <string_view>

namespace qvn {

// "VIDEOS" or "DOCUMENTS": the folder of user-dirs.dirs, else $HOME/Videos or $HOME/Documents;
// only a folder that exists.
std::optional<std::filesystem::path> known_user_folder(std::string_view which);

// Where exports go when no base is set: "Qo Mirrowen" in the videos folder, else in the
// documents folder.
std::optional<std::filesystem::path> default_export_base();

}  // namespace qvn
