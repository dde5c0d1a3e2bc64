// The room, member and invite operations: each reads its arguments, checks what it must and
// hands over to the room services; their refusals are the operation's refusals.

#include <chrono>
#include <thread>

#include "app/settings.hpp"
#include "ops/handlers.hpp"
#include "roomlog/record_readers.hpp"
#include "rooms/invites.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/looks.hpp"
#include "rooms/members.hpp"

namespace qvn {
namespace {

constexpr std::string_view being_exported = "This recording is being exported. Try again when it finishes.";
constexpr std::string_view no_answer = "No answer";
constexpr auto job_wait_step = std::chrono::milliseconds(250);
constexpr auto job_wait_limit = std::chrono::seconds(10);

// Turns a Status into the operation's answer: its error becomes the refusal, and success becomes
// null.
OpResult null_or_refused(const Status& status) {
    if (!status) return refuse(status.error());
    return op_null();
}

// Waits (checking now, then every 250 ms, for at most 10 s) until the analysis job loop no longer
// works in the room; after the limit it goes on as if it had.
void wait_for_job_loop_to_leave(App& app, const std::string& room_id) {
    auto& running = room_hooks().running_job_room;
    // With no running_job_room hook there is no job loop to wait for, so the wait ends at once.
    if (!running) return;
    const auto deadline = std::chrono::steady_clock::now() + job_wait_limit;
    // The loop stops as soon as the job loop reports another room, or none, or once the deadline
    // has passed; at 250 ms steps that is about 40 checks at most.
    while (running(app) == room_id && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(job_wait_step);
}

}  // namespace

OpResult op_create_room(App& app, Json args) {
    auto name = arg_text(args, "name");
    if (!name) return refuse(name.error());
    // The answer is whatever make_room gives, as JSON.
    return Json(make_room(app, *name));
}

OpResult op_join_room(App& app, Json args) {
    auto code = arg_text(args, "code");
    if (!code) return refuse(code.error());
    return null_or_refused(join_by_code(app, *code));
}

OpResult op_enter_room(App& app, Json args) {
    auto id = arg_text(args, "id");
    if (!id) return refuse(id.error());
    return null_or_refused(enter_listed_room(app, *id));
}

OpResult op_close_room(App& app, Json args) {
    auto id = arg_text(args, "id");
    if (!id) return refuse(id.error());
    // The outcome of close_listed_room is not checked, and the answer is always null.
    close_listed_room(app, *id);
    return op_null();
}

OpResult op_remove_room(App& app, Json args) {
    auto id = arg_text(args, "id");
    if (!id) return refuse(id.error());
    // Both refusals come before anything changes, so an unlisted room or one being exported is
    // left as it was.
    if (!room_by_id(app, *id)) return refuse(std::string(room_not_listed));
    if (auto& exporting = room_hooks().running_export_room) {
        if (exporting(app) == *id) return refuse(std::string(being_exported));
    }
    drop_room(app, *id);
    // The room is dropped first, then the job loop is given time to leave it, and only then is it
    // marked as dropped and its folders removed.
    wait_for_job_loop_to_leave(app, *id);
    app.dropped_rooms.with([&](std::set<std::string>& ids) { ids.insert(*id); });
    remove_dropped_room_folders(app);
    return op_null();
}

OpResult op_rename_room(App& app, Json args) {
    auto name = arg_text(args, "name");
    if (!name) return refuse(name.error());
    return null_or_refused(rename_open_room(app, *name));
}

OpResult op_set_room_icon(App& app, Json args) {
    auto icon = arg_text(args, "icon");
    if (!icon) return refuse(icon.error());
    return null_or_refused(set_open_room_icon(app, *icon));
}

OpResult op_create_invite(App& app, Json args) {
    auto room = current_room(app);
    if (!room) return refuse(room.error());
    auto reuse = arg_bool(args, "reuse");
    if (!reuse) return refuse(reuse.error());
    auto& home_relay = room_hooks().home_relay;
    // The App keeps its open invites as (token, room) pairs.
    std::string code = app.invites.with([&](std::vector<std::pair<std::string, std::string>>& invites) {
        std::optional<std::string> token;
        if (*reuse) {
            for (auto it = invites.rbegin(); it != invites.rend(); ++it)
                if (it->second == *room) {
                    token = it->first;
                    break;
                }
        }
        if (!token) {
            token = random_hex(8);
            invites.emplace_back(*token, *room);
        }
        // No home_relay hook means no relay in the code.
        std::optional<std::string> relay = home_relay ? home_relay(app) : std::nullopt;
        return invite_code(own_id_text(app), *token, relay);
    });
    return Json(std::move(code));
}

OpResult op_cancel_invites(App& app, Json) {
    // Every open invite is cleared, not only those of the current room; each hook then runs only
    // if it is set.
    app.invites.with([](auto& invites) { invites.clear(); });
    RoomHooks& hooks = room_hooks();
    if (hooks.clear_join_asks) hooks.clear_join_asks(app);
    if (hooks.announce_asks) hooks.announce_asks(app);
    return op_null();
}

OpResult op_answer_ask(App& app, Json args) {
    auto id = arg_text(args, "id");
    if (!id) return refuse(id.error());
    auto approve = arg_bool(args, "approve");
    if (!approve) return refuse(approve.error());
    // Without the hook the answer is dropped and the operation still answers null.
    if (auto& answer = room_hooks().answer_join_ask) answer(app, *id, *approve);
    return op_null();
}

OpResult op_remove_peer(App& app, Json args) {
    auto id = arg_text(args, "id");
    if (!id) return refuse(id.error());
    return null_or_refused(remove_member(app, *id));
}

OpResult op_measure_speed(App& app, Json args) {
    auto id = arg_text(args, "id");
    if (!id) return refuse(id.error());
    auto& test = room_hooks().run_speed_test;
    // Without the peer side no member has a live connection: the test fails at once.
    if (!test) return refuse(std::string(no_answer));
    auto result = test(app, *id);
    if (!result) return refuse(std::string(no_answer));
    return std::move(*result);
}

OpResult op_set_profile(App& app, Json args) {
    auto look = read_look(args);
    if (!look) return refuse(std::string(look_not_valid));
    // Only the colors 0 to 7 are accepted.
    if (look->color && *look->color > 7) return refuse(std::string(color_not_valid));
    if (look->avatar) {
        if (auto ok = check_avatar(*look->avatar); !ok) return refuse(ok.error());
    }
    // The outer optional tells whether the color was changed at all; the inner one is the earlier
    // value, which may itself be empty.
    std::optional<std::optional<uint64_t>> old_color;
    std::optional<std::string> old_avatar;
    // std::exchange stores the new value and returns the old one in the same locked step.
    if (look->color) old_color = app.color.with([&](auto& color) { return std::exchange(color, look->color); });
    if (look->avatar) old_avatar = app.avatar.with([&](auto& avatar) { return std::exchange(avatar, *look->avatar); });
    if (!save_settings(app)) {
        // A look that a restart would lose is not kept (unless another change replaced it).
        if (old_color) app.color.with([&](auto& color) { if (color == look->color) color = *old_color; });
        if (old_avatar) app.avatar.with([&](auto& avatar) { if (avatar == *look->avatar) avatar = *old_avatar; });
        return refuse(std::string(settings_not_saved_text));
    }
    // The profile is published only once the save has succeeded.
    publish_profile(app);
    return op_null();
}

}  // namespace qvn
