#pragma once
// What the menu items do: six ids act natively (exit, mark, About, release notes, the licences
// file, the data folder); every other id shows the main window and goes to the pages as the event
// "menu". Dialogs that wait for the user run on threads of their own.

#include <memory>
#include <string>
#include <string_view>

#include "platform/host.hpp"

namespace qvn {

struct App;

inline constexpr std::string_view icons_domain = "game-icons.net";
inline constexpr std::string_view product_web_address = "https://qo-mirrowen.dev/";

// The release notes: a JSON array of {"version", "ja": [...], "en": [...]}, newest first.
extern const std::string_view embedded_release_notes;

// Runs on the main thread for each activation, by click or by accelerator.
void on_menu_event(Host& host, std::shared_ptr<App> app, const std::string& id);

// "Version 0.65.0", "Icons: game-icons.net, CC BY 3.0" and the product's web address, one a line.
std::string about_text(std::string_view language);

// Each version's heading ("Version " and the version, else the app's own) and its notes as
// "• " lines, the versions apart by a blank line. Tolerant: a top level that is no array gives
// nothing, an entry that is no object a heading only, and notes that are no texts are skipped.
std::string release_notes_for(std::string_view language, std::string_view notes_json = embedded_release_notes);

// A message box titled with the product name in `language`; waits until it is closed.
void show_shell_message(Host& host, std::string_view language, std::string_view text);

}  // namespace qvn
