/*
 * Tests the identity key loader, the version stamp and the unclean-exit check, each case in its
 * own new temporary folder. In an empty folder the loader is expected to write a 32-byte key file
 * with mode 0600, staged through a ".part" file, and to load the same key on the next start. When
 * the key file is gone from a folder that already holds rooms.json or settings.json, it makes a
 * new key and returns a notice. When the key path holds something it cannot read, it returns a
 * different temporary key on each start and leaves that path untouched.
 */
#include "app/identity.hpp"

#include <cstring>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

struct TempDir : test::TempDir {
    TempDir() : test::TempDir("qvn-id") {}
};

// Writes in binary mode, so the bytes land exactly as given, with no newline translation.
void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Reads the whole file back as raw bytes; a path that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder with no key file and no other files counts as new, so a key is made without any notice.
TEST(IdentityKey, FreshFolderMakesAPrivateKeyWithoutNotice) {
    TempDir dir;
    auto loaded = load_identity_key(dir.path);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->notice);
    std::string bytes = read(dir.path / "key.bin");
    ASSERT_EQ(bytes.size(), 32u);
    // The file holds exactly the key's 32 seed bytes and nothing else.
    EXPECT_EQ(std::memcmp(bytes.data(), loaded->key.seed().data(), 32), 0);
    struct stat st{};
    ASSERT_EQ(::stat((dir.path / "key.bin").c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir.path / "key.bin.part"));

    auto again = load_identity_key(dir.path);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->notice);
    EXPECT_EQ(again->key.node_id(), loaded->key.node_id());
}

// Each marker alone must make the folder count as used; the key is removed only after the marker
// exists.
TEST(IdentityKey, MissingKeyInAUsedFolderSaysSo) {
    for (const char* marker : {"rooms.json", "settings.json"}) {
        TempDir dir;
        auto first = load_identity_key(dir.path);
        ASSERT_TRUE(first);
        write(dir.path / marker, "{}");
        fs::remove(dir.path / "key.bin");
        auto second = load_identity_key(dir.path);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->notice, std::string(key_missing_notice)) << marker;
        EXPECT_NE(second->key.node_id(), first->key.node_id());
        EXPECT_EQ(fs::file_size(dir.path / "key.bin"), 32u);
    }
}

TEST(IdentityKey, UnreadableKeyIsNeverReplaced) {
    // The sizes 0, 31 and 33 sit on both sides of 32, so any length other than exactly 32 bytes
    // reads as unreadable.
    for (size_t size : {0u, 31u, 33u}) {
        TempDir dir;
        std::string bytes(size, 'k');
        write(dir.path / "key.bin", bytes);
        auto a = load_identity_key(dir.path);
        auto b = load_identity_key(dir.path);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->notice, std::string(key_unreadable_notice)) << size;
        EXPECT_NE(a->key.node_id(), b->key.node_id()) << size;  // a temporary key each start
        EXPECT_EQ(read(dir.path / "key.bin"), bytes) << size;
    }
    // A folder, a link loop (metadata error other than "not found") and a dangling link: the path
    // is taken, so nothing is written over it.
    TempDir dir;
    fs::create_directory(dir.path / "key.bin");
    auto as_folder = load_identity_key(dir.path);
    ASSERT_TRUE(as_folder);
    EXPECT_EQ(as_folder->notice, std::string(key_unreadable_notice));
    EXPECT_TRUE(fs::is_directory(dir.path / "key.bin"));

    TempDir loop;
    // A link that points to its own name fails to resolve with a loop error rather than "not
    // found", so it is treated like any other unreadable path.
    fs::create_symlink("key.bin", loop.path / "key.bin");
    auto looped = load_identity_key(loop.path);
    ASSERT_TRUE(looped);
    EXPECT_EQ(looped->notice, std::string(key_unreadable_notice));
    EXPECT_TRUE(fs::is_symlink(loop.path / "key.bin"));

    TempDir dangling;
    // A dangling link: the loader must neither create the file it points to nor leave a part file
    // behind.
    fs::create_symlink(dangling.path / "nowhere", dangling.path / "key.bin");
    auto dangled = load_identity_key(dangling.path);
    ASSERT_TRUE(dangled);
    EXPECT_TRUE(fs::is_symlink(dangling.path / "key.bin"));
    EXPECT_FALSE(fs::exists(dangling.path / "nowhere"));
    EXPECT_FALSE(fs::exists(dangling.path / "key.bin.part"));
}

TEST(IdentityKey, FailedWriteFailsTheStartAndLeavesNoKeyFile) {
    TempDir dir;
    // A folder in place of the part file makes the staging write fail, so the whole load must
    // fail.
    fs::create_directory(dir.path / "key.bin.part");  // the part file cannot be made
    auto loaded = load_identity_key(dir.path);
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(fs::exists(dir.path / "key.bin"));

    // A data folder that does not exist is also a failed start, not a fresh folder.
    auto missing = load_identity_key(dir.path / "no" / "folder");
    EXPECT_FALSE(missing);
}

TEST(VersionFile, PreviousVersionIsTrimmedAndTheFileRewritten) {
    struct Case {
        std::optional<std::string> content;
        std::string previous;
    } cases[] = {{std::nullopt, ""}, {"0.64.2\n", "0.64.2"}, {"  0.65.0\t", "0.65.0"}, {"bad\xff", ""}};
    for (const auto& c : cases) {
        TempDir dir;
        if (c.content) write(dir.path / "version.txt", *c.content);
        EXPECT_EQ(stamp_version_file(dir.path), c.previous);
        EXPECT_EQ(read(dir.path / "version.txt"), "0.65.0");
    }
}

// The steps run in order on one folder: a left lock alone reports true, and no lock with no crash
// file reports false. crash.txt then reports true until crash-seen.txt exists. A left lock still
// reports true after the crash is seen.
TEST(UncleanExit, LeftLockOrUnseenCrash) {
    TempDir dir;
    EXPECT_TRUE(note_unclean_exit(true, dir.path));
    EXPECT_FALSE(note_unclean_exit(false, dir.path));
    write(dir.path / "crash.txt", "boom\n");
    EXPECT_TRUE(note_unclean_exit(false, dir.path));
    write(dir.path / "crash-seen.txt", "5");
    EXPECT_FALSE(note_unclean_exit(false, dir.path));
    EXPECT_TRUE(note_unclean_exit(true, dir.path));
}

}  // namespace
}  // namespace qvn
