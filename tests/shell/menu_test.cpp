// The menu bar's model, the menu commands and the two information dialogs' texts.

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "shell/menu.hpp"
#include "shell/menu_commands.hpp"

namespace qvn::testing {
namespace {

// Finds an item by id across all menus, first match wins; nullptr when no menu has it, which the
// tests dereference directly, so every id they ask for must exist.
const MenuItem* item(const MenuBar& bar, std::string_view id) {
    for (const Menu& m : bar)
        for (const MenuItem& i : m.items)
            if (i.id == id) return &i;
    return nullptr;
}

TEST(MenuBarModel, FiveMenusWithTheirIdsAndAccelerators) {
    // Arguments as the tests use them: language, recording, debrief, mark keys; here English,
    // idle, with the default mark key.
    MenuBar bar = menu_bar_model("en", false, false, "Ctrl+Alt+F8");
    std::vector<std::string> titles, ids;
    for (const Menu& m : bar) {
        titles.push_back(m.title);
        // Separators have an empty id and are recorded as "-", so the expected list also fixes
        // where each separator sits.
        for (const MenuItem& i : m.items) ids.push_back(i.id.empty() ? "-" : i.id);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"File", "Room", "Recording", "View", "Help"}));
    EXPECT_EQ(ids, (std::vector<std::string>{"open-folder", "-", "settings", "-", "exit", "rename-room", "copy-invite",
                                             "cancel-invite", "-", "leave-room", "toggle-recording", "mark", "add-note",
                                             "-", "export", "delete-session", "page-live", "page-board", "page-members",
                                             "page-extensions", "-", "sidebar", "fullscreen", "-", "shortcuts",
                                             "diagnostics", "update", "-", "reset", "-", "feedback", "releases", "-",
                                             "licenses", "about"}));
    EXPECT_EQ(item(bar, "settings")->accelerator, "CmdOrCtrl+,");
    EXPECT_EQ(item(bar, "page-members")->accelerator, "CmdOrCtrl+3");
    EXPECT_EQ(item(bar, "fullscreen")->accelerator, "F11");
    EXPECT_EQ(item(bar, "feedback")->accelerator, "CmdOrCtrl+Shift+F");
    // The ? sits in the label after a tab, not in accelerator.
    EXPECT_EQ(item(bar, "shortcuts")->label, "Shortcuts\t?");
    EXPECT_FALSE(item(bar, "shortcuts")->accelerator);
    EXPECT_EQ(item(bar, "toggle-recording")->label, "Start recording");
    // While idle the mark item is disabled but still carries the mark key as its accelerator.
    EXPECT_FALSE(item(bar, "mark")->enabled);
    EXPECT_EQ(item(bar, "mark")->accelerator, "Ctrl+Alt+F8");
}

TEST(MenuBarModel, RecordingStateLanguageAndMarkKey) {
    // Japanese and recording: the toggle item turns into its stop label and the mark item is
    // enabled.
    MenuBar ja = menu_bar_model("ja", true, false, "Shift+F8");
    std::vector<std::string> titles;
    for (const Menu& m : ja) titles.push_back(m.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"ファイル", "ルーム", "録画", "表示", "ヘルプ"}));
    EXPECT_EQ(item(ja, "shortcuts")->label, "ショートカット\t?");
    EXPECT_EQ(item(ja, "about")->label, "バージョン情報");
    EXPECT_EQ(item(ja, "toggle-recording")->label, "録画終了");
    EXPECT_TRUE(item(ja, "mark")->enabled);
    EXPECT_FALSE(item(ja, "mark")->accelerator);  // Shift alone is no mark key

    // With debrief also on, the stop label names the debrief, and a text that does not parse gives
    // no accelerator.
    MenuBar debrief = menu_bar_model("en", true, true, "not a key");
    EXPECT_EQ(item(debrief, "toggle-recording")->label, "Stop debrief");
    EXPECT_FALSE(item(debrief, "mark")->accelerator);
    // A usable key is passed through with its own spelling.
    EXPECT_EQ(item(menu_bar_model("en", false, false, "Super+F9"), "mark")->accelerator, "Super+F9");
}

TEST(ReleaseNotes, HeadingsNotesAndBlankLines) {
    std::string en = release_notes_for("en");
    // The notes open with the current version's heading and its first bullet in either language.
    EXPECT_TRUE(en.starts_with("Version 0.65.0\n• ")) << en.substr(0, 40);
    std::string ja = release_notes_for("ja");
    EXPECT_TRUE(ja.starts_with("バージョン 0.65.0\n• ")) << ja.substr(0, 40);
    size_t headings = 0, notes = 0;
    for (size_t at = en.find("Version "); at != std::string::npos; at = en.find("Version ", at + 1)) ++headings;
    for (size_t at = en.find("• "); at != std::string::npos; at = en.find("• ", at + 1)) ++notes;
    EXPECT_EQ(headings, 10u);
    EXPECT_EQ(notes, 65u);
    // No triple newline means at most one blank line separates versions, and the text ends on the
    // last note with no trailing newline.
    EXPECT_EQ(en.find("\n\n\n"), std::string::npos);
    EXPECT_TRUE(en.ends_with("• Settings"));

    // Traced: an empty version falls back to 0.65.0 and keeps only its string note, the bare 5
    // still yields a heading with the fallback version, and an en that is not a list gives a
    // heading with no notes.
    const std::string odd = R"([{"version":"","en":[1,"kept"]},5,{"version":"1.2.3","en":"no list"}])";
    EXPECT_EQ(release_notes_for("en", odd), "Version 0.65.0\n• kept\n\nVersion 0.65.0\n\nVersion 1.2.3");
    // A top-level object rather than an array, and text that is not JSON, both give an empty
    // string.
    EXPECT_EQ(release_notes_for("en", R"({"version":"1"})"), "");
    EXPECT_EQ(release_notes_for("en", "not json"), "");
}

TEST(About, VersionIconsAndAddress) {
    EXPECT_EQ(about_text("en"), "Version 0.65.0\nIcons: game-icons.net, CC BY 3.0\nhttps://qo-mirrowen.dev/");
    // Japanese swaps the version and icons labels; the rest of the text is not checked here.
    EXPECT_TRUE(about_text("ja").starts_with("バージョン 0.65.0\nアイコン: "));
}

class MenuEvents : public ShellFixture {};

TEST_F(MenuEvents, PageIdsShowTheWindowAndReachThePages) {
    // Every id, known or not, first shows the main window and emits shown with null, then forwards
    // the id as a JSON string on the menu event; the fake host records each call in order.
    for (std::string id : {"settings", "shortcuts", "no-such-item"}) on_menu_event(*host_, app_, id);
    EXPECT_EQ(host_->calls(), (std::vector<std::string>{"show main", "emit shown null", "emit menu \"settings\"",
                                                        "show main", "emit shown null", "emit menu \"shortcuts\"",
                                                        "show main", "emit shown null", "emit menu \"no-such-item\""}));
}

TEST_F(MenuEvents, RecordingItemsChangeOnlyOnceABarWasBuilt) {
    // The bar is built first, so the update below runs against a bar that exists.
    ASSERT_TRUE(build_menu_bar(*host_, *app_));
    EXPECT_EQ(host_->bars, 1);
    EXPECT_TRUE(update_recording_items(*host_, "Stop recording", true));
    // The update sends the label only to toggle-recording and the enabled flag only to mark; the
    // other field of each call is logged as -.
    EXPECT_EQ(host_->calls(), (std::vector<std::string>{"item toggle-recording Stop recording -", "item mark - on"}));
}

}  // namespace
}  // namespace qvn::testing
