#include "platform/trash.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(Trash, MovesAFolderWithItsInfoAndKeepsBothOfTwoSameNames) {
    test::TempDir dir("qvn-trash");
    fs::path trash = dir.path / "share" / "Trash";
    write_file(dir.path / "a room" / "recordings" / "2026-10-19 21-30-00" / "piece", "one");
    write_file(dir.path / "b" / "recordings" / "x", "two");

    ASSERT_TRUE(move_to_trash_in(dir.path / "a room" / "recordings", trash));
    ASSERT_TRUE(move_to_trash_in(dir.path / "b" / "recordings", trash));

    EXPECT_FALSE(fs::exists(dir.path / "a room" / "recordings"));
    EXPECT_EQ(read_all(trash / "files" / "recordings" / "2026-10-19 21-30-00" / "piece"), "one");
    EXPECT_EQ(read_all(trash / "files" / "recordings.2" / "x"), "two");
    std::string info = read_all(trash / "info" / "recordings.trashinfo");
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u) << info;
    // The space of "a room" is escaped; the rest of the path stays readable.
    EXPECT_NE(info.find("/a%20room/recordings\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nDeletionDate=20"), std::string::npos) << info;
    EXPECT_TRUE(fs::exists(trash / "info" / "recordings.2.trashinfo"));
}

TEST(Trash, AFailedMoveLeavesTheItemAndNoInfo) {
    test::TempDir dir("qvn-trash");
    fs::path trash = dir.path / "Trash";
    write_file(dir.path / "keep" / "piece", "data");
    write_file(trash / "files", "not a folder");

    EXPECT_FALSE(move_to_trash_in(dir.path / "keep", trash));
    EXPECT_EQ(read_all(dir.path / "keep" / "piece"), "data");
    EXPECT_FALSE(fs::exists(trash / "info" / "keep.trashinfo"));

    EXPECT_FALSE(move_to_trash_in(dir.path / "missing", dir.path / "Trash2"));
}

TEST(Trash, HomeTrashFollowsXdgDataHome) {
    const char* old = getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", "/somewhere/data", 1);
    EXPECT_EQ(home_trash_dir(), fs::path("/somewhere/data/Trash"));
    setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
    EXPECT_EQ(home_trash_dir().filename(), "Trash");
    EXPECT_NE(home_trash_dir(), fs::path("relative/Trash"));
    if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace qvn
