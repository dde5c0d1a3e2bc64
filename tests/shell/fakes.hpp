/*
 * FakeHost stands in for the window host. It reports a single main window, and it appends a text
 * line to its log for each shown window, emitted event and menu item update. It also keeps the
 * last menu bar with a count of how often one was set. It registers shortcuts except those in
 * held_elsewhere. ShellFixture gives each test an App on a temporary folder with this host as its
 * handle and a preset hotkey mark. It also points the diagnostic log at that folder, and TearDown
 * stops the log again.
 */
#pragma once
// A window host that records what the shell asks of it, and an App on a temporary folder.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "diag/log.hpp"
#include "platform/host_headless.hpp"
#include "support/temp_dir.hpp"

namespace qvn::testing {

class FakeHost : public HeadlessHost {
public:
    bool has_window() const override { return true; }
    WindowFacts window_facts(std::string_view label) override {
        std::lock_guard lock(mutex);
        // Any label but "main" gets default facts.
        return label == "main" ? main : WindowFacts{};
    }
    void show_window(std::string_view label) override { record("show " + std::string(label)); }
    void emit(std::string_view event, const Json& payload) override {
        record("emit " + std::string(event) + " " + to_json_text(payload));
    }
    Status set_menu_bar(const MenuBar& b) override {
        std::lock_guard lock(mutex);
        bar = b;
        ++bars;
        return {};
    }
    void update_menu_item(std::string_view id, std::optional<std::string> label, std::optional<bool> enabled) override {
        // A dash marks an absent label or enabled flag, so each line keeps the same number of
        // fields.
        record("item " + std::string(id) + " " + (label ? *label : std::string("-")) + " " +
               (enabled ? (*enabled ? "on" : "off") : "-"));
    }
    void unregister_shortcuts() override {
        std::lock_guard lock(mutex);
        registered.clear();
    }
    Status register_shortcut(const Shortcut& s) override {
        std::lock_guard lock(mutex);
        // A key held elsewhere fails and is not added to registered.
        if (held_elsewhere.count(s.key)) return error("HotKey already registered: " + s.key);
        registered.push_back(s.key);
        return {};
    }
    // Returns a copy taken under the lock, so callers can inspect it without holding the mutex.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return log;
    }
    void record(std::string line) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(line));
    }

    std::mutex mutex;
    WindowFacts main{true, true, false, false};
    MenuBar bar;
    int bars = 0;
    std::vector<std::string> log;
    std::vector<std::string> registered;  // keys of the registered shortcut
    std::set<std::string> held_elsewhere;  // keys another program holds
};

// An App on its own folder with the fake host as its window.
class ShellFixture : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_shared<App>(SigningKey::generate());
        app_->data_dir = dir_.path;
        app_->hotkey_mark.set("Ctrl+Alt+F8");
        host_ = std::make_shared<FakeHost>();
        app_->handle = host_;
        // If the log cannot be pointed at the folder, the test stops here. log_text later reads
        // log.txt from that same folder.
        ASSERT_TRUE(log_testing::point_log_at(dir_.path));
    }
    void TearDown() override { log_testing::stop_log(); }

    void open_room(std::string id, std::string name) {
        Room room;
        room.id = std::move(id);
        room.name = std::move(name);
        // Replaces the room list with this one room and makes it the active room.
        app_->rooms.set(RoomList{{room}, room.id});
    }

    std::string log_text() const {
        std::ifstream in(dir_.path / "log.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    test::TempDir dir_{"qvn-shell"};
    std::shared_ptr<App> app_;
    std::shared_ptr<FakeHost> host_;
};

}  // namespace qvn::testing
