// Damaged files in a real qvn's data folder, as a crash, a bad disk or a careless hand leaves
// them: nothing the user had is lost, nothing good is overwritten, and the user is told.

#include <gtest/gtest.h>

#include <functional>

#include "e2e/qvn_process.hpp"
#include "rooms/paths.hpp"

namespace qvn::e2e {
namespace {

// The entries of `folder` whose names start with `prefix`.
std::vector<fs::path> named(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
}

std::string recovery(const QvnProcess& pc) { return string_field(pc.state(), "recovery").value_or(""); }

const Json* listed_room(const Json& state, const std::string& id) {
    const Json& rooms = field(state, "rooms");
    if (!rooms.is_array()) return nullptr;
    for (const Json& r : rooms)
        if (string_field(r, "id") == id) return &r;
    return nullptr;
}

class DamagedFiles : public JoinedRoomTest {
protected:
    DamagedFiles() : JoinedRoomTest("qvn-e2e-damaged") {}
};

TEST_F(DamagedFiles, RoomListIsKeptAsideAndTheRoomComesBackFromItsLogs) {
    OpAnswer renamed = a_->op("rename_room", Json{{"name", "Blue Team"}});
    ASSERT_EQ(renamed.status, 200) << renamed.raw;
    ASSERT_TRUE(eventually([&] { return string_field(field(b_->state(), "room"), "name") == "Blue Team"; }, 20s))
        << b_->log_text();

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        bool is_folder;
    };
    const std::vector<Case> cases = {
        {"truncated", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << R"({"active":"ab12","list":[{"id)"; },
         false},
        {"garbage", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << std::string("\x89\xff\x00\x17 rooms", 10); },
         false},
        {"a folder", [](const fs::path& p) {
             fs::remove(p);
             fs::create_directories(p / "inside");
         },
         true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        b_->stop();
        const fs::path file = b_->data_dir() / "rooms.json";
        for (const auto& old : named(b_->data_dir(), "rooms.json.damaged-")) fs::remove_all(old);
        c.damage(file);
        const std::string damaged = c.is_folder ? "" : read_file_text(file);
        ASSERT_TRUE(restart_pc(*b_, "b"));

        // B lists the room again, named as its logs name it, and tells its user where the file went.
        Json state = b_->state();
        const Json* room = listed_room(state, room_);
        ASSERT_NE(room, nullptr) << state.dump();
        EXPECT_EQ(string_field(*room, "name"), "Blue Team");
        auto kept = named(b_->data_dir(), "rooms.json.damaged-");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(fs::is_directory(kept[0]), c.is_folder);
        if (!c.is_folder) EXPECT_EQ(read_file_text(kept[0]), damaged);
        EXPECT_NE(recovery(*b_).find(kept[0].filename().string()), std::string::npos) << recovery(*b_);
        // rooms.json holds the room with both members again.
        ASSERT_TRUE(eventually([&] { return fs::is_regular_file(file); }, 15s));
        const std::string saved = read_file_text(file);
        EXPECT_NE(saved.find(a_->id()), std::string::npos) << saved;
        EXPECT_NE(saved.find(b_->id()), std::string::npos) << saved;
    }

    // The members came back too: entering the room, B reaches A again.
    OpAnswer entered = b_->op("enter_room", Json{{"id", room_}});
    ASSERT_EQ(entered.status, 200) << entered.raw;
    EXPECT_TRUE(eventually([&] { return connected_to(*b_, a_->id()); }, 30s)) << b_->log_text();
}

TEST_F(DamagedFiles, RepairKeepsTheCutFramesAndTheOwnLogIsTakenBack) {
    for (int i = 0; i < 6; ++i) {
        OpAnswer added = a_->op("add_event", Json{{"kind", "note"}, {"text", "note " + std::to_string(i)}, {"target", Json::object()}});
        ASSERT_EQ(added.status, 200) << added.raw;
    }
    const fs::path own = log_of(*a_, room_, a_->id());
    ASSERT_TRUE(eventually([&] {
        const std::string mine = read_file_text(own);
        return !mine.empty() && read_file_text(log_of(*b_, room_, a_->id())) == mine;
    }, 20s, 100ms)) << b_->log_text();

    a_->stop();
    const std::string original = read_file_text(own);
    std::string damaged = original;
    for (size_t i = 0; i < 16; ++i) damaged[damaged.size() / 2 + i] ^= 0x5a;
    std::ofstream(own, std::ios::binary | std::ios::trunc) << damaged;
    ASSERT_TRUE(restart_pc(*a_, "a"));

    // What the repair cut lies beside the log, and the log says so.
    auto side = named(own.parent_path(), own.filename().string() + ".cut-");
    ASSERT_EQ(side.size(), 1u);
    const std::string cut = read_file_text(side[0]);
    ASSERT_FALSE(cut.empty());
    EXPECT_EQ(cut, damaged.substr(damaged.size() - cut.size()));
    EXPECT_NE(a_->log_text().find("bytes that followed were cut and kept in"), std::string::npos);

    // A takes its own history back from B before it writes anything new (the sync rounds go on
    // writing clock records after it).
    ASSERT_TRUE(eventually([&] { return read_file_text(own).rfind(original, 0) == 0; }, 30s)) << a_->log_text();
    ASSERT_TRUE(eventually([&] { return a_->log_text().find("checked against a member's copy") != std::string::npos; }, 15s));
    OpAnswer added = a_->op("add_event", Json{{"kind", "note"}, {"text", "after the repair"}, {"target", Json::object()}});
    ASSERT_EQ(added.status, 200) << added.raw;
    ASSERT_GT(read_file_text(own).size(), original.size());
    // B takes the new record: A's history did not fork.
    EXPECT_TRUE(eventually([&] {
        const std::string mine = read_file_text(own);
        return read_file_text(log_of(*b_, room_, a_->id())) == mine;
    }, 20s, 100ms)) << b_->log_text();
    // (B appends only frames that verify under A's key at their offsets.)
    EXPECT_NE(read_file_text(log_of(*b_, room_, a_->id())).find("after the repair"), std::string::npos);
}

