/*
 * Sets the open room's name and icon, publishes this PC's colour and avatar, and reads and checks
 * look arguments. Rename and icon changes each need a current room. They append a room record
 * stamped by newest_wins_time from the newest matching time in all members' digests. Only after
 * the append succeeds do they mirror the value into the room list, so a failed write leaves the
 * list entry unchanged. publish_profile compares this PC's settings with the profile its own log
 * shows and appends only when they differ.
 */
#include "rooms/looks.hpp"

#include "app/app.hpp"
#include "base/text.hpp"
#include "base/values.hpp"
#include "roomlog/record_readers.hpp"
#include "roomlog/records.hpp"
#include "rooms/room.hpp"
#include "rooms/times.hpp"
#include "rooms/views.hpp"

namespace qvn {
namespace {

// The time a name or icon record must carry to be the newest of the room.
int64_t newest_wins_record_time(App& app, std::string_view room_id, std::optional<TimedText> Digest::*field) {
    // The member pointer picks which digest field counts; `newest->first` is the time of the
    // newest such record across every member's digest.
    auto newest = newest_room_text(member_log_digests(app, room_id), field);
    // With no earlier name or icon record in the room, newest_wins_time gets nullopt and works
    // from the corrected now alone.
    return newest_wins_time(corrected_now_us(), newest ? std::optional<int64_t>(newest->first) : std::nullopt);
}

}  // namespace

Status rename_open_room(App& app, std::string_view requested) {
    auto room = current_room(app);
    if (!room) return error(room.error());
    // Cleaning runs before the empty check, so a request that cleans down to nothing is refused
    // with enter_room_name.
    std::string name = clean_line(requested, room_name_max_chars);
    if (name.empty()) return error(std::string(enter_room_name));
    int64_t t_us = newest_wins_record_time(app, *room, &Digest::name);
    // The members fold the name out of the logs: without the record the list entry stays too.
    if (!append_room_record(app, *room, make_room_name_record(name, t_us)))
        return error(std::string(room_log_not_saved_text));
    // nullopt for the icon leaves the entry's icon as it is; only the name is compared and
    // replaced.
    update_room_entry(app, *room, name, std::nullopt);
    return {};
}

Status set_open_room_icon(App& app, std::string_view icon) {
    auto room = current_room(app);
    if (!room) return error(room.error());
    // The empty icon skips the URL check because it means removing the icon.
    if (!icon.empty()) {
        if (auto refusal = check_image_url(icon)) return error(*refusal);
    }
    int64_t t_us = newest_wins_record_time(app, *room, &Digest::icon);
    if (!append_room_record(app, *room, make_room_icon_record(icon, t_us)))
        return error(std::string(room_log_not_saved_text));
    // nullopt for the name keeps the entry's name.
    update_room_entry(app, *room, std::nullopt, std::string(icon));
    return {};
}

Profile my_profile(App& app) {
    return app.color.with([&](const std::optional<uint64_t>& color) {
        return Profile{color, app.avatar.get()};
    });
}

Json profile_record(const Profile& look, int64_t t_us) {
    // The base record is built with no colour, and the colour key is erased and set again only
    // when present. Example: Profile{nullopt, ""} gives a record with neither a "color" nor an
    // "avatar" key.
    Json record = make_profile_record(std::nullopt, look.avatar, t_us);
    record.erase(std::string(record_key::color));
    if (look.color) record[std::string(record_key::color)] = *look.color;
    if (look.avatar.empty()) record.erase(std::string(record_key::avatar));
    return record;
}

void publish_profile(App& app) {
    auto room = current_room(app);
    if (!room) return;
    Profile mine = my_profile(app);
    auto shown = own_digest(app, *room)->profile;
    // Without a profile in its own log, a write happens only when there is something to show: a
    // colour or a non-empty avatar. Otherwise any difference triggers one.
    bool write = shown ? !(*shown == mine) : (mine.color.has_value() || !mine.avatar.empty());
    if (!write) return;
    (void)append_room_record(app, *room, profile_record(mine, corrected_now_us()));
}

void update_room_entry(App& app, std::string_view room_id, const std::optional<std::string>& name,
                       const std::optional<std::string>& icon) {
    // The lambda stops at the first entry with the id and reports true only when a field actually
    // changed.
    bool changed = app.rooms.with([&](RoomList& rooms) {
        for (Room& room : rooms.list) {
            if (room.id != room_id) continue;
            bool replaced = false;
            if (name && *name != room.name) {
                room.name = *name;
                replaced = true;
            }
            if (icon && *icon != room.icon) {
                room.icon = *icon;
                replaced = true;
            }
            return replaced;
        }
        return false;
    });
    // The save runs after the `with` call returns; its result is ignored.
    if (changed) (void)save_rooms(app);
}

// check_image_url yields a refusal text when the URL is refused, so an empty optional means
// accepted.
bool check_image_or_empty(std::string_view text) { return text.empty() || !check_image_url(text); }

std::optional<Look> read_look(const Json& value) {
    const Json* color = nullptr;
    const Json* avatar = nullptr;
    if (value.is_object()) {
        color = &field(value, "color");
        avatar = &field(value, "avatar");
    } else if (value.is_array() && value.size() == 2) {
        color = &value[0];
        avatar = &value[1];
    } else {
        return std::nullopt;
    }
    Look look;
    // A null colour stays unset, but a non-null one that as_uint rejects refuses the whole look.
    if (!color->is_null()) {
        auto c = as_uint(*color);
        if (!c) return std::nullopt;
        look.color = *c;
    }
    if (!avatar->is_null()) {
        // For example, [null, 5] gives none because the avatar is neither null nor text.
        if (!avatar->is_string()) return std::nullopt;
        look.avatar = avatar->get<std::string>();
    }
    return look;
}

Status check_avatar(std::string_view avatar) {
    // Empty and face names are accepted before any URL check runs.
    if (avatar.empty() || is_face_name(avatar)) return {};
    if (auto refusal = check_image_url(avatar)) return error(*refusal);
    return {};
}

}  // namespace qvn
