// The settings operations: each reads and checks its value, stores it under its field's lock,
// writes settings.json and then starts what the change needs at once.
//
// A failed write of settings.json is a refusal: the field gets its old value back (unless another
// change replaced it meanwhile), so the app never shows a setting that a restart would lose.

#include <filesystem>
#include <system_error>

#include "app/settings.hpp"
#include "base/text.hpp"
#include "ops/handlers.hpp"
#include "rooms/sessions.hpp"

namespace qvn {

SettingsHooks& settings_hooks() {
    static SettingsHooks hooks;
    return hooks;
}

OpResult op_set_name(App& app, Json args) {
    auto name = arg_text(args, "name");
    if (!name) return refuse(name.error());
    return saved_or_refused(store_and_save(app, app.name, clean_line(*name, 24)));
}

OpResult op_set_language(App& app, Json args) {
    auto language = arg_text(args, "language");
    if (!language) return refuse(language.error());
    if (*language != "" && *language != "en" && *language != "ja") return refuse("unknown language " + *language);
    Status saved = store_and_save(app, app.language, *language);
    if (!saved) return saved_or_refused(saved);
    // The menus follow at once; a menu bar that cannot be rebuilt is not the user's concern.
    if (auto& build = settings_hooks().build_menu_bar) (void)build(app);
    return op_null();
}

OpResult op_set_hotkey(App& app, Json args) {
    auto action = arg_text(args, "action");
    if (!action) return refuse(action.error());
    auto keys = arg_text(args, "keys");
    if (!keys) return refuse(keys.error());
    auto& set = settings_hooks().set_hotkey_setting;
    if (!set) return refuse(std::string(not_built_text));
    Status done = set(app, *action, *keys);
    if (!done) return refuse(done.error());
    return op_null();
}

OpResult op_set_layout(App& app, Json args) {
    Json layout = field(args, "layout");  // no check of its form; absent counts as null
    Status saved = store_and_save(app, app.layout, std::move(layout));
    if (!saved) return saved_or_refused(saved);
    write_layout(app);  // the running recording of the open room gets the new layout
    return op_null();
}

OpResult op_set_relays(App& app, Json args) {
    auto urls = arg_text_list(args, "urls");
    if (!urls) return refuse(urls.error());
    auto relays = collect_results(*urls);
    if (!relays) return refuse(relays.error());
    // The relay watcher notices the new list on its next tick; the endpoint is not touched here.
    return saved_or_refused(store_and_save(app, app.relay_servers, std::move(*relays)));
}

OpResult op_set_export_base(App& app, Json args) {
    auto path = arg_text(args, "path");
    if (!path) return refuse(path.error());
    // The system reads a path only up to a NUL byte, and a relative one would follow the working folder.
    std::error_code ec;
    const std::filesystem::path folder(*path);
    if (path->find('\0') != std::string::npos || !folder.is_absolute() || !std::filesystem::is_directory(folder, ec))
        return refuse("Choose a folder.");
    return saved_or_refused(store_and_save(app, app.export_base, std::optional<std::string>(*path)));
}

OpResult op_set_notify_joins(App& app, Json args) {
    auto on = arg_bool(args, "on");
    if (!on) return refuse(on.error());
    return saved_or_refused(store_and_save(app, app.notify_joins, *on));
}

}  // namespace qvn
