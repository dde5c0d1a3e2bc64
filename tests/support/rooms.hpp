#pragma once
// Small builders of peer-table entries and rooms for the room tests.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "rooms/room.hpp"

namespace qvn::test {

inline PeerEntry peer(const PublicKey& key, std::string name = "", std::optional<int64_t> offset_us = std::nullopt,
                      std::optional<int64_t> last_seen_us = std::nullopt) {
    PeerEntry entry;
    entry.node_id = key;
    entry.name = std::move(name);
    entry.offset_us = offset_us;
    entry.last_seen_us = last_seen_us;
    return entry;
}

inline Room room_named(std::string id, std::string name) {
    Room room;
    room.id = std::move(id);
    room.name = std::move(name);
    return room;
}

}  // namespace qvn::test
