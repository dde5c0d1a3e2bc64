// The shape of the source tree: folders are floors, and the platform seams stay where they are.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    auto bytes = read_file_bytes(path);
    return bytes ? std::move(*bytes) : std::string();
}

// The floor order is the folder list of the top CMakeLists.txt, ground first.
std::map<std::string, size_t> floors() {
    const std::string text = read_all(fs::path(QVN_SOURCE_DIR) / "CMakeLists.txt");
    std::smatch m;
    std::map<std::string, size_t> rank;
    if (!std::regex_search(text, m, std::regex(R"(set\(QVN_FOLDERS ([a-z ]+)\))"))) return rank;
    std::istringstream words(m[1].str());
    for (std::string word; words >> word;) rank.emplace(word, rank.size());
    return rank;
}

struct Include {
    fs::path file;
    std::string folder;  // the folder the file lies in
    std::string target;  // what it includes, as written
    bool own = false;    // written with quotes: one of our headers
};

std::vector<Include> includes_of_sources() {
    std::vector<Include> out;
    const std::regex any(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(QVN_SOURCE_DIR) / "src")) {
        if (!entry.is_regular_file()) continue;
        const auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".hpp") continue;
        const auto rel = fs::relative(entry.path(), fs::path(QVN_SOURCE_DIR) / "src");
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_search(line, m, any)) out.push_back({rel, rel.begin()->string(), m[2].str(), m[1] == "\""});
        }
    }
    return out;
}

TEST(Layering, NoFolderIncludesAFolderAboveIt) {
    const auto rank = floors();
    ASSERT_FALSE(rank.empty()) << "no QVN_FOLDERS list in CMakeLists.txt";
    std::vector<std::string> upward;
    for (const auto& inc : includes_of_sources()) {
        const auto slash = inc.target.find('/');
        if (!inc.own || slash == std::string::npos) continue;
        const auto from = rank.find(inc.folder), to = rank.find(inc.target.substr(0, slash));
        if (from == rank.end() || to == rank.end()) continue;
        if (to->second > from->second) upward.push_back(inc.file.string() + " -> " + inc.target);
    }
    for (const auto& folder : fs::directory_iterator(fs::path(QVN_SOURCE_DIR) / "src")) {
        EXPECT_TRUE(rank.count(folder.path().filename().string())) << folder.path().filename() << " has no floor";
    }
    EXPECT_TRUE(upward.empty()) << ::testing::PrintToString(upward);
}

TEST(Layering, SystemLibrariesStayBehindTheirSeams) {
    // Window, capture, sound and QUIC libraries are reached only through the platform and
    // endpoint layers.
    const std::regex seam(R"(^(ngtcp2|gnutls|gtk|gdk|webkit|webkit2|X11|xcb|pulse|glib|gio|libnotify|keybinder)[/.-])");
    std::vector<std::string> outside;
    for (const auto& inc : includes_of_sources()) {
        if (inc.folder == "platform" || inc.folder == "quic" || inc.folder == "shell") continue;
        if (std::regex_search(inc.target, seam)) outside.push_back(inc.file.string() + " -> " + inc.target);
    }
    EXPECT_TRUE(outside.empty()) << ::testing::PrintToString(outside);
}

}  // namespace
}  // namespace qvn
