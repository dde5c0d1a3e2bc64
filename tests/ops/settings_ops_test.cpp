/*
 * Tests the settings operations run through the ops dispatcher. Each operation validates its
 * arguments, updates the matching App value and writes settings.json; a refusal or a failed write
 * leaves both the file and the value as they were. The SettingsOps fixture saves once in SetUp and
 * keeps the parsed file as before_. expect_file_changed then compares the current file with
 * before_ plus the listed replacements, so any other key that moved fails the test. Tests that
 * change App values directly save again and refresh before_ first, and tests that replace settings
 * hooks reset them to a default SettingsHooks at the end.
 */
#include <fstream>

#include <gmock/gmock.h>

#include "app/settings.hpp"
#include "ops/handlers.hpp"
#include "support.hpp"

namespace qvn::testing {
namespace {

using ::testing::ElementsAre;

class SettingsOps : public OpsFixture {
protected:
    void SetUp() override {
        OpsFixture::SetUp();
        // ASSERT stops the test at once if the baseline file cannot be written, since every
        // comparison depends on it.
        ASSERT_TRUE(save_settings(*app_).ok());
        before_ = file();
    }
    // Reads and parses settings.json. A missing or unparsable file yields a null Json, which then
    // differs from any saved baseline and fails the comparison.
    Json file() const {
        std::ifstream in(dir_ / "settings.json");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto parsed = parse_json(text);
        return parsed ? *parsed : Json();
    }
    // The file equals the one before with exactly these keys replaced.
    void expect_file_changed(const Json& changes) {
        // Listed keys are replaced or added; every key not listed must still equal its value in
        // before_.
        Json expected = before_;
        for (const auto& [key, value] : changes.items()) expected[key] = value;
        EXPECT_TRUE(same_value(file(), expected)) << file().dump() << "\nexpected " << expected.dump();
    }
    // Putting a directory where settings.json was makes later saves fail, which the operations
    // report as settings_not_saved_text.
    void break_the_file() {
        std::filesystem::remove(dir_ / "settings.json");
        std::filesystem::create_directory(dir_ / "settings.json");
    }
    Json before_;
};

TEST_F(SettingsOps, EachOperationChangesItsOwnKeyOnly) {
    struct Case {
        std::string op;
        Json args;
        Json changes;
    };
    std::filesystem::create_directory(dir_ / "exports");
    std::string exports = (dir_ / "exports").string();
    // Worked inputs: the padded 30-character name is trimmed and cut to 24 characters. The relay
    // list has its trailing space trimmed, the blank entry dropped and a trailing slash added to
    // the second URL, and its order is kept.
    std::vector<Case> cases{
        {"set_name", Json{{"name", "  " + std::string(30, 'n') + "  "}}, Json{{"name", std::string(24, 'n')}}},
        {"set_language", Json{{"language", "ja"}}, Json{{"language", "ja"}}},
        {"set_layout", Json{{"layout", {{"tiles", {1, 2.5}}}}}, Json{{"layout", {{"tiles", {1, 2.5}}}}}},
        {"set_relays", Json{{"urls", {"https://b.example/ ", " ", "https://a.example"}}},
         Json{{"relay_servers", {"https://b.example/", "https://a.example/"}}}},
        {"set_export_base", Json{{"path", exports}}, Json{{"export_base", exports}}},
        {"set_notify_joins", Json{{"on", false}}, Json{{"notify_joins", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // Saving and rereading before each case makes the previous case's change part of the
        // baseline, so each case is checked against its own key alone.
        ASSERT_TRUE(save_settings(*app_).ok());
        before_ = file();
        EXPECT_TRUE(is_value(run(c.op, c.args), nullptr));
        expect_file_changed(c.changes);
    }
}

// A name of blanks is stored as "", and set_layout without a layout stores null.
TEST_F(SettingsOps, BlankNameAndMissingLayoutAreStoredToo) {
    app_->name.set("old");
    (void)save_settings(*app_);
    before_ = file();
    EXPECT_TRUE(is_value(run("set_name", Json{{"name", "   "}}), nullptr));
    EXPECT_TRUE(is_value(run("set_layout", Json::object()), nullptr));
    expect_file_changed(Json{{"name", ""}, {"layout", nullptr}});
}

// Every case must be refused with its exact text and leave both the file and the App value
// untouched.
TEST_F(SettingsOps, RefusalsStoreNothing) {
    app_->relay_servers.set({"https://keep.example/"});
    (void)save_settings(*app_);
    before_ = file();
    struct Case {
        std::string op;
        Json args;
        std::string refusal;
    };
    // A plain file in the test folder, which set_export_base must refuse as not being a folder.
    std::ofstream(dir_ / "a-file") << "x";
    // The refusal quotes only the first 40 characters of the rejected URL, hence the substr in the
    // expected text.
    std::string long_url = "https://" + std::string(292, 'h');
    // The list covers an unknown language code, plain http, and a non-string element that rejects
    // the whole list. It also covers a path cut at an embedded NUL, and relative paths that are
    // refused even when they name an existing folder.
    std::vector<Case> cases{
        {"set_language", Json{{"language", "EN"}}, "unknown language EN"},
        {"set_language", Json::object(), "language is missing or not valid."},
        {"set_relays", Json{{"urls", {"https://ok.example", "http://plain.example"}}}, "Not a relay URL: http://plain.example"},
        {"set_relays", Json{{"urls", {long_url}}}, "Not a relay URL: " + long_url.substr(0, 40)},
        {"set_relays", Json{{"urls", {"https://ok.example", 3}}}, "urls is missing or not valid."},
        {"set_export_base", Json{{"path", (dir_ / "a-file").string()}}, "Choose a folder."},
        {"set_export_base", Json{{"path", (dir_ / "missing").string()}}, "Choose a folder."},
        {"set_export_base", Json{{"path", ""}}, "Choose a folder."},
        // A folder before a NUL byte, and folders named from the working folder.
        {"set_export_base", Json{{"path", dir_.string() + std::string("\0/elsewhere", 11)}}, "Choose a folder."},
        {"set_export_base", Json{{"path", "."}}, "Choose a folder."},
        {"set_export_base", Json{{"path", std::filesystem::relative(dir_).string()}}, "Choose a folder."},
        {"set_notify_joins", Json{{"on", "true"}}, "on is missing or not valid."},
        {"set_name", Json{{"name", 5}}, "name is missing or not valid."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal_of(run(c.op, c.args)), c.refusal) << c.op;
        // An empty change set means the file must equal before_ exactly after every refusal.
        expect_file_changed(Json::object());
    }
    EXPECT_THAT(app_->relay_servers.get(), ElementsAre("https://keep.example/"));
}

// An empty language is accepted as "", and a list of blank URLs becomes an empty relay list.
TEST_F(SettingsOps, EmptyLanguageAndEmptyRelayListAreAccepted) {
    app_->language.set("ja");
    app_->relay_servers.set({"https://x.example/"});
    EXPECT_TRUE(is_value(run("set_language", Json{{"language", ""}}), nullptr));
    EXPECT_TRUE(is_value(run("set_relays", Json{{"urls", {" ", ""}}}), nullptr));
    expect_file_changed(Json{{"language", ""}, {"relay_servers", Json::array()}});
}

// With the file unwritable, each operation is refused and its in-memory value stays as it was; the
// relay list was empty from the start, so it stays empty.
TEST_F(SettingsOps, AFailedWriteIsARefusalAndKeepsTheOldValue) {
    app_->name.set("before");
    app_->notify_joins.set(true);
    break_the_file();
    EXPECT_EQ(refusal_of(run("set_name", Json{{"name", "after"}})), settings_not_saved_text);
    EXPECT_EQ(app_->name.get(), "before");
    EXPECT_EQ(refusal_of(run("set_notify_joins", Json{{"on", false}})), settings_not_saved_text);
    EXPECT_TRUE(app_->notify_joins.get());
    EXPECT_EQ(refusal_of(run("set_relays", Json{{"urls", {"https://a.example"}}})), settings_not_saved_text);
    EXPECT_TRUE(app_->relay_servers.get().empty());
}

// The menu hook runs once for the successful language change. Its error does not turn that change
// into a refusal, and the second change fails to save and never reaches the hook, so the count
// stays at one.
TEST_F(SettingsOps, LanguageRebuildsTheMenus) {
    int menus = 0;
    settings_hooks().build_menu_bar = [&](App&) -> Status {
        ++menus;
        return error("no menu bar");  // dropped without a message
    };
    EXPECT_TRUE(is_value(run("set_language", Json{{"language", "en"}}), nullptr));
    break_the_file();
    (void)run("set_language", Json{{"language", "ja"}});
    settings_hooks() = SettingsHooks{};
    EXPECT_EQ(menus, 1);
}

// "action" is checked before "keys", and once both are present the shell hook's error text is
// passed through unchanged as the refusal.
TEST_F(SettingsOps, HotkeyReadsActionThenKeysAndPassesTheShellsRefusal) {
    EXPECT_EQ(refusal_of(run("set_hotkey", Json{{"keys", "Ctrl+M"}})), "action is missing or not valid.");
    EXPECT_EQ(refusal_of(run("set_hotkey", Json{{"action", "mark"}})), "keys is missing or not valid.");
    settings_hooks().set_hotkey_setting = [](App&, std::string_view action, std::string_view keys) -> Status {
        if (action != "mark") return error("Unknown shortcut.");
        if (keys == "M") return error("Use Ctrl or Alt with a key.");
        return {};
    };
    EXPECT_EQ(refusal_of(run("set_hotkey", Json{{"action", "mark"}, {"keys", "M"}})), "Use Ctrl or Alt with a key.");
    EXPECT_EQ(refusal_of(run("set_hotkey", Json{{"action", "other"}, {"keys", "Ctrl+M"}})), "Unknown shortcut.");
    EXPECT_TRUE(is_value(run("set_hotkey", Json{{"action", "mark"}, {"keys", "Ctrl+M"}}), nullptr));
    settings_hooks() = SettingsHooks{};
}

}  // namespace
}  // namespace qvn::testing

namespace qvn::testing {
namespace {

// Only an array of strings is accepted. The list lives in App only and settings.json stays
// unchanged, and an empty array is stored as an empty list, unlike never set, which is nullopt.
TEST_F(SettingsOps, CodecListIsStoredNotSavedAndOnlyAListIsTaken) {
    EXPECT_EQ(refusal_of(run("set_codecs", Json{{"list", "h264"}})), "list is missing or not valid.");
    EXPECT_EQ(refusal_of(run("set_codecs", Json{{"list", {"h264", 1}}})), "list is missing or not valid.");
    EXPECT_FALSE(app_->codecs.get().has_value());
    EXPECT_TRUE(is_value(run("set_codecs", Json{{"list", {"h264", "av1"}}}), Json(nullptr)));
    EXPECT_EQ(app_->codecs.get(), std::optional<std::vector<std::string>>({"h264", "av1"}));
    EXPECT_TRUE(is_value(run("set_codecs", Json{{"list", Json::array()}}), Json(nullptr)));
    EXPECT_EQ(app_->codecs.get(), std::optional<std::vector<std::string>>(std::vector<std::string>{}));
    expect_file_changed(Json::object());
}

}  // namespace
}  // namespace qvn::testing