// One PC is enough for the files only it reads.
class DamagedOwnFiles : public ::testing::Test {
protected:
    test::TempDir dir_{"qvn-e2e-own-files"};
    QvnProcess pc_;
    bool start(Json settings = Json::object()) {
        QvnProcess::Options options;
        options.settings = std::move(settings);
        bool up = pc_.start(dir_.path, options);
        EXPECT_TRUE(up) << pc_.failure() << "\n" << pc_.log_text();
        return up;
    }
};

TEST_F(DamagedOwnFiles, SettingsAreKeptAsideAndWrittenOnlyByTheUsersChange) {
    ASSERT_TRUE(start(Json{{"name", "Ann"}}));
    EXPECT_EQ(string_field(pc_.state(), "name"), "Ann");
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
    };
    const std::vector<Case> cases = {
        {"truncated", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << R"({"api":true,"api_token":"ab)"; }},
        {"not an object", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << R"(["Ann"])"; }},
        {"a folder", [](const fs::path& p) {
             fs::remove(p);
             fs::create_directories(p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pc_.stop();
        const fs::path file = pc_.data_dir() / "settings.json";
        for (const auto& old : named(pc_.data_dir(), "settings.json.damaged-")) fs::remove_all(old);
        c.damage(file);
        const std::string damaged = fs::is_directory(file) ? "" : read_file_text(file);
        // rooms.json comes back in the watcher's first round: by then settings.json would have too.
        fs::remove(pc_.data_dir() / "rooms.json");
        ASSERT_TRUE(start());

        EXPECT_EQ(string_field(pc_.state(), "name"), "");
        auto kept = named(pc_.data_dir(), "settings.json.damaged-");
        ASSERT_EQ(kept.size(), 1u);
        if (!damaged.empty()) EXPECT_EQ(read_file_text(kept[0]), damaged);
        const std::string notice = recovery(pc_);
        EXPECT_NE(notice.find("default settings"), std::string::npos) << notice;
        EXPECT_NE(notice.find(kept[0].filename().string()), std::string::npos) << notice;
        ASSERT_TRUE(eventually([&] { return fs::exists(pc_.data_dir() / "rooms.json"); }, 15s));
        EXPECT_FALSE(fs::exists(file)) << "written again without a change of the user's";

        // The user's change writes it, and the damaged copy stays.
        OpAnswer named_op = pc_.op("set_name", Json{{"name", "Bo"}});
        ASSERT_EQ(named_op.status, 200) << named_op.raw;
        ASSERT_TRUE(fs::is_regular_file(file));
        EXPECT_EQ(string_field(parse_json(read_file_text(file)).value_or(Json()), "name"), "Bo");
        EXPECT_TRUE(fs::exists(kept[0]));
    }
}

TEST_F(DamagedOwnFiles, ARoomWhoseLogCannotBeReadOpensWithANoticeNamingIt) {
    ASSERT_TRUE(start());
    OpAnswer made = pc_.op("create_room", Json{{"name", "Lab"}});
    ASSERT_EQ(made.status, 200) << made.raw;
    OpAnswer renamed = pc_.op("rename_room", Json{{"name", "Night Lab"}});
    ASSERT_EQ(renamed.status, 200) << renamed.raw;
    const std::string room = room_of(pc_);
    const fs::path own = log_of(pc_, room, pc_.id());
    ASSERT_TRUE(eventually([&] { return fs::exists(own); }, 10s));
    EXPECT_EQ(string_field(pc_.state(), "notice"), "");
    pc_.stop();

    // The log's place holds something no file read gets through.
    fs::remove(own);
    fs::create_directories(own / "inside");
    ASSERT_TRUE(start());
    ASSERT_EQ(room_of(pc_), room);
    const std::string notice = string_field(pc_.state(), "notice").value_or("");
    EXPECT_NE(notice.find("\"Night Lab\""), std::string::npos) << notice;

    // Entering it again tells the user again.
    auto warnings = [&] {
        const std::string text = pc_.log_text();
        size_t n = 0;
        for (size_t at = text.find("of its logs could not be read"); at != std::string::npos;
             at = text.find("of its logs could not be read", at + 1))
            ++n;
        return n;
    };
    const size_t before = warnings();
    EXPECT_GE(before, 1u);
    ASSERT_EQ(pc_.op("close_room", Json{{"id", room}}).status, 200);
    ASSERT_EQ(pc_.op("enter_room", Json{{"id", room}}).status, 200);
    EXPECT_EQ(warnings(), before + 1);
    EXPECT_NE(string_field(pc_.state(), "notice").value_or("").find("\"Night Lab\""), std::string::npos);
}

}  // namespace
}  // namespace qvn::e2e
