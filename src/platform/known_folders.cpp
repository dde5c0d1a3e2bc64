/*
 * Finds a user folder from the XDG user-dirs file, falling back to a folder under the home
 * directory, and picks the default export base from it.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace qvn {

namespace fs = std::filesystem;

// The last line for XDG_<which>_DIR wins, with its quotes stripped and a leading $HOME expanded;
// only an absolute path counts. Without one, VIDEOS falls back to ~/Videos and anything else to
// ~/Documents. The result is nullopt when HOME is unset or the folder is missing.
std::optional<fs::path> known_user_folder(std::string_view which) {
    const char* home_env = std::getenv("HOME");
    if (!home_env || !*home_env) return std::nullopt;
    const fs::path home(home_env);
    const char* config_env = std::getenv("XDG_CONFIG_HOME");
    const fs::path config = config_env && *config_env ? fs::path(config_env) : home / ".config";
    std::optional<fs::path> found;
    std::ifstream dirs(config / "user-dirs.dirs");
    const std::string key = "XDG_" + std::string(which) + "_DIR=";
    for (std::string line; std::getline(dirs, line);) {
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) value = home.string() + value.substr(5);
        if (!value.empty() && value.front() == '/') found = fs::path(value);
    }
    if (!found) found = home / (which == "VIDEOS" ? "Videos" : "Documents");
    std::error_code ec;
    // A desktop that names the home folder itself has no such folder.
    if (fs::is_directory(*found, ec) && fs::weakly_canonical(*found, ec) != fs::weakly_canonical(home, ec)) return found;
    return std::nullopt;
}

// Tries Videos, then Documents, and adds the app's subfolder to the first one found. The subfolder
// itself is neither checked nor created.
std::optional<fs::path> default_export_base() {
    if (auto videos = known_user_folder("VIDEOS")) return *videos / "Qo Mirrowen";
    if (auto docs = known_user_folder("DOCUMENTS")) return *docs / "Qo Mirrowen";
    return std::nullopt;
}

}  // namespace qvn
