/*
 * Tests the leftover sweep over a data folder, plus the parsing of recording piece paths. The
 * fixture builds a data folder with two known rooms. Room R gets a signed log that names sets S1
 * and S2. Room P gets an unsigned pending.bin, marked as carried over at this start. Each file's
 * modification time is set relative to one fixed cut-off. rule_of judges a single path with
 * sweep_path and returns the one rule it matched. found lists what find_leftovers reports under a
 * prefix, as paths relative to the data folder. The unsigned outcomes set in SetUp are cleared in
 * TearDown, so no later test sees P's carried-over state.
 */
#include "rooms/sweep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "roomlog/log.hpp"
#include "roomlog/signing.hpp"
#include "roomlog/unsigned.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Breaks a relative path into its components, e.g. "rooms/R/thumbs" gives {"rooms", "R",
// "thumbs"}, the form sweep_path takes alongside the full path.
std::vector<std::string> split(const std::string& rel) {
    std::vector<std::string> out;
    for (const auto& part : fs::path(rel)) out.push_back(part.string());
    return out;
}

class SweepTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = dir_.path / "data";
        fs::create_directories(data_);
        input_.data_folder = data_;
        // Only R and P are known rooms, so any other folder under rooms, such as U in the tests,
        // is outside the sweep.
        input_.known_rooms = {"R", "P"};
        // R's signed log names set S1 (with a piece 3 of member M, capture 1, track v) and, as
        // "of", set S2.
        write_log("R", {Json{{"k", "seg"}, {"set", "S1"}, {"capture", "1"}, {"series", "v"}, {"n", 3}},
                        Json{{"k", "rec"}, {"set", "S3"}, {"of", "S2"}}});
        // P still holds an unsigned log of an older version, carried over at this start.
        touch("rooms/P/pending.bin", 90000);
        keep_unsigned_outcomes({{"P", UnsignedOutcome::carried}});
    }
    void TearDown() override { keep_unsigned_outcomes({}); }

    void write_log(const std::string& room, const std::vector<Json>& records) {
        const fs::path log = data_ / "rooms" / room / "logs" / (member_ + ".log");
        fs::create_directories(log.parent_path());
        // ASSERT_TRUE in a void helper only returns from the helper, so a failed append stops the
        // remaining records without ending the test itself.
        for (const Json& r : records) ASSERT_TRUE(append_room_log_record(log, key_, room, r));
    }

    // A file written `age_s` seconds before the cut-off.
    fs::path touch(const std::string& rel, int64_t age_s, const std::string& body = "x") {
        const fs::path p = data_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << body;
        // Ages are set after the body is written, because writing would reset the modification
        // time.
        set_age(p, age_s);
        return p;
    }
    void set_age(const fs::path& p, int64_t age_s) {
        const auto t = cut_ - std::chrono::seconds(age_s);
        // The time point is split into whole seconds and a nanosecond remainder. For example,
        // 5'250'000'000 ns gives tv_sec 5 and tv_nsec 250'000'000. Access and modification times
        // are set alike.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
        times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
        // AT_SYMLINK_NOFOLLOW stamps a link itself rather than its target, which the link test
        // relies on.
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    }

    // The rule the file alone is judged by, -1 for none.
    int rule_of(const std::string& rel) {
        // A fresh context per call keeps each judgement independent.
        SweepContext context(input_, cut_);
        SweepResult r = sweep_path(context, data_ / rel, split(rel));
        // Anything other than exactly one leftover counts as no rule, so a path that splits into
        // several leftovers also yields -1.
        if (r.leftovers.size() != 1) return -1;
        return static_cast<int>(r.leftovers[0].rule);
    }

    std::vector<std::string> found(const fs::path& prefix = {}) {
        std::vector<std::string> out;
        // An empty prefix means the whole data folder. The order find_leftovers returns is kept,
        // since tests compare the lists exactly.
        for (const auto& p : find_leftovers(input_, cut_, prefix.empty() ? data_ : prefix))
            out.push_back(fs::relative(p, data_).string());
        return out;
    }

    test::TempDir dir_{"qvn-sweep"};
    fs::path data_;
    CleanupInput input_;
    SigningKey key_ = SigningKey::generate();
    std::string member_ = key_.node_id();
    // Truncating now to SweepTime's unit keeps ages computed from cut_ exact in that unit.
    SweepTime cut_ = std::chrono::time_point_cast<SweepTime::duration>(std::chrono::system_clock::now());
};

