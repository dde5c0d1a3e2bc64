/*
 * Converts between the JSON of rooms.json and the Room and RoomList values. Reading goes through
 * room_from_value, which accepts an object keyed by field name or a positional array and hands
 * both to fill_room, and then through read_rooms_file, which keeps only the entries that parse.
 * Writing nests room_to_value inside rooms_file_value inside rooms_file_text. Because fill_room
 * receives each optional field as a null pointer when it is absent, both input forms share one set
 * of type checks.
 */
#include "rooms/room.hpp"

namespace qvn {

namespace {

// Gives none when the value is not an array or any element is not a string, so ["a",1] fails; an
// empty array gives an empty vector.
std::optional<std::vector<std::string>> string_list(const Json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Fills the eight stored fields from their values; a missing optional one is passed as
// nullptr. Returns false when a present value has the wrong type.
bool fill_room(Room& room, const Json* id, const Json* name, const Json* members, const Json* names,
               const Json* icon, const Json* invite, const Json* via, const Json* removed) {
    // The id, name and members are required. Fields already written into room stay written when a
    // later check fails, which is why room_from_value discards room whenever this returns false.
    if (!id || !id->is_string() || !name || !name->is_string() || !members) return false;
    room.id = id->get<std::string>();
    room.name = name->get<std::string>();
    auto m = string_list(*members);
    if (!m) return false;
    room.members = std::move(*m);
    if (names) {
        if (!names->is_object()) return false;
        for (const auto& [k, v] : names->items()) {
            if (!v.is_string()) return false;
            room.names[k] = v.get<std::string>();
        }
    }
    if (icon) {
        if (!icon->is_string()) return false;
        room.icon = icon->get<std::string>();
    }
    // A JSON null counts as absent for invite and via only. A null names, icon or removed fails
    // its type check and rejects the room.
    if (invite && !invite->is_null()) {
        if (!invite->is_array() || invite->size() != 2 || !(*invite)[0].is_string() || !(*invite)[1].is_string())
            return false;
        room.invite = std::make_pair((*invite)[0].get<std::string>(), (*invite)[1].get<std::string>());
    }
    if (via && !via->is_null()) {
        if (!via->is_string()) return false;
        room.via = via->get<std::string>();
    }
    if (removed) {
        auto r = string_list(*removed);
        if (!r) return false;
        room.removed = std::move(*r);
    }
    return true;
}

}  // namespace

std::optional<Room> room_from_value(const Json& value) {
    Room room;
    bool ok = false;
    if (value.is_object()) {
        auto get = [&](const char* key) -> const Json* {
            auto it = value.find(key);
            return it == value.end() ? nullptr : &*it;
        };
        ok = fill_room(room, get("id"), get("name"), get("members"), get("names"), get("icon"), get("invite"),
                       get("via"), get("removed"));
    } else if (value.is_array() && value.size() >= 3 && value.size() <= 8) {
        // The array form needs at least id, name and members. Past the end at() yields nullptr, so
        // a 5-element array leaves invite, via and removed absent.
        auto at = [&](size_t i) -> const Json* { return i < value.size() ? &value[i] : nullptr; };
        ok = fill_room(room, at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7));
    }
    if (!ok || !safe_id(room.id)) return std::nullopt;
    return room;
}

RoomList read_rooms_file(const Json& value) {
    RoomList rooms;
    // A list that is missing or not an array gives no rooms, yet active is still read.
    const Json& list = field(value, "list");
    if (list.is_array()) {
        for (const auto& e : list) {
            if (auto room = room_from_value(e)) rooms.list.push_back(std::move(*room));
        }
    }
    rooms.active = string_field(value, "active");
    return rooms;
}

Json room_to_value(const Room& room) {
    Json names = Json::object();
    for (const auto& [member, name] : room.names) names[member] = name;
    Json value = {
        {"id", room.id},
        {"members", room.members},
        {"name", room.name},
        {"names", std::move(names)},
        {"removed", room.removed},
    };
    // Json(vector<string>{}) is an array, but say so: an empty list must never become null.
    if (room.members.empty()) value["members"] = Json::array();
    if (room.removed.empty()) value["removed"] = Json::array();
    // Leaving out an empty icon, and an unset invite or via, means each reads back as absent, just
    // as fill_room treats a missing key.
    if (!room.icon.empty()) value["icon"] = room.icon;
    if (room.invite) value["invite"] = Json::array({room.invite->first, room.invite->second});
    if (room.via) value["via"] = *room.via;
    return value;
}

Json rooms_file_value(const RoomList& rooms) {
    Json list = Json::array();
    for (const auto& room : rooms.list) list.push_back(room_to_value(room));
    return Json{{"active", rooms.active ? Json(*rooms.active) : Json(nullptr)}, {"list", std::move(list)}};
}

std::string rooms_file_text(const RoomList& rooms) { return to_json_text(rooms_file_value(rooms)); }

}  // namespace qvn
