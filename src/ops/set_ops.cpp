// Taking or declining a room's recording on this PC, and deleting it here or in the whole room.

#include "ops/handlers.hpp"
#include "rooms/set_removal.hpp"

namespace qvn {

namespace {

OpResult choose_download(App& app, const Json& args, bool on) {
    auto room_set = arg_room_set(app, args);
    if (!room_set) return refuse(room_set.error());
    if (auto chosen = set_download_choice(app, room_set->first, room_set->second, on); !chosen)
        return refuse(chosen.error());
    return op_null();
}

OpResult delete_here_or_everywhere(App& app, const Json& args, bool everywhere) {
    auto room_set = arg_room_set(app, args);
    if (!room_set) return refuse(room_set.error());
    auto deleted = delete_recording(app, room_set->first, room_set->second, everywhere);
    if (!deleted) return refuse(deleted.error());
    return Json(*deleted);
}

}  // namespace

OpResult op_delete_set(App& app, Json args) { return delete_here_or_everywhere(app, args, false); }
OpResult op_delete_set_everywhere(App& app, Json args) { return delete_here_or_everywhere(app, args, true); }
OpResult op_download_set(App& app, Json args) { return choose_download(app, args, true); }
OpResult op_cancel_download(App& app, Json args) { return choose_download(app, args, false); }

// The recording the window shows; the fetch planner serves it first. Any text is kept as it is:
// an id that names no recording only focuses nothing.
OpResult op_focus_set(App& app, Json args) {
    auto set = arg_opt_text(args, "set");
    if (!set) return refuse(set.error());
    app.focused_set.set(std::move(*set));
    return op_null();
}

}  // namespace qvn

namespace qvn {

ExportHooks& export_hooks() {
    static ExportHooks hooks;
    return hooks;
}

namespace {
OpResult through_hook(OpHandler handler, App& app, Json args) {
    if (!handler) return refuse(std::string(not_built_text));
    return handler(app, std::move(args));
}
}  // namespace

OpResult op_export_check(App& app, Json args) { return through_hook(export_hooks().export_check, app, std::move(args)); }
OpResult op_export_folder(App& app, Json args) { return through_hook(export_hooks().export_folder, app, std::move(args)); }
OpResult op_export_target(App& app, Json args) { return through_hook(export_hooks().export_target, app, std::move(args)); }

}  // namespace qvn
