// The native texts, the key parser and the notice texts.

#include <gtest/gtest.h>

#include <set>

#include "base/shortcut.hpp"
#include "base/ui_text.hpp"
#include "shell/notices.hpp"

namespace qvn {
namespace {

TEST(UiText, OnlyJapaneseTranslatesAndOnlyExactBytesMatch) {
    std::set<std::string_view> english;
    // Every English key appears once, so a lookup can never hit two translations; the count pins
    // the table at 50 entries.
    for (const auto& [en, ja] : ui_texts) EXPECT_TRUE(english.insert(en).second) << en;
    EXPECT_EQ(english.size(), 50u);

    struct Case {
        std::string_view language, english, expected;
    };
    // Only the exact language ja translates, and only on a byte-for-byte match: an ellipsis
    // character versus three dots, letter case, and any other language or tag all return the
    // English unchanged, while placeholders survive inside a translation.
    const Case cases[] = {
        {"ja", "Settings…", "設定…"},
        {"ja", "Settings...", "Settings..."},  // three full stops are another text
        {"ja", "Export", "Export"},
        {"ja", "settings…", "settings…"},
        {"ja", "{name} joined {room}", "{name} が {room} に参加しました"},
        {"ja", "Cancel the export and exit?", "書き出しを中止して終了しますか？"},
        {"en", "Settings…", "Settings…"},
        {"", "File", "File"},
        {"JA", "File", "File"},
        {"ja-JP", "File", "File"},
    };
    for (const Case& c : cases) EXPECT_EQ(tr(c.language, c.english), c.expected) << c.language << " " << c.english;
    // The product name has its own text for each language.
    EXPECT_EQ(product_name_text("ja"), "Qoミロウェン");
    EXPECT_EQ(product_name_text("en"), "Qo Mirrowen");
}

TEST(UiText, SecondsText) {
    // Negative seconds clamp to 0:00; under an hour is m:ss, from 3600 on h:mm:ss with hours
    // unpadded, e.g. 3725 = 1 h 2 min 5 s → 1:02:05.
    const std::pair<int64_t, std::string_view> cases[] = {{-5, "0:00"},      {0, "0:00"},       {5, "0:05"},
                                                          {59, "0:59"},      {75, "1:15"},      {3599, "59:59"},
                                                          {3600, "1:00:00"}, {3725, "1:02:05"}, {36000, "10:00:00"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(seconds_text(seconds), text) << seconds;
}

TEST(ShortcutText, ParsesTheGrammarAndNothingElse) {
    struct Case {
        std::string_view text;
        bool parses, usable;
        std::string_view key;
    };
    // Parsing ignores case and spaces around parts, accepts modifiers in any order plus aliases
    // such as CmdOrCtrl, Option, Super and Cmd, and normalises the key: , becomes Comma, KeyA A,
    // Digit7 7, with function keys from F1 to F24.
    const Case cases[] = {
        {"Ctrl+Alt+F8", true, true, "F8"},
        {" ctrl + alt + f8 ", true, true, "F8"},
        {"alt+ctrl+f9", true, true, "F9"},
        {"CmdOrCtrl+,", true, true, "Comma"},
        {"CommandOrControl+Shift+F", true, true, "F"},
        {"Option+Space", true, true, "Space"},
        {"Super+F9", true, true, "F9"},
        {"Cmd+KeyA", true, true, "A"},
        {"Ctrl+Digit7", true, true, "7"},
        {"Ctrl+Alt+Up", true, true, "Up"},
        {"Ctrl+F24", true, true, "F24"},
        {"Ctrl+Numpad3", true, true, "Numpad3"},
        {"Shift+F8", true, false, "F8"},
        {"F11", true, false, "F11"},
        {"Ctrl+Alt", false, false, ""},
        {"Ctrl+A+B", false, false, ""},
        {"Ctrl++", false, false, ""},
        {"Ctrl+F25", false, false, ""},
        {"Ctrl+F0", false, false, ""},
        {"Ctrl+Hyper+A", false, false, ""},
        {"", false, false, ""},
        {"Win+A", false, false, ""},
    };
    // Usable needs a parsed key with a modifier other than Shift alone; no key, two keys, a lone
    // +, F0 or F25, Hyper, Win or empty text do not parse at all.
    for (const Case& c : cases) {
        auto s = parse_shortcut(c.text);
        EXPECT_EQ(s.has_value(), c.parses) << c.text;
        EXPECT_EQ(is_usable_mark_shortcut(c.text), c.usable) << c.text;
        // key is compared only when the text parsed.
        if (s) EXPECT_EQ(s->key, c.key) << c.text;
    }
    // Equality compares the modifier set and the key, not the spelling, so case and order do not
    // matter while an extra or different modifier does.
    EXPECT_EQ(*parse_shortcut("ctrl+alt+k"), *parse_shortcut("Alt+K+Ctrl"));
    EXPECT_FALSE(*parse_shortcut("Ctrl+Alt+K") == *parse_shortcut("Ctrl+Shift+K"));
    // keysym holds the lower-case name, f for F.
    EXPECT_EQ(parse_shortcut("CmdOrCtrl+Shift+F")->keysym, "f");
    // Reserved means exactly Ctrl+Alt with M or K in any case and order; adding Shift gives
    // another combination that is not reserved.
    EXPECT_TRUE(is_reserved_mark_shortcut("alt+CTRL+m"));
    EXPECT_TRUE(is_reserved_mark_shortcut("Ctrl+Alt+K"));
    EXPECT_FALSE(is_reserved_mark_shortcut("Ctrl+Alt+Shift+K"));
}

TEST(JoinNoticeText, NamesInOnePass) {
    using Names = std::vector<std::string>;
    // No names give empty text; two are joined with and; five show the first two and the rest as 3
    // more; Japanese counts the one left after two names.
    EXPECT_EQ(join_notice_text("en", Names{}, "Scrims"), "");
    EXPECT_EQ(join_notice_text("en", Names{"Ann"}, "Scrims"), "Ann joined Scrims");
    EXPECT_EQ(join_notice_text("en", Names{"Ann", "Bo"}, "Scrims"), "Ann and Bo joined Scrims");
    EXPECT_EQ(join_notice_text("en", Names{"Ann", "Bo", "Cy", "Di", "Ed"}, "Scrims"), "Ann, Bo and 3 more joined Scrims");
    EXPECT_EQ(join_notice_text("ja", Names{"Ann", "Bo", "Cy"}, "Scrims"), "Ann、Bo ほか1人が Scrims に参加しました");
    // Names come from other PCs: a placeholder in a name stays as written.
    EXPECT_EQ(join_notice_text("en", Names{"{room}", "{b}"}, "Scrims"), "{room} and {b} joined Scrims");
    // Substitution is one pass, so a room name holding {name} stays as written too.
    EXPECT_EQ(join_notice_text("en", Names{"{name}"}, "{name}"), "{name} joined {name}");
}

TEST(ShellTimeText, RoomAndRecordingTime) {
    // Times are microseconds: 65'000'000 is 65 s → 1:05, and 3'599'999'999 truncates to 3599 s →
    // 59:59.
    const int64_t start = 1'700'000'000'000'000;
    EXPECT_EQ(shell_time_text(std::string("Scrims"), start, start + 65'000'000), "Scrims · 1:05");
    EXPECT_EQ(shell_time_text(std::string("Scrims"), start, start + 3'723'000'000), "Scrims · 1:02:03");
    EXPECT_EQ(shell_time_text(std::string("Scrims"), start, start + 3'600'000'000), "Scrims · 1:00:00");
    EXPECT_EQ(shell_time_text(std::string("Scrims"), start, start + 3'599'999'999), "Scrims · 59:59");
    // A now before start clamps to 0:00; no start leaves only the room name; no room gives empty
    // text.
    EXPECT_EQ(shell_time_text(std::string("Scrims"), start, start - 5'000'000), "Scrims · 0:00");
    EXPECT_EQ(shell_time_text(std::string("Scrims"), std::nullopt, start), "Scrims");
    EXPECT_EQ(shell_time_text(std::nullopt, start, start + 10'000'000), "");
    // An extreme pair whose difference does not fit in int64 still gives 0:00.
    EXPECT_EQ(shell_time_text(std::string("Scrims"), INT64_MAX, INT64_MIN), "Scrims · 0:00");
}

}  // namespace
}  // namespace qvn
