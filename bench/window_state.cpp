// The window state's cost with a busy room: 6 members, 200 recordings each with a part of every
// member (3 pieces per part), and 2,000 notes. Prints the time and size of a full answer and of a
// change list when nothing changed; the change list should cost well under a tenth of the full one.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "base/values.hpp"
#include "notes/board.hpp"
#include "notes/events.hpp"
#include "ops/state_sets.hpp"
#include "ops/state_snapshot.hpp"
#include "ops/state_versions.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/room.hpp"

using namespace qvn;

namespace {

constexpr std::string_view room_id = "be0c4a11";
constexpr int members = 6;
// Each member's log gets a part of every one of these recordings.
constexpr int recordings = 200;
// The notes are split across the members' logs.
constexpr int events = 2000;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // A count below 1 becomes 1, so the per-round averages never divide by zero.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    char pattern[] = "/tmp/qvn-bench-state-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;

    auto app = std::make_shared<App>(SigningKey::generate());
    app->data_dir = dir;
    std::vector<SigningKey> keys;
    // keys[0] is the app's own identity, so member 0's log is this app's own log.
    keys.push_back(app->identity);
    for (int i = 1; i < members; ++i) keys.push_back(SigningKey::generate());

    Room room;
    room.id = std::string(room_id);
    room.name = "Bench";
    for (const SigningKey& key : keys) room.members.push_back(key.node_id());
    app->rooms.set(RoomList{{room}, std::string(room_id)});

    const int64_t base = 1'780'000'000'000'000;
    for (int m = 0; m < members; ++m) {
        auto path = *room_log_path(*app, room_id, keys[m].node_id());
        std::filesystem::create_directories(path.parent_path());
        // Each member's records are signed with that member's key into its own log, and an
        // append's result is not checked.
        auto add = [&](const Json& record) { (void)append_room_log_record(path, keys[m], room_id, record, LogSync::none); };
        for (int r = 0; r < recordings; ++r) {
            // The set name depends only on r, so every member writes the same 200 names. For
            // example, r = 30 gives month 1 + 1 = 2, day 1 + 2 = 3 and minute 30: "2026-02-03
            // 20-30-00". Since (r / 28, r % 28) is different for each r below 200, no two
            // recordings share a name.
            const std::string set = fmt::format("2026-{:02}-{:02} 20-{:02}-00", 1 + r / 28 % 12, 1 + r % 28, r % 60);
            const int64_t start = base + int64_t(r) * 3'600'000'000;
            // Adding m makes each member's capture id in the same recording differ by its index.
            const std::string capture = std::to_string(start + m);
            // Every member's log names keys[0] in the rec record, whichever member writes it.
            add(make_rec_record(room_id, set, start, keys[0].node_id(), false, std::nullopt, Json::object()));
            add(make_cap_record(room_id, capture, start, Json{{"size", 900}}, Json{{"size", 700}},
                                Json{{"kbps", 6000}, {"width", 1920}, {"height", 1080}, {"codec", "h264"}}));
            const char* series[] = {"v", "v", "m"};
            // The three pieces are v 1, v 2 and m 1. They start 0, 2,000,000 and 4,000,000 after
            // start, so rec_end at start + 6,000,000 falls right where the last one ends.
            for (int p = 0; p < 3; ++p)
                add(make_seg_record(capture, series[p], p == 2 ? 1 : p + 1, set, start + p * 2'000'000, 2'000'000,
                                    1'000'000, std::string(64, '0')));
            add(make_rec_end_record(room_id, set, false, start + 6'000'000));
        }
        // 2000 / 6 leaves 2, so members 0 and 1 write 334 notes and the other four write 333,
        // which is 2,000 in all.
        for (int e = 0; e < events / members + (m < events % members ? 1 : 0); ++e)
            add(make_event_record(base + int64_t(e) * 10'000'000 + m, "note", fmt::format("note {} #tag", e), nullptr,
                                  Json::object()));
    }

