// Changing the mark hotkey: what is refused, what is kept, and what a restart reads back.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/settings.hpp"
#include "fakes.hpp"
#include "shell/hotkey.hpp"

namespace qvn::testing {
namespace {

// Runs on the shell fixture, whose app, fake host and temporary data directory the tests below
// use.
class Hotkey : public ShellFixture {
protected:
    // Reads settings.json from the fixture's data directory into one string, so a test can search
    // for the saved hotkey exactly as it was written.
    std::string settings_text() {
        std::ifstream in(dir_.path / "settings.json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// Each row is refused with its own message: an unknown action, then combinations that are no
// usable mark key, then reserved keys, which are found whatever the case or the order of their
// parts.
TEST_F(Hotkey, RefusalsLeaveTheKeyAsItWas) {
    struct Case {
        std::string_view action, keys, refusal;
    };
    const Case cases[] = {
        {"record", "Ctrl+Alt+F9", "Unknown shortcut."},
        {"mark", "Shift+F8", "Use Ctrl or Alt with a key."},
        {"mark", "Ctrl+Alt", "Use Ctrl or Alt with a key."},
        {"mark", "F9", "Use Ctrl or Alt with a key."},
        {"mark", "ctrl+alt+k", "That shortcut is reserved. Choose another one."},
        {"mark", "Alt+M+Ctrl", "That shortcut is reserved. Choose another one."},
    };
    for (const Case& c : cases) {
        Status s = set_hotkey_setting(*app_, c.action, c.keys);
        ASSERT_FALSE(s) << c.keys;
        EXPECT_EQ(s.error(), c.refusal) << c.keys;
    }
    // After six refusals the default mark key is still in place, and bars staying at 0 shows that
    // no refusal rebuilt the menu bar.
    EXPECT_EQ(app_->hotkey_mark.get(), "Ctrl+Alt+F8");
    EXPECT_EQ(host_->bars, 0);
}

TEST_F(Hotkey, AKeyAnotherProgramHoldsIsRefusedAndTheOldOneStays) {
    // The fake host is told that F9 is held by another program, and hotkey_taken starts true to
    // show that a refusal leaves it alone.
    host_->held_elsewhere = {"F9"};
    app_->hotkey_taken.set(true);
    Status s = set_hotkey_setting(*app_, "mark", "Ctrl+Alt+F9");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Another app uses that shortcut.");
    EXPECT_EQ(app_->hotkey_mark.get(), "Ctrl+Alt+F8");
    EXPECT_TRUE(app_->hotkey_taken.get());  // unchanged
    EXPECT_TRUE(host_->registered.empty());  // not recording: the old key is not registered either
    // The refusal is also written to the log with the action and the keys as typed.
    EXPECT_NE(log_text().find("the mark shortcut Ctrl+Alt+F9 is already registered by another app: HotKey"),
              std::string::npos);
}

TEST_F(Hotkey, AnAcceptedKeyIsSavedAsTypedAndSurvivesARestart) {
    // hotkey_taken starts true so the test can see that an accepted key clears it.
    app_->hotkey_taken.set(true);
    ASSERT_TRUE(set_hotkey_setting(*app_, "mark", "super+F9"));
    // The text is kept as typed, lower-case super included, not rewritten into another spelling.
    EXPECT_EQ(app_->hotkey_mark.get(), "super+F9");
    EXPECT_FALSE(app_->hotkey_taken.get());
    EXPECT_TRUE(host_->registered.empty());  // tried once, kept only while recording
    EXPECT_EQ(host_->bars, 1);
    EXPECT_NE(settings_text().find(R"("hotkeys":{"mark":"super+F9"})"), std::string::npos);

    // A second App with a freshly generated key reads the same data directory, so the key can only
    // have come back from the saved settings, not from the first App's memory.
    App restarted(SigningKey::generate());
    restarted.data_dir = dir_.path;
    apply_settings(restarted, read_start_settings(dir_.path).settings);
    EXPECT_EQ(restarted.hotkey_mark.get(), "super+F9");
}

}  // namespace
}  // namespace qvn::testing
