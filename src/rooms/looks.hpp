#pragma once
// A room's name and icon and each member's look (colour and avatar). They travel as room records,
// so every member folds the same values out of the logs; the room list keeps a copy of the name
// and icon for the window and the room list.
//
// Name and icon records take the newest-wins time: the corrected now, or one past the newest
// such time in the room when that is later, so a rename wins also when this PC's clock is behind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "roomlog/digest.hpp"  // Profile

namespace qvn {

struct App;

inline constexpr size_t room_name_max_chars = 40;
inline constexpr std::string_view enter_room_name = "Enter a room name.";
inline constexpr std::string_view look_not_valid = "color or avatar is not valid.";
inline constexpr std::string_view color_not_valid = "color is not valid.";

// Appends a "room_name" record with the cleaned name (one line, at most 40 characters) to the
// open room's log and updates the list entry. "Join a room first." without a real open room;
// "Enter a room name." when nothing is left after cleaning; room_log_not_saved_text, with the
// entry unchanged, when the record could not be written.
Status rename_open_room(App& app, std::string_view requested);

// Appends a "room_icon" record (the empty text removes the icon) after check_image_url; refuses
// like rename_open_room.
Status set_open_room_icon(App& app, std::string_view icon);

// This PC's look from the settings (colour lock, then avatar lock).
Profile my_profile(App& app);

// Appends a "profile" record to the open room's log when this PC's look differs from what its
// own log shows; nothing without a real open room.
void publish_profile(App& app);

// The stored "profile" record for a look: "color" only when set, "avatar" only when not empty.
Json profile_record(const Profile& look, int64_t t_us);

// Replaces the list entry's name and icon where they differ; saves rooms.json only then.
void update_room_entry(App& app, std::string_view room_id, const std::optional<std::string>& name,
                       const std::optional<std::string>& icon);

// True for the empty text and for an acceptable picture data URL.
bool check_image_or_empty(std::string_view text);

// The argument of set_profile: `color` absent/null or an unsigned integer, `avatar` absent/null
// or a text; from an object or a two-element array [color, avatar].
struct Look {
    std::optional<uint64_t> color;
    std::optional<std::string> avatar;
};
std::optional<Look> read_look(const Json& value);

// An avatar the settings may hold: empty, a name (runs of a to z joined by single "-", at most 24
// bytes) or an acceptable picture; otherwise check_image_url's refusal.
Status check_avatar(std::string_view avatar);

}  // namespace qvn