TEST_F(SweepTest, EachRuleMatchesAndItsNearMissDoesNot) {
    const std::string m = member_;
    const std::string other = std::string(64, 'a');
    // settings.json exists, so settings.json.part has a target and is rule 1, unlike
    // encoders.json.part.
    std::ofstream(data_ / "settings.json") << "{}";
    struct Case {
        std::string rel;
        int rule;
    };
    // Each rule is paired with a near miss. In R's log, piece 3 of S1/member/1/v is named. So
    // 000003.m4s is expected kept while 000004.m4s is rule 4, and v/init.mp4 is kept while
    // m/init.mp4, on a track with no logged piece, is rule 4.
    const std::vector<Case> cases = {
        {"rooms/R/thumbs/S1.tmp.jpg", 0},
        {"rooms/R/thumbs/S1.tmpjpg", -1},
        {"settings.json.part", 1},
        {"encoders.json.part", -1},  // its target is absent
        {"ffmpeg.part", 2},
        {"ffmpeg-7.1.zip.part", 2},
        {"ffmpeg-7.1.zip", -1},
        {"rooms/R/thumbs/S9.16x9.jpg", 3},
        {"rooms/R/thumbs/S1.16x9.jpg", -1},  // named by "set"
        {"rooms/R/thumbs/S2.16x9.jpg", -1},  // named by "of"
        {"rooms/P/thumbs/S9.16x9.jpg", -1},  // P has no index while pending.bin is there
        {"rooms/R/recordings/S1/" + m + "/1/v/000004.m4s", 4},
        {"rooms/R/recordings/S1/" + m + "/1/v/000012.m4s.part", 4},
        {"rooms/R/recordings/S1/" + m + "/1/v/000003.m4s", -1},
        {"rooms/R/recordings/S1/" + m + "/1/v/init.mp4", -1},
        {"rooms/R/recordings/S1/" + m + "/1/m/init.mp4", 4},
        {"rooms/R/recordings/S1/" + m + "/1/v/12.m4s", -1},
        {"rooms/R/recordings/S1/" + m + "/1/v/0000012.m4s", -1},
        {"rooms/R/recordings/S1/" + m + "/1/v/000000.m4s", -1},
        {"rooms/R/recordings/S1/NOTANODE/1/v/000009.m4s", -1},
        {"rooms/P/recordings/S9/" + m + "/1/v/000001.m4s", -1},
        {"rooms/R/standby/" + m + "/1/v/000001.m4s", 5},
        {"rooms/R/standby/" + m + "/1/x/000001.m4s", -1},
        {"peer.txt", 6},
        {"running.marker", 6},
        {"peer/anything/deep.txt", 6},
        {"plugins/a/b.js", 7},
        {"rec-12.mp4", 8},
        {"rec-.mp4", -1},
        {"rec-12a.mp4", -1},
        {"rooms/R/sets/x.json", 9},
        {"rooms/R/live/a/b", 9},
        {"rooms/R/" + other + "/x", 9},
        {"rooms/R/notes/x", -1},
        {"rooms/P/pending.bin", 10},
        {"rooms/P/logs/" + other + ".bin", 10},
        {"rooms/P/logs/.bin", -1},
        {"rooms/R/pending.bin", -1},  // R's migration did not carry it over at this start
        {"rooms/R/recordings/a/b/c/verified.json", 11},
        {"rooms/R/recordings/a/b/c/cap.json", 11},
        {"rooms/R/recordings/a/b/c/v/open.json", 11},
        {"rooms/R/recordings/a/b/c/x/open.json", -1},
        {"rooms/R/thumbs/S1.jpg", 12},
        {"rooms/R/thumbs/S.1.jpg", -1},
        {"key.bin", -1},
        {"export/peer.txt", -1},
        {"rooms/U/thumbs/S1.tmp.jpg", -1},  // a room this PC does not list
    };
    // Files from earlier cases stay in place. Each is 90000 seconds old, past the one-day limit,
    // so only the path decides.
    for (const Case& c : cases) {
        if (c.rel != "plugins") touch(c.rel, 90000);
        EXPECT_EQ(rule_of(c.rel), c.rule) << c.rel;
    }
}

