// The extension operations: the room's extension list, turning an extension on or off, who
// analyses for it, the room's extension order, an extension's settings, and analysing a
// recording again. Every change is one record in this PC's log of the room; the other members
// take it up with their log sync.

#include <algorithm>

#include "app/app.hpp"
#include "jobs/analysis_state.hpp"
#include "jobs/choices.hpp"
#include "jobs/descriptions.hpp"
#include "jobs/runners.hpp"
#include "ops/handlers.hpp"
#include "ops/state_values.hpp"
#include "roomlog/records.hpp"
#include "rooms/room.hpp"

namespace qvn {

namespace {

// The refusal texts of the operations below, turned into a std::string at each refusal.
constexpr std::string_view unknown_extension = "Unknown extension.";
constexpr std::string_view unknown_member = "Unknown member.";
constexpr std::string_view unknown_setting = "Unknown setting.";
constexpr std::string_view recording_not_here = "That recording is not on this PC.";

// The shared end of every choice operation: the record is appended to this PC's log of the room,
// and the answer is null whether or not the append worked, so a failed write never reaches the
// window as a refusal.
OpResult append_choice(App& app, const std::string& room, const Json& record) {
    (void)append_room_record(app, room, record);  // a failure is logged there; the answer stays null
    return op_null();
}

// An exact, case-sensitive match; an empty candidate list matches nothing.
bool is_candidate(const std::vector<std::string>& candidates, const std::string& id) {
    return std::find(candidates.begin(), candidates.end(), id) != candidates.end();
}

// The open room and the described extension that "id" names, or the first refusal of the two.
struct Target {
    std::string room;
    // Points into the list that described_extensions() gives rather than holding a copy; target_of
    // refuses before it would ever hand out a null one.
    const ext::Extension* extension = nullptr;
};
// Checks in order: the open room, then the "id" text, then that the id names a described
// extension. With must_run, an extension whose runs flag is false is refused as unknown too, so
// the runner operation cannot pick one that has nothing to run.
Result<Target> target_of(App& app, const Json& args, bool must_run) {
    auto room = current_room(app);
    if (!room) return Error{room.error()};
    auto id = arg_text(args, "id");
    if (!id) return Error{id.error()};
    const ext::Extension* extension = find_described(described_extensions(), *id);
    if (!extension || (must_run && !extension->runs)) return Error{std::string(unknown_extension)};
    return Target{std::move(*room), extension};
}

// The room's choice of the extension as it stands: off, no runner and no settings without one.
RoomChoice held_choice(const std::vector<MemberDigest>& digests, const std::string& id) {
    // The choices of all members' logs merged into one view, from which the extension's entry is
    // copied out, so callers may edit the result freely.
    RoomChoices merged = merge_room_choices(digests);
    auto held = merged.find(id);
    if (held == merged.end()) return RoomChoice{0, {}, std::nullopt, {}, false};
    return held->second;
}

}  // namespace

// With no active room the answer is an empty array rather than a refusal.
OpResult op_room_plugins(App& app, Json) {
    auto room = active_room_id(app);
    if (!room) return Json::array();
    return room_plugins_list(app, *room);
}

OpResult op_set_room_plugin(App& app, Json args) {
    auto target = target_of(app, args, false);
    if (!target) return refuse(target.error());
    const auto& [room, extension] = *target;
    std::vector<MemberDigest> digests = member_log_digests(app, room);
    const std::string own = own_id_text(app);
    std::optional<std::string> runner;
    // Only an extension that runs gets a runner: the one the room's run choices assign now, or
    // this PC's own id when none is assigned. For one that does not run, the record carries no
    // runner.
    if (extension->runs) {
        auto choices = room_run_choices(room_by_id(app, room), digests, own, described_extensions());
        auto choice = choices.find(extension->id);
        runner = choice != choices.end() && choice->second.runner ? *choice->second.runner : own;
    }
    // Read only after the room and extension checks, so a missing room is refused before a bad
    // flag is.
    auto on = arg_bool(args, "on");
    if (!on) return refuse(on.error());
    // The stamp comes from next_choice_t_us, given the corrected clock, the digests and this
    // extension's id; the held settings are carried into the record, so switching on or off keeps
    // them.
    const int64_t t_us = next_choice_t_us(corrected_now_us(), digests, extension->id);
    return append_choice(app, room,
                         plugin_record(*extension, runner, held_choice(digests, extension->id).settings, *on, t_us));
}

OpResult op_set_plugin_runner(App& app, Json args) {
    auto target = target_of(app, args, true);
    if (!target) return refuse(target.error());
    const auto& [room, extension] = *target;
    std::vector<MemberDigest> digests = member_log_digests(app, room);
    auto runner = arg_text(args, "runner");
    if (!runner) return refuse(runner.error());
    // The runner must be auto_runner or one of the runner candidates for the room and this PC; any
    // other text is refused before a record is written.
    if (*runner != auto_runner && !is_candidate(runner_candidates(room_by_id(app, room), own_id_text(app)), *runner))
        return refuse(std::string(unknown_member));
    // The held on flag and settings go into the new record unchanged, so only the runner differs.
    const RoomChoice held = held_choice(digests, extension->id);
    const int64_t t_us = next_choice_t_us(corrected_now_us(), digests, extension->id);
    return append_choice(app, room, plugin_record(*extension, *runner, held.settings, held.on, t_us));
}

OpResult op_set_plugin_order(App& app, Json args) {
    auto room = current_room(app);
    if (!room) return refuse(room.error());
    auto order = arg_text_list(args, "order");
    if (!order) return refuse(order.error());
    const auto& described = described_extensions();
    // One unknown id refuses the whole list, and nothing is written.
    for (const std::string& id : *order)
        if (!find_described(described, id)) return refuse(std::string(unknown_extension));
    std::vector<MemberDigest> digests = member_log_digests(app, *room);
    const int64_t t_us = next_order_t_us(corrected_now_us(), digests);
    // The stored order is what effective_plugin_order makes of the given list and the described
    // extensions, not the raw list; its stamp takes no extension id, since the order covers the
    // whole room.
    return append_choice(app, *room, make_plugin_order_record(effective_plugin_order(*order, described), t_us));
}

OpResult op_set_plugin_setting(App& app, Json args) {
    auto target = target_of(app, args, false);
    if (!target) return refuse(target.error());
    const auto& [room, extension] = *target;
    auto setting = arg_text(args, "setting");
    if (!setting) return refuse(setting.error());
    auto value = arg_text(args, "value");
    if (!value) return refuse(value.error());
    const bool known = std::any_of(extension->options.begin(), extension->options.end(),
                                   [&](const ext::Choice& option) { return option.id == *setting; });
    if (!known) return refuse(std::string(unknown_setting));
    // A non-empty value must be a runner candidate, so a setting holds a member id; an empty value
    // removes the setting instead. Example: value "" for setting "x" erases "x" from the held
    // settings, while a candidate's id stores settings["x"] as that id.
    if (!value->empty() && !is_candidate(runner_candidates(room_by_id(app, room), own_id_text(app)), *value))
        return refuse(std::string(unknown_member));
    std::vector<MemberDigest> digests = member_log_digests(app, room);
    RoomChoice held = held_choice(digests, extension->id);
    if (value->empty()) held.settings.erase(*setting);
    else held.settings[*setting] = *value;
    const int64_t t_us = next_choice_t_us(corrected_now_us(), digests, extension->id);
    // The runner and on flag are carried over from the held choice, so only the settings differ.
    return append_choice(app, room, plugin_record(*extension, held.runner, held.settings, held.on, t_us));
}

OpResult op_retry_job(App& app, Json args) {
    auto room_set = arg_room_set(app, args);
    if (!room_set) return refuse(room_set.error());
    const auto& [room, set] = *room_set;
    auto plugin = arg_opt_text(args, "plugin");
    if (!plugin) return refuse(plugin.error());
    std::vector<MemberDigest> digests = member_log_digests(app, room);
    std::vector<RoomRecording> recordings = room_recordings(app, digests);
    // The recording has to appear in room_recordings of the digests; an id that is not there is
    // refused before any record is made.
    auto recording = std::find_if(recordings.begin(), recordings.end(),
                                  [&](const RoomRecording& r) { return r.id == set; });
    if (recording == recordings.end()) return refuse(std::string(recording_not_here));
    auto choices = room_run_choices(room_by_id(app, room), digests, own_id_text(app), described_extensions());
    // Each retry record is appended on its own; a failed append is not reported, and the answer
    // stays null.
    for (const Json& record :
         retry_job_records(choices, *plugin, *recording, room_chosen_files(digests), corrected_now_us()))
        (void)append_room_record(app, room, record);
    return op_null();
}

}  // namespace qvn
