/*
 * Tests the clock, language, JSON merge and once-per-process settings. corrected_now_us adds
 * monotonic time elapsed since the anchor set by set_clock_anchor. ui_language picks the stored
 * choice or else reads the locale variables, and merge_object copies keys only from one object
 * into another. Test mode and the data folder are fixed once per process, so those checks run in a
 * child of this binary that run_child starts with a chosen environment.
 */
#include "base/values.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <cstdlib>
#include <fstream>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fake_clocks.hpp"
#include "support/helper_child.hpp"

extern char** environ;

namespace qvn {
namespace {

namespace fs = std::filesystem;

// Set and restore environment variables around a test.
class EnvGuard {
public:
    // Only the first value seen for a name is saved, so setting a name twice still restores what
    // it held before the guard. A null value unsets the variable.
    void set(const char* name, const char* value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name, value, 1); else ::unsetenv(name);
    }
    // Puts back each saved name, unsetting any that did not exist before.
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
        }
    }

private:
    // An empty optional records that the variable was unset.
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Values, CorrectedNowRunsOnTheMonotonicClockFromItsAnchor) {
    test::FakeClocks clocks;
    // Clears any anchor left by an earlier test, so the wall clock is read directly.
    clear_clock_anchor();
    const int64_t wall = test::FakeClocks::wall_us.load();
    EXPECT_EQ(unix_now_us(), wall);
    EXPECT_EQ(corrected_now_us(), wall);  // nothing measured: the wall clock itself
    EXPECT_EQ(clock_offset_us(), 0);

    // An anchor 250 ms ahead of the wall clock makes corrected time run 250 ms ahead, with an
    // offset of 250000 microseconds.
    set_clock_anchor(wall + 250'000, mono_now());
    EXPECT_EQ(corrected_now_us(), wall + 250'000);
    EXPECT_EQ(clock_offset_us(), 250'000);

    // Setting the PC's clock moves nothing; only the monotonic clock does.
    for (int64_t step : {-3'600'000'000LL, 86'400'000'000LL, 1LL}) {
        // Moving the fake wall clock by step changes only the offset, by minus step. For example,
        // one hour back gives an offset of 250000 + 3600000000.
        test::FakeClocks::wall_us = wall + step;
        EXPECT_EQ(corrected_now_us(), wall + 250'000) << step;
        EXPECT_EQ(clock_offset_us(), 250'000 - step) << step;
    }
    // Two seconds of monotonic time move corrected time by the same two seconds, to wall +
    // 2250000.
    test::FakeClocks::mono_us += 2'000'000;
    EXPECT_EQ(corrected_now_us(), wall + 2'250'000);

    // An anchor at the edge of the range stops there instead of wrapping.
    set_clock_anchor(std::numeric_limits<int64_t>::max(), mono_now());
    test::FakeClocks::mono_us += 1;
    // The maximum plus one microsecond would overflow, so the result stays at the maximum.
    EXPECT_EQ(corrected_now_us(), std::numeric_limits<int64_t>::max());

    clear_clock_anchor();
    EXPECT_EQ(corrected_now_us(), test::FakeClocks::wall_us.load());
}

TEST(Values, SystemClocksWithoutReaders) {
    auto wall = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    };
    // With the real clocks, corrected time is expected to be within one second of system_clock.
    EXPECT_LT(std::llabs(corrected_now_us() - wall()), 1'000'000);
    const Instant before = MonoClock::now();
    EXPECT_GE(mono_now(), before);
}

TEST(Values, UiLanguage) {
    struct Case {
        const char* stored;
        const char* language;
        const char* lc_all;
        const char* lang;
        const char* expected;
    };
    // A non-empty stored choice wins; otherwise LANGUAGE, LC_ALL and LANG are read in that order,
    // skipping empty ones. A ja_JP locale gives "ja", while de_DE, C or no variable give "en".
    // LC_MESSAGES is unset for every case.
    const Case cases[] = {
        {"en", "ja_JP", nullptr, "ja_JP.UTF-8", "en"},  // a stored choice wins
        {"ja", nullptr, nullptr, "C", "ja"},
        {"", nullptr, nullptr, "ja_JP.UTF-8", "ja"},
        {"", nullptr, nullptr, "de_DE.UTF-8", "en"},
        {"", "ja:en", nullptr, "en_US.UTF-8", "ja"},  // LANGUAGE comes first
        {"", "", "C", "ja_JP.UTF-8", "en"},            // an empty variable is skipped, LC_ALL decides
        {"", nullptr, nullptr, nullptr, "en"},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        env.set("LANGUAGE", c.language);
        env.set("LC_ALL", c.lc_all);
        env.set("LC_MESSAGES", nullptr);
        env.set("LANG", c.lang);
        EXPECT_EQ(ui_language(c.stored), c.expected) << c.stored << " " << (c.lang ? c.lang : "-");
    }
}

TEST(Values, MergeObject) {
    Json target = *parse_json(R"({"a":1,"b":2})");
    // Source keys overwrite or add to the target: "b" becomes 3, "c" is added, and "a" is kept.
    merge_object(target, *parse_json(R"({"b":3,"c":4})"));
    EXPECT_EQ(to_json_text(target), R"({"a":1,"b":3,"c":4})");
    // A source or target that is not an object leaves the target as it was.
    merge_object(target, Json(5));
    EXPECT_EQ(to_json_text(target), R"({"a":1,"b":3,"c":4})");
    Json number = 7;
    merge_object(number, *parse_json(R"({"a":1})"));
    EXPECT_EQ(number, Json(7));
}

// Test mode and the data folder are set once per process, so each case runs in a fresh process:
// this test binary again, told by QVN_VALUES_CHILD what to check.
QVN_HELPER_CHILD(values_child) {
    // Runs in a child started by run_child, which sets QVN_VALUES_CHILD to "on" or "off" and
    // QVN_VALUES_DIR to the temporary folder.
    const char* expect = std::getenv("QVN_VALUES_CHILD");
    ASSERT_NE(expect, nullptr);
    fs::path dir = std::getenv("QVN_VALUES_DIR");
    const bool on = std::string_view(expect) == "on";
    EXPECT_EQ(is_test_mode(), on);
    EXPECT_EQ(test_switch(dir, "offline"), on);  // the folder holds "offline" (a file)
    EXPECT_FALSE(test_switch(dir, "full"));
    // Changing the variable while the process runs has no effect.
    ::setenv("QVN_TEST", "1", 1);
    ::unsetenv("QVN_TEST");
    EXPECT_EQ(is_test_mode(), on);

    // The data folder starts empty and can be set once; a second set fails and leaves the first in
    // place.
    EXPECT_TRUE(data_dir().empty());
    EXPECT_TRUE(set_data_dir(dir));
    EXPECT_FALSE(set_data_dir("/elsewhere"));
    EXPECT_EQ(data_dir(), dir);
}

int run_child(const char* expect, const char* qvn_test, const fs::path& dir) {
    std::vector<std::string> env_text;
    // Copies this process's environment minus any QVN_TEST entry, so the child sees QVN_TEST only
    // when qvn_test is non-null.
    for (char** e = environ; *e; ++e) {
        if (!std::string_view(*e).starts_with("QVN_TEST=")) env_text.emplace_back(*e);
    }
    env_text.push_back(std::string("QVN_VALUES_CHILD=") + expect);
    env_text.push_back("QVN_VALUES_DIR=" + dir.string());
    env_text.push_back(std::string(testing::helper_variable) + "=values_child");
    if (qvn_test) env_text.push_back(std::string("QVN_TEST=") + qvn_test);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    // The child is this same binary, with helper_variable naming values_child and the brief flag
    // cutting its test output.
    std::string exe = fs::read_symlink("/proc/self/exe");
    std::string brief = "--gtest_brief=1";
    char* argv[] = {exe.data(), brief.data(), nullptr};
    pid_t pid;
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Returns the child's exit code, or -1 when it could not be started or did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Values, TestModeAndSwitchesInFreshProcesses) {
    char tmpl[] = "/tmp/qvn-values-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    std::ofstream(dir / "offline") << "";
    // Test mode is on when QVN_TEST is set, even to an empty string or a port number. It is off
    // when QVN_TEST is unset or not valid UTF-8.
    EXPECT_EQ(run_child("off", nullptr, dir), 0) << "QVN_TEST unset";
    EXPECT_EQ(run_child("on", "", dir), 0) << "QVN_TEST empty";
    EXPECT_EQ(run_child("on", "9222", dir), 0) << "QVN_TEST a port";
    EXPECT_EQ(run_child("off", "\xff", dir), 0) << "QVN_TEST not UTF-8";
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qvn
