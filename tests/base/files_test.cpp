/*
 * Tests the base file helpers, each case in a new mkdtemp folder. write_file_atomically writes a
 * ".part" file next to the target and renames it over the target. The cases check modes under any
 * umask, a leftover part file or link, a failure at each step, a file size limit set in a forked
 * child, and four writers racing one reader. The same fixture also covers the read helpers' error
 * reports, read_text_file's JSON rules, private temp folders, and file_size_or_zero.
 */
#include "base/files.hpp"
#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvn {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the random suffix into this array, which is why it is a local char buffer
        // and not a literal.
        char tmpl[] = "/tmp/qvn-files-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void put(const fs::path& p, std::string_view bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    std::string get(const fs::path& p) {
        auto r = read_file_bytes(p);
        // An error is folded into "<...>" text, so a failed read shows its message in the
        // comparison instead of needing a separate check.
        return r ? *r : "<" + r.error() + ">";
    }
    mode_t mode_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        // 07777 keeps the setuid, setgid and sticky bits too, so a stray special bit also fails
        // the mode check.
        return st.st_mode & 07777;
    }
    fs::path dir;
};

// ".part" is added to the whole name, extension included, rather than replacing the extension.
TEST_F(FilesTest, PartPathAppendsToWholeName) {
    EXPECT_EQ(part_path("/d/settings.json"), fs::path("/d/settings.json.part"));
    EXPECT_EQ(part_path("/d/key.bin"), fs::path("/d/key.bin.part"));
    EXPECT_EQ(part_path("a/000003.m4s"), fs::path("a/000003.m4s.part"));
}

TEST_F(FilesTest, WriteReplacesTargetAndLeavesNoPart) {
    fs::path target = dir / "settings.json";
    put(target, "old");
    ASSERT_TRUE(write_file_atomically(target, "{\"a\":1}"));
    EXPECT_EQ(get(target), "{\"a\":1}");
    EXPECT_FALSE(fs::exists(part_path(target)));
    ASSERT_TRUE(write_file_atomically(target, ""));
    EXPECT_EQ(get(target), "");
}

TEST_F(FilesTest, ModeIsExactWhateverTheUmaskOrALeftoverPart) {
    fs::path key = dir / "key.bin";
    put(part_path(key), "leftover");
    ::chmod(part_path(key).c_str(), 0666);
    // With a umask of 077 and a leftover part file at 0666, the key must still come out 0600. The
    // plain file must come out 0644 even though the umask would remove its group and other bits,
    // so the mode is set explicitly rather than taken from the umask.
    mode_t old_mask = ::umask(077);
    ASSERT_TRUE(write_file_atomically(key, "secret", 0600));
    ASSERT_TRUE(write_file_atomically(dir / "plain.json", "{}"));
    ::umask(old_mask);
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(mode_of(dir / "plain.json"), 0644u);
}

TEST_F(FilesTest, LeftoverPartLinkIsNotFollowed) {
    fs::path outside = dir / "outside.txt";
    put(outside, "keep");
    ::chmod(outside.c_str(), 0640);
    fs::path target = dir / "rooms.json";
    // A link left at the part path must be replaced, not written through: the file it points to
    // keeps both its content and its mode.
    fs::create_symlink(outside, part_path(target));
    ASSERT_TRUE(write_file_atomically(target, "[]"));
    EXPECT_EQ(get(target), "[]");
    EXPECT_EQ(get(outside), "keep");
    EXPECT_EQ(mode_of(outside), 0640u);
}

TEST_F(FilesTest, FailedStepsKeepTheOldTargetAndRemoveThePart) {
    // Rename fails: the target is a folder that is not empty.
    fs::path folder_target = dir / "busy";
    fs::create_directories(folder_target / "inside");
    // Renaming a file over a folder that is not empty fails; the folder must survive and the part
    // file must be removed.
    auto r = write_file_atomically(folder_target, "x");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
    EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
    EXPECT_FALSE(fs::exists(part_path(folder_target)));

    // Create fails: the folder is missing.
    EXPECT_FALSE(write_file_atomically(dir / "missing" / "a.json", "x"));
    // A failed create does not make the missing parent folder.
    EXPECT_FALSE(fs::exists(dir / "missing"));

    // A part that cannot be replaced (a folder of that name): the target stays as it was.
    fs::path target = dir / "resume.json";
    put(target, "old");
    // A folder that is not empty, sitting at the part path, cannot be replaced, so the write fails
    // before the target is touched.
    fs::create_directories(part_path(target) / "x");
    EXPECT_FALSE(write_file_atomically(target, "new"));
    EXPECT_EQ(get(target), "old");
}

