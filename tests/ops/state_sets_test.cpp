#include <chrono>
#include <fstream>

#include <gmock/gmock.h>

#include "net/listings.hpp"
#include "notes/events.hpp"
#include "notes/room_events.hpp"
#include "ops/state_sets.hpp"
#include "roomlog/records.hpp"
#include "rooms/paths.hpp"
#include "rooms/room.hpp"
#include "support.hpp"

namespace qvn::testing {
namespace {

constexpr std::string_view room_id = "0a1b2c3d";
constexpr std::string_view set_id = "2026-10-19 21-30-00";
constexpr std::string_view capture = "1780000000000000";
constexpr int64_t start = 1'780'000'000'000'000;

// This PC's own part of one recording: a picture piece of 100 bytes and a voice piece of 50, of
// which only the picture piece (with both init segments) is on disk.
class RecordingView : public OpsFixture {
protected:
    void SetUp() override {
        OpsFixture::SetUp();
        me_ = own_id_text(*app_);
        Room room;
        room.id = std::string(room_id);
        room.members = {me_};
        app_->rooms.set(RoomList{{room}, std::string(room_id)});
        add(make_rec_record(room_id, set_id, start, me_, false, std::nullopt, Json::object()));
        add(make_cap_record(room_id, capture, start, Json{{"size", 10}, {"sha256", std::string(64, '1')}},
                            Json{{"size", 5}, {"sha256", std::string(64, '2')}}, Json{{"kbps", 6000}}));
        add(make_seg_record(capture, "v", 1, set_id, start, 2'000'000, 100, std::string(64, '0')));
        add(make_seg_record(capture, "m", 1, set_id, start, 2'000'000, 50, std::string(64, '0')));
        write(*capture_dir(*app_, room_id, std::string(set_id), me_, capture, "v"), {{"init.mp4", 10}, {"000001.m4s", 100}});
        write(*capture_dir(*app_, room_id, std::string(set_id), me_, capture, "m"), {{"init.mp4", 5}});
    }
    void add(const Json& record) { ASSERT_TRUE(append_room_record(*app_, room_id, record)); }
    void write(const std::filesystem::path& folder, std::vector<std::pair<std::string, size_t>> files) {
        std::filesystem::create_directories(folder);
        for (const auto& [name, size] : files) std::ofstream(folder / name) << std::string(size, 'x');
        net::forget_listing(folder);  // as every writer of a track folder does
    }
    Json views(const std::vector<Json>& events = {}) {
        return set_view_json(*app_, room_id, member_log_digests(*app_, room_id), events);
    }
    std::string me_;
};

TEST_F(RecordingView, AnOpenPartOfThisPcIsLiveAndCountsWhatIsOnDisk) {
    Json list = views();
    ASSERT_EQ(list.size(), 1u);
    const Json& view = list[0];
    EXPECT_EQ(view["id"], set_id);
    EXPECT_EQ(view["live"], true);
    EXPECT_TRUE(view["end_us"].is_null());
    EXPECT_EQ(view["start_us"], start);
    const Json& player = view["players"][0];
    EXPECT_EQ(player["recording"], true);
    EXPECT_EQ(player["have"], 110);   // the picture piece and its init segment
    EXPECT_EQ(player["total"], 165);  // both pieces and both init segments
    EXPECT_EQ(player["verified_by"], Json::array());  // not ended: never complete
    EXPECT_EQ(player["stuck"], false);
    EXPECT_EQ(player["gain_db"], (Json{{"v", 0.0}, {"m", 0.0}}));
    const Json& part = player["parts"][0];
    EXPECT_EQ(part["capture"], capture);
    EXPECT_EQ(part["v"]["path"], fmt::format("set/{}/{}/{}/v/{}", room_id, set_id, me_, capture));
    EXPECT_EQ(part["v"]["size"], 110);
    EXPECT_EQ(part["m"]["size"], 5);
    EXPECT_EQ(part["m"]["open"], false);
    EXPECT_TRUE(same_value(view["progress"], Json{{"have", 110}, {"total", 165}, {"stuck", false}}));
    EXPECT_EQ(view["shared"], false);  // nobody else in the peer table
    EXPECT_EQ(view["wanted"], false);
    EXPECT_EQ(view["declined"], false);
}

TEST_F(RecordingView, AnEndedPartMissingHereWithNobodyToAskIsStuck) {
    add(make_rec_end_record(room_id, set_id, false, start + 2'000'000));
    const Json view = views()[0];
    EXPECT_EQ(view["live"], false);
    EXPECT_EQ(view["end_us"], start + 2'000'000);
    EXPECT_EQ(view["players"][0]["stuck"], true);
    EXPECT_EQ(view["progress"]["stuck"], true);

    // With the voice piece in place the part is complete here and verified by this PC.
    write(*capture_dir(*app_, room_id, std::string(set_id), me_, capture, "m"), {{"000001.m4s", 50}});
    const Json complete = views()[0];
    EXPECT_EQ(complete["players"][0]["verified_by"], Json::array({me_}));
    EXPECT_EQ(complete["progress"]["stuck"], false);
}

TEST_F(RecordingView, EventsBelongByRecordingOrByTimeWithinTheSpan) {
    add(make_rec_end_record(room_id, set_id, false, start + 2'000'000));
    const std::vector<Json> events = {
        Json{{"key", "a/1"}, {"set", set_id}},
        Json{{"key", "a/2"}, {"local_us", start}},                // at the start
        Json{{"key", "a/3"}, {"local_us", start + 2'000'000}},    // at the end
        Json{{"key", "a/4"}, {"local_us", start + 2'000'001}},    // after it
        Json{{"key", "a/5"}, {"local_us", double(start + 1)}},    // a fractional time never matches
        Json{{"key", "a/6"}, {"set", "another"}},
        Json{{"key", "a/7"}, {"set", 3}, {"local_us", start}},  // a set of another kind: no recording
    };
    EXPECT_EQ(views(events)[0]["events"], (Json{"a/1", "a/2", "a/3"}));
}

// Every folder of the recording an hour old, so that its time counts as settled.
void age_folders(const std::filesystem::path& top) {
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    std::filesystem::last_write_time(top, old);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
        if (entry.is_directory()) std::filesystem::last_write_time(entry.path(), old);
}

// What is on disk is read again exactly when a folder it was read from changed its time, or while
// a piece is being written; until then the whole list is handed out again.
TEST_F(RecordingView, DiskFactsAreReadAgainOnlyWhenTheirFoldersMove) {
    add(make_rec_end_record(room_id, set_id, false, start + 2'000'000));
    const auto digests = [&] { return member_log_digests(*app_, room_id); };
    const auto set_folder = *recording_dir(*app_, room_id, set_id);
    const auto voice = *capture_dir(*app_, room_id, std::string(set_id), me_, capture, "m");
    age_folders(set_folder.parent_path());

    auto first = set_views_shared(*app_, room_id, digests(), nullptr);
    EXPECT_EQ((*first)[0]["progress"]["have"], 110);
    const uint64_t lists = recording_list_builds();
    EXPECT_EQ(set_views_shared(*app_, room_id, digests(), nullptr), first);  // the very same list
    EXPECT_EQ(recording_list_builds(), lists);

    // A piece that appears without moving its folder's time is not looked for...
    const auto aged = std::filesystem::last_write_time(voice);
    write(voice, {{"000001.m4s", 50}});
    std::filesystem::last_write_time(voice, aged);
    EXPECT_EQ(set_views_shared(*app_, room_id, digests(), nullptr), first);
    // ...and is found once the folder's time moves, as every rename into it does.
    std::filesystem::last_write_time(voice, aged + std::chrono::seconds(1));
    auto complete = set_views_shared(*app_, room_id, digests(), nullptr);
    EXPECT_EQ((*complete)[0]["progress"]["have"], 165);
    EXPECT_EQ((*complete)[0]["players"][0]["verified_by"], Json::array({me_}));

    // A piece being written grows in place: read every time while its ".part" is there.
    const auto picture = *capture_dir(*app_, room_id, std::string(set_id), me_, capture, "v");
    write(picture, {{"000002.m4s.part", 7}});
    age_folders(set_folder.parent_path());
    EXPECT_EQ((*set_views_shared(*app_, room_id, digests(), nullptr))[0]["players"][0]["parts"][0]["v"]["size"], 117);
    std::ofstream(picture / "000002.m4s.part", std::ios::app) << "xxx";
    const Json growing = (*set_views_shared(*app_, room_id, digests(), nullptr))[0]["players"][0]["parts"][0]["v"];
    EXPECT_EQ(growing["size"], 120);
    EXPECT_EQ(growing["open"], true);

    // The recording's folder moved away (deleted here): nothing is held any more.
    std::filesystem::rename(set_folder, set_folder.parent_path().parent_path() / "gone");
    EXPECT_EQ((*set_views_shared(*app_, room_id, digests(), nullptr))[0]["progress"]["have"], 0);
}

TEST(IntegratedLoudness, GatesTenBelowTheMean) {
    EXPECT_FALSE(integrated_loudness({}).has_value());
    EXPECT_FALSE(integrated_loudness(std::vector<uint32_t>(71, 0)).has_value());
    std::vector<uint32_t> steady(71, 0);
    steady[50] = 10;  // every block at -20 LUFS
    EXPECT_NEAR(*integrated_loudness(steady), -20.0, 1e-9);
    steady[0] = 1000;  // silence far below the gate does not pull it down
    EXPECT_NEAR(*integrated_loudness(steady), -20.0, 1e-9);
}

}  // namespace
}  // namespace qvn::testing
