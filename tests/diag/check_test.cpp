/*
 * Tests check items and their lines. item_level reports the worst line level, with "info" and
 * unknown levels counting as "ok". The JSON form keeps the sentence with its {name} placeholders
 * apart from the arguments, while line_text and item_text fill the placeholders in.
 */
#include "diag/check.hpp"

#include <gtest/gtest.h>

namespace qvn {
namespace {

TEST(CheckItems, LevelIsTheWorstLineAndInfoCountsAsOk) {
    CheckItem item{{check_line("info", "a")}, "X"};
    EXPECT_EQ(item_level(item), "ok");
    item.lines.push_back(check_line("ok", "b"));
    EXPECT_EQ(item_level(item), "ok");
    item.lines.insert(item.lines.begin(), check_line("warn", "c"));
    EXPECT_EQ(item_level(item), "warn");
    item.lines.push_back(check_line("fail", "d"));
    EXPECT_EQ(item_level(item), "fail");
    // An unknown level such as "odd" ranks no worse than ok.
    EXPECT_EQ(item_level(CheckItem{{check_line("odd", "e")}, "Y"}), "ok");
}

TEST(CheckItems, JsonKeepsTheSentenceAndTextFillsIt) {
    CheckLine line = with_text_arg(check_line("info", "Encoder {name} works"), "name", "h264_nvenc");
    EXPECT_EQ(to_json_text(check_line_json(line)),
              R"({"args":{"name":"h264_nvenc"},"level":"info","text":"Encoder {name} works"})");
    EXPECT_EQ(line_text(line), "[info] Encoder h264_nvenc works");
    // A placeholder with no argument stays as written.
    EXPECT_EQ(line_text(check_line("info", "Windows build {build}")), "[info] Windows build {build}");
    // Number arguments are stored as decimal text, so the unsigned maximum comes out as the string
    // "4294967295".
    EXPECT_EQ(to_json_text(check_line_json(with_number_arg(check_line("ok", "{n}"), "n", 4294967295u))),
              R"({"args":{"n":"4294967295"},"level":"ok","text":"{n}"})");
    // Setting the same name twice keeps the last value.
    EXPECT_EQ(line_text(with_text_arg(with_text_arg(check_line("ok", "{error}"), "error", "1"), "error", "2")),
              "[ok] 2");
}

TEST(CheckItems, ArgumentsFillInNameOrder) {
    // "a" is filled first, so a "{b}" it brings in is filled by "b"; the reverse stays.
    CheckLine line = with_text_arg(with_text_arg(check_line("ok", "{a} {b}"), "a", "{b}"), "b", "x");
    EXPECT_EQ(line_text(line), "[ok] x x");
    CheckLine back = with_text_arg(with_text_arg(check_line("ok", "{a} {b}"), "a", "y"), "b", "{a}");
    EXPECT_EQ(line_text(back), "[ok] y {a}");
}

TEST(CheckItems, ItemText) {
    CheckItem item{{check_line("info", "Windows build 19045"),
                    check_line("warn", "Screen capture may show a yellow border before Windows 11")},
                   "Windows version"};
    // Item text puts the item's level after its name, then each line on its own line indented by
    // two spaces.
    EXPECT_EQ(item_text(item),
              "Windows version [warn]\n  [info] Windows build 19045\n  [warn] Screen capture may show a yellow "
              "border before Windows 11");
    // Item JSON holds the name, the level (info mapped to ok) and the lines, each with an args
    // object even when it is empty.
    EXPECT_EQ(to_json_text(check_item_json(CheckItem{{check_line("info", "t")}, "I"})),
              R"({"item":"I","level":"ok","lines":[{"args":{},"level":"info","text":"t"}]})");
}

}  // namespace
}  // namespace qvn
