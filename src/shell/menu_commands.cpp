/*
 * Handles menu activations and provides the texts they show. A few ids act directly: exit goes
 * through a shell hook, mark goes to the hotkey code, About and the release notes open a message
 * box, licences and the data folder open outside the app. Every other id brings the main window
 * forward and is sent to the pages as a "menu" event. Anything that can block, such as a dialog
 * waiting for the user or xdg-open, runs on a detached thread, so the main thread returns at once.
 * Resource files are found relative to the running executable through /proc/self/exe.
 */
#include "shell/menu_commands.hpp"

#include <filesystem>
#include <system_error>

#include "app/app.hpp"
#include "app/data.hpp"
#include "app/threads.hpp"
#include "base/text.hpp"
#include "base/ui_text.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "platform/process.hpp"
#include "shell/hotkey.hpp"
#include "shell/start.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

// The folder of the installed program's resources, when there is one.
std::optional<fs::path> resource_folder() {
    std::error_code ec;
    // The link resolves to the running executable, which both candidate folders below are based
    // on.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    // The installed layout, share/qo-mirrowen beside the binary's folder, is tried first; the
    // executable's own folder is the fallback. The first one that is a directory wins.
    for (fs::path candidate : {exe.parent_path() / ".." / "share" / "qo-mirrowen", exe.parent_path()}) {
        if (fs::is_directory(candidate, ec)) return fs::weakly_canonical(candidate, ec);
    }
    return std::nullopt;
}

// The target is moved into the thread so it outlives the caller; xdg-open's result is discarded.
void open_target(std::string target) {
    spawn_detached([target = std::move(target)] { (void)launch_detached("xdg-open", {target}); });
}

}  // namespace

void show_shell_message(Host& host, std::string_view language, std::string_view text) {
    // Tests read what a dialog said from the log.
    if (is_test_mode()) {
        std::string line(text);
        // Each newline becomes " | ", so "a\nb" logs as "a | b" on one line. The box is still
        // shown afterwards.
        for (size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at)) line.replace(at, 1, " | ");
        log_info("shell", "message: {}", line);
    }
    host.show_message(MessageKind::info, product_name_text(language), text);
}

std::string about_text(std::string_view language) {
    // Only "Version" and "Icons" are translated; the version, domain and address appear as
    // written.
    return std::string(tr(language, "Version")) + " " + std::string(app_version) + "\n" +
           std::string(tr(language, "Icons")) + ": " + std::string(icons_domain) + ", CC BY 3.0\n" +
           std::string(product_web_address);
}

std::string release_notes_for(std::string_view language, std::string_view notes_json) {
    // The JSON is parsed anew on every call; a parse failure gives an empty text.
    auto parsed = parse_json(notes_json);
    if (!parsed || !parsed->is_array()) return {};
    // Every language other than "ja" gets the English notes.
    const char* notes_key = language == "ja" ? "ja" : "en";
    std::string out;
    for (const Json& entry : *parsed) {
        auto version = string_field(entry, "version");
        std::string block = std::string(tr(language, "Version")) + " " +
                            (version && !version->empty() ? *version : std::string(app_version));
        const Json& notes = field(entry, notes_key);
        if (notes.is_array()) {
            for (const Json& note : notes)
                if (note.is_string()) block += "\n• " + note.get<std::string>();
        }
        // Blank lines go only between blocks, never before the first one.
        if (!out.empty()) out += "\n\n";
        out += block;
    }
    return out;
}

void on_menu_event(Host& host, std::shared_ptr<App> app, const std::string& id) {
    if (id == "exit") {
        // With no exit hook installed, Exit does nothing.
        if (auto& exit = shell_hooks().request_exit) exit(app);
        return;
    }
    if (id == "mark") {
        mark_from_shell(*app);
        return;
    }
    if (id == "about" || id == "releases") {
        // Runs on its own thread because show_shell_message waits until the box is closed. The
        // host is captured by reference, so it must outlive the dialog; the App is kept alive by
        // the shared_ptr copy.
        spawn_detached([&host, app, about = id == "about"] {
            const std::string language = ui_language(app->language.get());
            show_shell_message(host, language, about ? about_text(language) : release_notes_for(language));
        });
        return;
    }
    if (id == "licenses") {
        // When no resource folder is found, the item silently does nothing.
        if (auto folder = resource_folder()) open_target(lossy_utf8((*folder / "third-party-licenses.html").string()));
        return;
    }
    if (id == "open-folder") {
        (void)open_in_explorer(*app, app->data_dir);
        return;
    }
    // The window is shown first so the page that handles the "menu" event is on screen.
    show_main_window(host);
    host.emit("menu", Json(id));
}

}  // namespace qvn
