/*
 * Checks the rules that turn ids from outside into paths under the data folder. safe_id limits
 * room and recording ids, and piece_name and piece_number convert between piece numbers and file
 * names. Each path builder, both the one that takes a data folder and the one that takes an App,
 * returns nothing as soon as any component fails its check, so no unchecked text ever becomes part
 * of a path. format_utc is checked for microsecond times with an offset in seconds.
 */
#include "rooms/paths.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
const std::string member(64, 'c');

// Accepted ids are one to forty characters long, and a hyphen or a space inside is allowed. A
// space at either end, an underscore, a dot, a slash, a tab and non-ASCII bytes are refused, and
// so is any id over forty characters, such as the 64-character one.
TEST(SafeId, Table) {
    struct Case {
        std::string id;
        bool ok;
    };
    std::vector<Case> cases = {
        {"a", true},           {std::string(40, 'x'), true}, {"-", true},         {"2026-10-19 21-30-00", true},
        {"", false},           {std::string(41, 'x'), false}, {" a", false},      {"a ", false},
        {"a_b", false},        {"a.b", false},                {"..", false},      {"a/b", false},
        {"\xc3\xa9t\xc3\xa9", false}, {std::string(64, 'a'), false}, {"a\tb", false},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_id(c.id), c.ok) << "'" << c.id << "'";
}

TEST(PieceNames, NumbersAndNames) {
    // Numbers are zero-padded to six digits, and longer numbers are written in full.
    EXPECT_EQ(piece_name(1), "000001.m4s");
    EXPECT_EQ(piece_name(42), "000042.m4s");
    EXPECT_EQ(piece_name(1234567), "1234567.m4s");
    struct Case {
        const char* name;
        std::optional<uint32_t> n;
    };
    // A name reads as digits with an optional leading plus and the ".m4s" ending, followed by at
    // most one ".part". Zero and the uint32 maximum both read. 4294967296 is one past that maximum
    // and is refused, and so are a minus sign, a bare plus, missing digits, another extension, an
    // inner space and a doubled ".part".
    std::vector<Case> cases = {
        {"000012.m4s", 12},  {"000012.m4s.part", 12}, {"+5.m4s", 5},         {"000000.m4s", 0},
        {"4294967295.m4s", 4294967295u},               {"4294967296.m4s", std::nullopt},
        {"-5.m4s", std::nullopt}, {"+.m4s", std::nullopt}, {".m4s", std::nullopt}, {"init.mp4", std::nullopt},
        {"12.mp4", std::nullopt}, {"1 2.m4s", std::nullopt}, {"12.m4s.part.part", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(piece_number(c.name), c.n) << c.name;
}

TEST(Paths, BuildersJoinCheckedIds) {
    const fs::path data = "/d";
    EXPECT_EQ(room_path(data, "0a1b2c3d"), fs::path("/d/rooms/0a1b2c3d"));
    EXPECT_EQ(recording_dir(data, "r", "2026-10-19 21-30-00"), fs::path("/d/rooms/r/recordings/2026-10-19 21-30-00"));
    // When a set name is given, the capture goes under recordings/<set>/<member>/<time>/<kind>.
    EXPECT_EQ(capture_dir(data, "r", std::string("s"), member, "1700000000000", "v"),
              fs::path("/d/rooms/r/recordings/s") / member / "1700000000000/v");
    // Without a set name, the same layout goes under "standby" and no "recordings" folder appears
    // in the path.
    auto standby = capture_dir(data, "r", std::nullopt, member, "17", "m");
    ASSERT_TRUE(standby);
    EXPECT_EQ(*standby, fs::path("/d/rooms/r/standby") / member / "17/m");
    EXPECT_EQ(standby->string().find("recordings"), std::string::npos);
    EXPECT_EQ(log_file_path("/d/rooms/r", member), fs::path("/d/rooms/r/logs") / (member + ".log"));

    // Every id from outside is checked before it becomes a path component.
    EXPECT_FALSE(room_path(data, ".."));
    EXPECT_FALSE(recording_dir(data, "r", "../x"));
    EXPECT_FALSE(capture_dir(data, "r", std::string("a/b"), member, "1", "v"));
    EXPECT_FALSE(capture_dir(data, "r", std::nullopt, "..", "1", "v"));
    // The member must be a 64-character id; 64 uppercase letters are refused.
    EXPECT_FALSE(capture_dir(data, "r", std::nullopt, std::string(64, 'A'), "1", "v"));
    // The time must be digits with no sign, 20 at most, so "-1" and 21 ones are refused. The kind
    // is checked as well: "v" and "m" pass, while "V" does not.
    EXPECT_FALSE(capture_dir(data, "r", std::nullopt, member, "-1", "v"));
    EXPECT_FALSE(capture_dir(data, "r", std::nullopt, member, std::string(21, '1'), "v"));
    EXPECT_FALSE(capture_dir(data, "r", std::nullopt, member, "1", "V"));
    EXPECT_FALSE(log_file_path("/d/rooms/r", "../../etc"));
}

TEST(Paths, AppBuildersCheckEveryIdToo) {
    App app{SigningKey::generate()};
    app.data_dir = "/d";
    // The App builders take the base folder from app.data_dir and apply the same checks as the
    // builders that take a folder.
    EXPECT_EQ(room_log_path(app, "r1", member), fs::path("/d/rooms/r1/logs") / (member + ".log"));
    EXPECT_EQ(recording_dir(app, "r1", "s"), fs::path("/d/rooms/r1/recordings/s"));
    EXPECT_EQ(room_path(app, "r1"), fs::path("/d/rooms/r1"));
    EXPECT_FALSE(room_log_path(app, "../r1", member));
    EXPECT_FALSE(room_log_path(app, "r1", "../../key"));
    EXPECT_FALSE(room_log_path(app, "r1", std::string(52, 'a')));  // the base-32 form names no file
    EXPECT_FALSE(recording_dir(app, "r1", " s"));
    // "x" is refused as a kind, just as "V" was above.
    EXPECT_FALSE(capture_dir(app, "r1", std::string("s"), member, "1", "x"));
}

TEST(FormatUtc, Table) {
    // The first argument is microseconds since the Unix epoch and the second is an offset in
    // seconds. The result shows milliseconds.
    EXPECT_EQ(format_utc(0, 0), "1970-01-01T00:00:00.000");
    // Worked number: -1 us rounds down into the previous second, giving .999, and is not cut
    // toward zero.
    EXPECT_EQ(format_utc(-1, 0), "1969-12-31T23:59:59.999");
    // An offset of 32400 s is 9 h, so the hour becomes 09.
    EXPECT_EQ(format_utc(0, 32400), "1970-01-01T09:00:00.000");
    // The last three digits, 456 us, are dropped; only the 123 ms show.
    EXPECT_EQ(format_utc(1'700'000'000'123'456, 0), "2023-11-14T22:13:20.123");
    // A leap-day moment confirms that the calendar counts February 29.
    EXPECT_EQ(format_utc(951'782'400'000'000, 0), "2000-02-29T00:00:00.000");
    (void)format_utc(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max());  // defined
}

}  // namespace
}  // namespace qvn
