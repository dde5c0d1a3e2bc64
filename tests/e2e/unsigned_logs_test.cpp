// A data folder an older version left behind: its rooms in unsigned logs. The real qvn opens it
// with the rooms as they were, in this PC's own signed log, and keeps the old files of a room it
// could not carry over.

#include <gtest/gtest.h>

#include "e2e/qvn_process.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "roomlog/signing.hpp"
#include "support/unsigned_logs.hpp"

namespace qvn::e2e {
namespace {

constexpr const char* kSet = "2026-01-02 10-00-00";
const std::string kMemberB(64, 'b');

bool has_text(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

const Json* find_by(const Json& list, const std::string& key, const std::string& value) {
    if (!list.is_array()) return nullptr;
    for (const Json& item : list)
        if (string_field(item, key) == value) return &item;
    return nullptr;
}

class UnsignedLogs : public ::testing::Test {
protected:
    test::TempDir dir_{"qvn-e2e-unsigned"};
    QvnProcess pc_;

    bool start() {
        bool up = pc_.start(dir_.path, QvnProcess::Options{});
        EXPECT_TRUE(up) << pc_.failure() << "\n" << pc_.log_text();
        return up;
    }

    // A room made on this PC, then turned into what an older version kept: its signed log and
    // digests gone, the member B listed, and unsigned logs of this PC and of B last written three
    // days ago. The room's id.
    std::string old_room(const std::string& name) {
        OpAnswer made = pc_.op("create_room", Json{{"name", "New " + name}});
        EXPECT_EQ(made.status, 200) << made.raw;
        return room_of(pc_);
    }

    void make_old(const std::string& room, const std::string& me, const std::string& name) {
        const fs::path folder = *room_path(pc_.data_dir(), room);
        fs::remove_all(folder / "logs");
        fs::remove_all(folder / "digests");
        const int64_t t = 1'760'000'000'000'000;
        test::write_unsigned_log(
            folder, me,
            {make_room_name_record(name, t),
             make_event_record(t + 1, "board", "rush #mid", Json::object(), Json{{"card", "c:plan"}, {"pos", 1.0}},
                               Json::array({"mid"})),
             make_rec_record(room, kSet, t + 2, me, false, std::nullopt, Json::object()),
             make_cap_record(room, "1", t + 2, Json::object(), Json::object(), Json{{"fps", 30}}),
             make_seg_record("1", "v", 1, kSet, t + 2, 2'000'000, 1000, std::string(64, 'a')),
             make_rec_end_record(room, kSet, true, t + 3'000'000)});
        test::write_pending_log(folder, {make_offset_record(kMemberB, 500, 10, t)});
        test::write_unsigned_log(folder, kMemberB, {make_room_name_record("older name", t - 1)});
        const auto three_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(72);
        for (const fs::path& p : unsigned_files(room)) fs::last_write_time(p, three_days_ago);

        // rooms.json names B as a member too.
        const fs::path list = pc_.data_dir() / "rooms.json";
        Json rooms = parse_json(read_file_text(list)).value_or(Json());
        for (Json& r : rooms["list"])
            if (string_field(r, "id") == room) r["members"].push_back(kMemberB);
        std::ofstream(list, std::ios::trunc) << rooms.dump();
    }

    std::vector<fs::path> unsigned_files(const std::string& room) const {
        const fs::path folder = *room_path(pc_.data_dir(), room);
        return {folder / "logs" / (pc_.id() + ".bin"), folder / "logs" / (kMemberB + ".bin"), folder / "pending.bin"};
    }
};

TEST_F(UnsignedLogs, ARoomOfAnOlderVersionOpensFromThisPCsSignedLog) {
    ASSERT_TRUE(start());
    const std::string me = string_field(pc_.state(), "id").value_or("");
    ASSERT_EQ(me.size(), 64u);
    const std::string room = old_room("Lab");
    ASSERT_FALSE(room.empty());
    pc_.stop();
    make_old(room, me, "Old Lab");

    ASSERT_TRUE(start());
    const Json state = pc_.state();
    EXPECT_EQ(string_field(field(state, "room"), "name"), "Old Lab") << state.dump();
    const Json* card = find_by(field(state, "board"), "card", "c:plan");
    ASSERT_NE(card, nullptr) << field(state, "board").dump();
    EXPECT_EQ(string_field(*card, "text"), "rush #mid");
    EXPECT_EQ(string_field(*card, "by"), me);
    ASSERT_TRUE(eventually([&] { return find_by(field(pc_.state(), "sets"), "id", kSet) != nullptr; }, 15s))
        << field(pc_.state(), "sets").dump();

    const fs::path own = log_of(pc_, room, me);
    const std::string text = pc_.log_text();
    EXPECT_TRUE(has_text(text, "room " + room + " starts a signed log with 6 records from its unsigned logs")) << text;
    pc_.stop();

    // The log verifies under this PC's key, frame by frame at its offsets.
    const std::string bytes = read_file_text(own);
    ASSERT_FALSE(bytes.empty());
    const auto key = public_key_from_node_id(me);
    ASSERT_TRUE(key);
    EXPECT_EQ(verify_log_frames(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0, room, *key),
              bytes.size());

    // A second start finds everything carried over already.
    ASSERT_TRUE(start());
    EXPECT_EQ(string_field(field(pc_.state(), "room"), "name"), "Old Lab");
    pc_.stop();
    EXPECT_EQ(read_file_text(own), bytes);
    const std::string again = pc_.log_text();
    EXPECT_EQ(count_of(again, "starts a signed log with"), 1u) << again;
    EXPECT_FALSE(has_text(again, "board and recording records from its unsigned logs")) << again;
}

TEST_F(UnsignedLogs, ARoomWhoseMigrationFailedKeepsItsUnsignedFiles) {
    ASSERT_TRUE(start());
    const std::string me = string_field(pc_.state(), "id").value_or("");
    const std::string failing = old_room("Broken");
    const std::string carried = old_room("Fine");
    ASSERT_FALSE(failing.empty());
    ASSERT_NE(failing, carried);
    pc_.stop();
    make_old(failing, me, "Old Broken");
    make_old(carried, me, "Old Fine");
    // This PC's own log of the failing room cannot be read: a folder stands in its place.
    fs::create_directories(log_of(pc_, failing, me) / "inside");

    ASSERT_TRUE(start());
    ASSERT_EQ(room_of(pc_), carried);
    EXPECT_EQ(string_field(field(pc_.state(), "room"), "name"), "Old Fine");
    EXPECT_TRUE(fs::is_regular_file(log_of(pc_, carried, me)));
    for (const fs::path& p : unsigned_files(failing)) EXPECT_TRUE(fs::is_regular_file(p)) << p;
    EXPECT_FALSE(has_text(pc_.log_text(), "room " + failing + " starts a signed log"));
    pc_.stop();

    // The next start tries again once the log can be written.
    fs::remove_all(log_of(pc_, failing, me));
    ASSERT_TRUE(start());
    ASSERT_EQ(pc_.op("enter_room", Json{{"id", failing}}).status, 200);
    EXPECT_EQ(string_field(field(pc_.state(), "room"), "name"), "Old Broken");
    EXPECT_TRUE(has_text(pc_.log_text(), "room " + failing + " starts a signed log with 6 records"));
}

}  // namespace
}  // namespace qvn::e2e
