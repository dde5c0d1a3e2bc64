/*
 * Builds the menu bar as plain data (menu_bar_model), then hands it to the host in one call
 * (build_menu_bar). Labels and titles go through tr in the UI language; accelerators are key names
 * and stay untranslated. The shell thread only touches the toggle-recording and mark items,
 * through update_recording_items. That function does nothing until a bar has been set, because the
 * host has no such items before then. One mutex orders a rebuild and these item updates against
 * each other.
 */
#include "shell/menu.hpp"

#include <mutex>

#include "app/app.hpp"
#include "base/shortcut.hpp"
#include "base/ui_text.hpp"
#include "base/values.hpp"
#include "rooms/room.hpp"

namespace qvn {

namespace {

// Guards the built flag, the host's set_menu_bar call and the two item updates.
std::mutex g_recording_items_mutex;
// Set only after a successful set_menu_bar; nothing shown here sets it back to false.
bool g_recording_items_built = false;

// One row of a static menu table; in menu_bar_model every view points at a string literal.
struct Item {
    std::string_view id;  // empty: a separator
    std::string_view label = {};
    std::string_view accelerator = {};
};

// A separator keeps only its empty id, so it carries no label and no accelerator.
MenuItem item_of(std::string_view language, const Item& item) {
    MenuItem out;
    out.id = std::string(item.id);
    if (item.id.empty()) return out;
    out.label = std::string(tr(language, item.label));
    if (!item.accelerator.empty()) out.accelerator = std::string(item.accelerator);
    return out;
}

// The title is translated like the labels, and items keep their order in the list.
Menu menu_of(std::string_view language, std::string_view title, std::initializer_list<Item> items) {
    Menu menu;
    menu.title = std::string(tr(language, title));
    for (const Item& item : items) menu.items.push_back(item_of(language, item));
    return menu;
}

}  // namespace

// Debrief is checked first, so (recording, debrief) = (true, true) gives "Stop debrief". The text
// is returned untranslated; callers pass it through tr.
std::string_view recording_item_text(bool recording, bool debrief) {
    if (debrief) return "Stop debrief";
    if (recording) return "Stop recording";
    return "Start recording";
}

MenuBar menu_bar_model(std::string_view language, bool recording, bool debrief, std::string_view mark_keys) {
    const Item sep{""};
    MenuBar bar;
    bar.push_back(menu_of(language, "File",
                          {{"open-folder", "Open data folder"}, sep, {"settings", "Settings…", "CmdOrCtrl+,"}, sep,
                           {"exit", "Exit"}}));
    bar.push_back(menu_of(language, "Room",
                          {{"rename-room", "Room settings…"},
                           {"copy-invite", "Copy invite code"},
                           {"cancel-invite", "Cancel invite"},
                           sep,
                           {"leave-room", "Close room"}}));

    Menu recording_menu = menu_of(language, "Recording",
                                  {{"toggle-recording", recording_item_text(recording, debrief)},
                                   {"mark", "Mark this moment"},
                                   {"add-note", "Add note"},
                                   sep,
                                   {"export", "Export…"},
                                   {"delete-session", "Delete…"}});
    // Index 1 is the mark item only because the list above puts toggle-recording first and mark
    // second; reordering the list breaks this.
    MenuItem& mark = recording_menu.items[1];
    // When the keys are not usable the item shows no accelerator at all.
    if (is_usable_mark_shortcut(mark_keys)) mark.accelerator = std::string(mark_keys);
    // This is the starting state only; the shell thread later flips it through
    // update_recording_items.
    mark.enabled = recording;
    bar.push_back(std::move(recording_menu));

    // "Shortcuts" must stay the last item, because the tab suffix below is added through back().
    Menu view = menu_of(language, "View",
                        {{"page-live", "Live", "CmdOrCtrl+1"},
                         {"page-board", "Game plan", "CmdOrCtrl+2"},
                         {"page-members", "Members", "CmdOrCtrl+3"},
                         {"page-extensions", "Extensions", "CmdOrCtrl+4"},
                         sep,
                         {"sidebar", "Sidebar", "CmdOrCtrl+B"},
                         {"fullscreen", "Full screen", "F11"},
                         sep,
                         {"shortcuts", "Shortcuts"}});
    // The page opens the shortcut list on "?" itself; the menu only shows the key.
    view.items.back().label += "\t?";
    bar.push_back(std::move(view));

    bar.push_back(menu_of(language, "Help",
                          {{"diagnostics", "Diagnostics"},
                           {"update", "Check for updates"},
                           sep,
                           {"reset", "Reset app…"},
                           sep,
                           {"feedback", "Send feedback…", "CmdOrCtrl+Shift+F"},
                           {"releases", "Release notes"},
                           sep,
                           {"licenses", "Third-party licenses"},
                           {"about", "About"}}));
    return bar;
}

// Recording, debrief and the keys are read before the lock is taken. A shell round that runs
// before the first build loses its item update, but this build reads the same state itself.
Status build_menu_bar(Host& host, App& app) {
    const std::string language = ui_language(app.language.get());
    const bool recording = in_recording_session(app);
    const std::string keys = app.hotkey_mark.get();
    const bool debrief = in_debrief_session(app);
    MenuBar bar = menu_bar_model(language, recording, debrief, keys);
    // Taken only around the host call, so building the model never waits on the shell thread.
    std::lock_guard lock(g_recording_items_mutex);
    // On failure the flag keeps its old value and the framework's status is returned.
    if (Status set = host.set_menu_bar(bar); !set) return set;
    g_recording_items_built = true;
    return {};
}

// The shell thread ignores the result, so an update refused before the first build is simply
// skipped.
bool update_recording_items(Host& host, std::string_view label, bool mark_enabled) {
    std::lock_guard lock(g_recording_items_mutex);
    if (!g_recording_items_built) return false;
    host.update_menu_item("toggle-recording", std::string(label), std::nullopt);
    host.update_menu_item("mark", std::nullopt, mark_enabled);
    return true;
}

}  // namespace qvn
