/*
 * Builds the busy room in three steps: the keys (this PC's identity first, then fresh ones), the
 * room list with the busy room active plus the peer table, then every member's log. Each member's
 * log gets, per recording, a rec record, a cap record, three seg records and a rec-end record,
 * followed by that member's share of the notes. Records are appended without sync.
 */
#include "support/busy_room.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "notes/events.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/room.hpp"

namespace qvn::test {

namespace {

constexpr std::string_view busy_room_id = "be0c4a11";

}  // namespace

BusyRoom make_busy_room(App& app, const BusyRoomSize& size) {
    std::vector<SigningKey> keys{app.identity};
    for (int i = 1; i < size.members; ++i) keys.push_back(SigningKey::generate());
    BusyRoom busy{std::string(busy_room_id), {}};
    for (const SigningKey& key : keys) busy.members.push_back(key.node_id());

    RoomList list;
    Room room;
    room.id = busy.id;
    room.name = "Bench";
    room.members = busy.members;
    // Member 0 is this PC and gets no name entry; the others are named "Member m", matching the
    // peer table.
    for (size_t m = 1; m < busy.members.size(); ++m) room.names[busy.members[m]] = fmt::format("Member {}", m);
    list.list.push_back(room);
    for (int r = 0; r < size.other_rooms; ++r) {
        Room other;
        // Ids are eight hex digits counting up from 0x10000000, e.g. r = 3 gives 10000003.
        other.id = fmt::format("{:08x}", 0x10000000u + unsigned(r));
        other.name = fmt::format("Other {}", r);
        other.members = {busy.members.front()};
        list.list.push_back(std::move(other));
    }
    list.active = busy.id;
    app.rooms.set(std::move(list));
    app.peers.with([&](std::vector<PeerEntry>& peers) {
        for (size_t m = 1; m < keys.size(); ++m) {
            PeerEntry entry;
            entry.node_id = keys[m].public_key();
            entry.name = fmt::format("Member {}", m);
            peers.push_back(std::move(entry));
        }
    });

    const int64_t base = 1'780'000'000'000'000;
    const int members = int(keys.size());
    for (int m = 0; m < members; ++m) {
        auto path = *room_log_path(app, busy.id, keys[m].node_id());
        std::filesystem::create_directories(path.parent_path());
        auto add = [&](const Json& record) { (void)append_room_log_record(path, keys[m], busy.id, record, LogSync::none); };
        for (int r = 0; r < size.recordings; ++r) {
            // Month 1 + r / 28 % 12, day 1 + r % 28, minute r % 60; e.g. r = 30 gives "2026-02-03
            // 20-30-00".
            const std::string set = fmt::format("2026-{:02}-{:02} 20-{:02}-00", 1 + r / 28 % 12, 1 + r % 28, r % 60);
            // Recordings start one hour apart; the capture id adds m, so each member's capture of
            // a recording differs.
            const int64_t start = base + int64_t(r) * 3'600'000'000;
            const std::string capture = std::to_string(start + m);
            if (r == 0) busy.first_set = set;
            if (r == 0 && m == 0) busy.first_capture = capture;
            add(make_rec_record(busy.id, set, start, keys[0].node_id(), false, std::nullopt, Json::object()));
            add(make_cap_record(busy.id, capture, start, Json{{"size", 900}}, Json{{"size", 700}},
                                Json{{"kbps", 6000}, {"width", 1920}, {"height", 1080}, {"codec", "h264"}}));
            const char* series[] = {"v", "v", "m"};
            // Series v, v, m with piece numbers 1, 2, 1, each 2 s long and starting 2 s after the
            // previous one.
            for (int p = 0; p < 3; ++p)
                add(make_seg_record(capture, series[p], p == 2 ? 1 : p + 1, set, start + p * 2'000'000, 2'000'000,
                                    1'000'000, std::string(64, '0')));
            add(make_rec_end_record(busy.id, set, false, start + 6'000'000));
        }
        const bool in_first = size.notes_in_first_recording && size.recordings > 0;
        // Each member writes events / members notes, and the first events % members members write
        // one more; e.g. 2000 over 6 gives 334 for members 0 and 1 and 333 for the rest.
        for (int e = 0; e < size.events / members + (m < size.events % members ? 1 : 0); ++e) {
            // Adding m keeps note ids distinct across members that share the same e.
            const int64_t id = base + int64_t(e) * 10'000'000 + m;
            // t_us is the first recording's start plus e mod 6,000,000 µs, so it falls inside that
            // recording's 6 s span.
            const Json target = in_first ? Json{{"set", busy.first_set}, {"t_us", base + int64_t(e) % 6'000'000}} : Json();
            add(make_event_record(id, "note", fmt::format("note {} #tag", e), target, Json::object()));
        }
    }
    return busy;
}

}  // namespace qvn::test