    auto t0 = std::chrono::steady_clock::now();
    // Timed apart from the rounds: this is the first call with no version.
    Json cold = state_since(*app, std::nullopt);
    const double cold_ms = ms_since(t0);

    double full_ms = 0, change_ms = 0;
    size_t full_bytes = 0, change_bytes = 0;
    uint64_t version = cold["version"].get<uint64_t>();
    for (int i = 0; i < rounds; ++i) {
        t0 = std::chrono::steady_clock::now();
        Json full = state_since(*app, std::nullopt);
        full_bytes = to_json_text(full).size();
        full_ms += ms_since(t0);
        // The change request below asks from the version this full answer just gave, with nothing
        // written in between.
        version = full["version"].get<uint64_t>();

        t0 = std::chrono::steady_clock::now();
        Json change = state_since(*app, version);
        change_bytes = to_json_text(change).size();
        change_ms += ms_since(t0);
    }
    double snapshot_ms = 0, answer_ms = 0;
    for (int i = 0; i < rounds; ++i) {
        t0 = std::chrono::steady_clock::now();
        StateSnapshot snap = state_snapshot(*app);
        snapshot_ms += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        // The version from each answer is carried into the next round, the same way as in the loop
        // above.
        version = state_history().answer(std::move(snap), version)["version"].get<uint64_t>();
        answer_ms += ms_since(t0);
    }
    // Where an unchanged pull spends its time: the member digests, the recording views (shared,
    // then as a copy), the board, and comparing two equal lists of views. The views are asked with
    // the snapshot's own inputs, so that their caches stay as the snapshot left them.
    double digests_ms = 0, sets_ms = 0, copy_ms = 0, board_ms = 0, compare_ms = 0;
    // The counter is read before the loop and again when printing, so only the builds made by
    // these rounds are reported.
    const uint64_t list_builds = recording_list_builds();
    for (int i = 0; i < rounds; ++i) {
        t0 = std::chrono::steady_clock::now();
        auto digests = member_log_digests(*app, room_id);
        digests_ms += ms_since(t0);
        const EventList room_events_list =
            std::get<0>(room_events_cache().get(std::string(room_id), digests, std::nullopt, state_sources()));
        t0 = std::chrono::steady_clock::now();
        auto shared = set_views_shared(*app, room_id, digests, room_events_list);
        sets_ms += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        Json copy = *shared;
        copy_ms += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        (void)build_board(*room_events_list, room.members);
        board_ms += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        // Nothing is printed when the two are equal, so a line here points to a copy that differs
        // from the shared views.
        if (!same_value(copy, *shared)) std::printf("views differ\n");
        compare_ms += ms_since(t0);
    }
    std::printf("room: %d members x %d recordings x 3 pieces, %d events, %zu sets\n", members, recordings, events,
                cold["full"]["sets"].size());
    std::printf("first full state (folds every log): %.1f ms\n", cold_ms);
    std::printf("full state:                 %.2f ms, %zu bytes\n", full_ms / rounds, full_bytes);
    std::printf("change list, nothing changed: %.2f ms, %zu bytes\n", change_ms / rounds, change_bytes);
    // Both totals cover the same number of rounds, so their ratio equals the ratio of the
    // per-round averages.
    std::printf("ratio change/full time: %.3f\n", change_ms / full_ms);
    std::printf("member digests: %.2f ms, recording views: %.2f ms, copying them: %.2f ms, comparing them: %.2f ms\n",
                digests_ms / rounds, sets_ms / rounds, copy_ms / rounds, compare_ms / rounds);
    std::printf("snapshot alone: %.2f ms, its change list from the history: %.2f ms\n", snapshot_ms / rounds,
                answer_ms / rounds);
    std::printf("board from the events: %.2f ms\n", board_ms / rounds);
    std::printf("recording lists put together while nothing changed: %llu\n",
                (unsigned long long)(recording_list_builds() - list_builds));

    std::error_code ec;
    // The error_code form keeps a failed removal from throwing at the end of a run that has
    // already printed.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