TEST_F(SweepTest, OnlyFilesADayOlderThanTheCutOffAreLeftovers) {
    // 86400 seconds is a leftover and 86399 is not, so the limit is one day inclusive. A negative
    // age lies after the cut-off and never counts.
    for (auto [age, leftover] : std::vector<std::pair<int64_t, bool>>{{86400, true}, {86399, false}, {-5, false}, {400000, true}}) {
        touch("peer.txt", age);
        EXPECT_EQ(rule_of("peer.txt") == 6, leftover) << age;
    }
}

TEST_F(SweepTest, APluginsFolderCollapsesOnlyWhileEveryFileIsOld) {
    touch("plugins/a.js", 90000, "aaa");
    touch("plugins/sub/b.js", 90000, "bb");
    SweepContext context(input_, cut_);
    // Two old files of 3 and 2 bytes collapse into one leftover for the folder itself, with files
    // 2 and bytes 5.
    SweepResult all = sweep_path(context, data_ / "plugins", {"plugins"});
    ASSERT_EQ(all.leftovers.size(), 1u);
    EXPECT_EQ(all.leftovers[0].path, data_ / "plugins");
    EXPECT_EQ(all.leftovers[0].rule, 7u);
    EXPECT_EQ(all.leftovers[0].files, 2u);
    EXPECT_EQ(all.leftovers[0].bytes, 5u);

    // A file only 10 seconds old stops the folder collapsing. Its old siblings are then listed one
    // by one, and sub still collapses as a whole.
    touch("plugins/new.js", 10);
    EXPECT_EQ(found(data_ / "plugins"), (std::vector<std::string>{"plugins/a.js", "plugins/sub"}));
}

TEST_F(SweepTest, ATemporaryFileKeepsItsFolderFromCollapsing) {
    touch("rooms/R/thumbs/S1.tmp.jpg", 90000);
    touch("rooms/R/thumbs/S1.jpg", 90000);
    SweepContext context(input_, cut_);
    SweepResult r = sweep_path(context, data_ / "rooms/R/thumbs", split("rooms/R/thumbs"));
    // Both thumbnails are leftovers, yet the temporary one keeps the folder from being reported
    // whole.
    EXPECT_EQ(r.leftovers.size(), 2u);
    EXPECT_FALSE(r.whole);
}

TEST_F(SweepTest, AnOrphanedRecordingCollapsesButNotTheFoldersAboveIt) {
    const std::string set = "rooms/R/recordings/S7/" + member_ + "/1/";
    touch(set + "v/init.mp4", 90000);
    touch(set + "v/000001.m4s", 90000);
    touch(set + "m/000001.m4s", 90000);
    // S7 is not named in R's log, so its whole set folder is one leftover. P's pending.bin from
    // SetUp appears in every full listing.
    EXPECT_EQ(found(), (std::vector<std::string>{"rooms/R/recordings/S7", "rooms/P/pending.bin"}));
}

TEST_F(SweepTest, UnknownRoomsAndLinksAreNeverEntered) {
    touch("rooms/U/plugins.txt", 90000);
    touch("rooms/U/thumbs/S1.tmp.jpg", 90000);
    // A link to an old folder outside, under plugins: neither followed nor reported.
    touch("../outside/old.js", 90000);
    fs::create_directories(data_ / "plugins");
    fs::create_directory_symlink(dir_.path / "outside", data_ / "plugins/link");
    set_age(data_ / "plugins/link", 90000);
    touch("plugins/a.js", 90000);
    // The link keeps plugins from collapsing, so only a.js is listed, and nothing under room U
    // appears.
    EXPECT_EQ(found(), (std::vector<std::string>{"plugins/a.js", "rooms/P/pending.bin"}));
    EXPECT_TRUE(fs::exists(dir_.path / "outside/old.js"));
}