TEST_F(FilesTest, FailedWriteKeepsOldContent) {
    // The write step fails (file size limit) in a child, so the limit binds nobody else.
    fs::path target = dir / "settings.json";
    put(target, "old content");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, SIGXFSZ is ignored, so writing past the 1024-byte limit fails with an error
    // instead of killing the process. The exit status tells the parent whether the error mentions
    // "File too large", and _exit skips the test framework's cleanup in the child.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto r = write_file_atomically(target, std::string(65536, 'n'));
        ::_exit(!r && r.error().find("File too large") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(get(target), "old content");
    // The parent sees the target unchanged and no part file left behind.
    EXPECT_FALSE(fs::exists(part_path(target)));
}

TEST_F(FilesTest, ConcurrentWritersNeverShowAMix) {
    fs::path target = dir / "rooms.json";
    constexpr size_t size = 64 * 1024;
    ASSERT_TRUE(write_file_atomically(target, std::string(size, 'a')));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // The reader counts any read that fails, is short, or mixes letters. A failed write also
    // counts toward torn, so the single zero check covers both.
    std::thread reader([&] {
        while (!done) {
            auto bytes = read_file_bytes(target);
            if (!bytes || bytes->size() != size || bytes->find_first_not_of((*bytes)[0]) != std::string::npos) {
                ++torn;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (!write_file_atomically(target, std::string(size, static_cast<char>('b' + t)))) ++torn;
            }
        });
    }
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    std::string last = get(target);
    ASSERT_EQ(last.size(), size);
    // The last write may come from any of the four writers, so only its letter range, 'b' to 'e',
    // is checked.
    EXPECT_NE(std::string("bcde").find(last[0]), std::string::npos);
}

TEST_F(FilesTest, ReadTextFileCases) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* expected;  // JSON text, or "null"
    };
    // Any text that is not exactly one valid document reads as null. Leading byte-order marks are
    // skipped, two of them here, but a mark after white space is not.
    const Case cases[] = {
        {"two byte-order marks then an object", "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},
        {"white space around", " \n[1,2]\n ", "[1,2]"},
        {"empty file", "", "null"},
        {"only a byte-order mark", "\xEF\xBB\xBF", "null"},
        {"text after the document", "{} {}", "null"},
        {"not UTF-8 inside a string", "{\"a\":\"\xFF\"}", "null"},
        {"not UTF-8 after the document", "{}\xFF", "null"},
        {"a mark after white space is not skipped", " \xEF\xBB\xBF{}", "null"},
        {"a bare number", "42", "42"},
    };
    for (const auto& c : cases) {
        fs::path p = dir / "case.json";
        put(p, c.bytes);
        EXPECT_EQ(to_json_text(read_text_file(p)), c.expected) << c.what;
    }
    EXPECT_TRUE(read_text_file(dir / "missing.json").is_null());
    // A missing file and a folder both read as null rather than failing.
    EXPECT_TRUE(read_text_file(dir).is_null());
}

TEST_F(FilesTest, ReadsTellNotFoundApart) {
    auto missing = read_file_if_exists(dir / "none");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    // read_file_if_exists separates "not found", which is a success with no value, from any other
    // error, such as a folder.
    EXPECT_FALSE(read_file_if_exists(dir));  // a folder is an error, not "not found"
    auto bytes = read_file_bytes(dir / "none");
    ASSERT_FALSE(bytes);
    EXPECT_NE(bytes.error().find("(os error 2)"), std::string::npos) << bytes.error();
    // An embedded NUL byte must come back intact, so the read does not stop at the first zero
    // byte.
    put(dir / "f", std::string("a\0b", 3));
    EXPECT_EQ(get(dir / "f"), std::string("a\0b", 3));
}

TEST_F(FilesTest, PrivateTempFoldersAreNewAndClosedToOthers) {
    const char* old_tmpdir = std::getenv("TMPDIR");
    const std::optional<std::string> saved = old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
    ::setenv("TMPDIR", dir.c_str(), 1);
    // A umask of 0 means the 0700 checked below can only come from the helper setting the mode
    // itself.
    const mode_t old_umask = ::umask(0);
    // A folder that someone made under the old predictable name is never taken over.
    fs::create_directory(dir / "work-planted");
    auto a = make_private_temp_folder("work-");
    auto b = make_private_temp_folder("work-");
    ::setenv("TMPDIR", (dir / "missing").c_str(), 1);
    auto none = make_private_temp_folder("work-");
    ::umask(old_umask);
    // TMPDIR and the umask are restored before any assertion, so a failed ASSERT cannot leave the
    // process changed for later tests.
    if (saved) ::setenv("TMPDIR", saved->c_str(), 1); else ::unsetenv("TMPDIR");

    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_NE(*a, *b);
    for (const fs::path& made : {*a, *b}) {
        EXPECT_EQ(made.parent_path(), dir);
        EXPECT_TRUE(made.filename().string().starts_with("work-")) << made;
        EXPECT_NE(made.filename(), "work-planted");
        EXPECT_TRUE(fs::is_directory(made));
        EXPECT_EQ(mode_of(made), 0700u) << made;
    }
    // With TMPDIR set to a folder that does not exist, the helper fails instead of making the
    // folder.
    EXPECT_FALSE(none);
}

TEST_F(FilesTest, FileSizeOrZero) {
    put(dir / "five", "12345");
    fs::create_symlink(dir / "five", dir / "link");
    EXPECT_EQ(file_size_or_zero(dir / "five"), 5u);
    // The size follows a link to its target, and a missing path gives 0 rather than an error.
    EXPECT_EQ(file_size_or_zero(dir / "link"), 5u);
    EXPECT_EQ(file_size_or_zero(dir / "missing"), 0u);
}

}  // namespace
}  // namespace qvn