TEST_F(SweepTest, BinFilesComeLastAndThePrefixLimitsTheList) {
    const std::string other = std::string(64, 'b');
    touch("rooms/P/logs/" + other + ".bin", 90000);
    touch("rooms/R/thumbs/S1.jpg", 90000);
    touch("rooms/R/thumbs/S9.16x9.jpg", 90000);
    touch("peer.txt", 90000);
    // The .bin files come after every other leftover, whatever their place in the tree.
    EXPECT_EQ(found(), (std::vector<std::string>{"peer.txt", "rooms/R/thumbs/S1.jpg", "rooms/R/thumbs/S9.16x9.jpg",
                                                 "rooms/P/logs/" + other + ".bin", "rooms/P/pending.bin"}));
    EXPECT_EQ(found(data_ / "rooms/R"), (std::vector<std::string>{"rooms/R/thumbs/S1.jpg", "rooms/R/thumbs/S9.16x9.jpg"}));
}

TEST_F(SweepTest, ARoomWhoseLogCannotBeReadWholeHasNoOrphans) {
    touch("rooms/R/thumbs/S9.16x9.jpg", 90000);
    ASSERT_EQ(rule_of("rooms/R/thumbs/S9.16x9.jpg"), 3);
    // Appending raw bytes leaves a tail that is not a whole record, so R's log cannot be read
    // whole and its S9 thumbnail stops counting as an orphan.
    std::ofstream(data_ / "rooms/R/logs" / (member_ + ".log"), std::ios::app | std::ios::binary) << "torn tail";
    EXPECT_EQ(rule_of("rooms/R/thumbs/S9.16x9.jpg"), -1);
}

TEST(PiecePath, NamesAndKeys) {
    const std::string m(64, 'c');
    struct Case {
        std::string capture, track, file;
        // An engaged outer optional with an empty inner one stands for an init segment.
        std::optional<std::optional<uint32_t>> piece;  // outer empty: not a piece
    };
    // Per the cases, pieces need at least six digits and a nonzero number. Anything longer than
    // six digits must not start with a zero. Captures are at most 20 digits, and tracks are
    // lowercase.
    const std::vector<Case> cases = {
        {"1", "v", "000012.m4s", std::optional<uint32_t>(12)},
        {"1", "v", "000012.m4s.part", std::optional<uint32_t>(12)},
        {"1", "m", "1234567.m4s", std::optional<uint32_t>(1234567)},
        {"1", "v", "init.mp4", std::optional<uint32_t>()},
        {"1", "v", "init.mp4.part", std::optional<uint32_t>()},
        {"1", "v", "12.m4s", std::nullopt},
        {"1", "v", "0000012.m4s", std::nullopt},
        {"1", "v", "000000.m4s", std::nullopt},
        {"1", "v", "000012.m4s.part.part", std::nullopt},
        {"", "v", "init.mp4", std::nullopt},
        {"123456789012345678901", "v", "init.mp4", std::nullopt},
        {"1a", "v", "init.mp4", std::nullopt},
        {"1", "V", "init.mp4", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = parse_piece_path(m, c.capture, c.track, c.file);
        ASSERT_EQ(got.has_value(), c.piece.has_value()) << c.file << " " << c.capture << " " << c.track;
        if (got) EXPECT_EQ(got->number, *c.piece) << c.file;
    }
    // A member id in uppercase is rejected.
    EXPECT_FALSE(parse_piece_path(std::string(64, 'C'), "1", "v", "init.mp4"));
    EXPECT_EQ(piece_key("S", m, "1", "v", 7), "S/" + m + "/1/v/7");
    // A missing piece number is keyed as "init".
    EXPECT_EQ(piece_key("S", m, "1", "v", std::nullopt), "S/" + m + "/1/v/init");
}

}  // namespace
}  // namespace qvn
