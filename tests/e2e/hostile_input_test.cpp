// Hostile input against real qvn processes: a member's correctly signed note nested far past the
// JSON depth limit reaches every member without crashing anyone, and the room goes on; deep API
// bodies and a deep settings.json are refused; slow clients cannot keep the user out of the API.

#include <gtest/gtest.h>

#include "api/raw_client.hpp"
#include "e2e/qvn_process.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "roomlog/signing.hpp"

namespace qvn::e2e {
namespace {

constexpr const char* skipped_line = "nested deeper than 64 levels";

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

bool crashed(const QvnProcess& pc) { return fs::exists(pc.data_dir() / "crash.txt"); }

class DeepRecord : public JoinedRoomTest {
protected:
    DeepRecord() : JoinedRoomTest("qvn-e2e-deep") {}
    void SetUp() override {
        JoinedRoomTest::SetUp();
        if (HasFatalFailure()) return;
        // C joins A's room too.
        c_ = &start_pc("c");
        join_with_new_code(*a_, *c_);
    }
    // Every member's copy of C's log is C's own.
    bool copies_of_c_match(std::chrono::milliseconds limit) const {
        return eventually(
            [&] {
                const std::string own = read_file_text(log_of(*c_, room_, c_->id()));
                return !own.empty() && read_file_text(log_of(*a_, room_, c_->id())) == own &&
                       read_file_text(log_of(*b_, room_, c_->id())) == own;
            },
            limit, 100ms);
    }
    QvnProcess* c_ = nullptr;
};

TEST_F(DeepRecord, ANoteNestedTooDeeplyReachesEveryoneAndCrashesNoOne) {
    ASSERT_TRUE(copies_of_c_match(30s)) << c_->log_text();

    // C, as a hostile member would, signs a note whose values nest 100,000 arrays into its own log.
    const fs::path c_log = log_of(*c_, room_, c_->id());
    auto seed = read_file_text(c_->data_dir() / "key.bin");
    ASSERT_EQ(seed.size(), 32u);
    const SigningKey c_key = SigningKey::from_seed(std::span<const uint8_t, 32>(
        reinterpret_cast<const uint8_t*>(seed.data()), 32));
    std::string text = to_json_text(make_event_record(900'000, "note", "deep", Json::object(), "VALUES", Json::array()));
    text.replace(text.find("\"VALUES\""), 8, nested_arrays(100'000));
    ASSERT_GT(text.size(), 200'000u);
    ASSERT_TRUE(append_log_bytes(c_log, room_log_frame_text(c_key, room_, fs::file_size(c_log), text), LogSync::data));
    // C's program goes on writing after it.
    const std::string c_note = add_note(*c_, "after the deep one");

    // The deep note arrives: every copy of C's log holds it, verified, and C's later note shows.
    EXPECT_TRUE(copies_of_c_match(30s)) << a_->log_text() << b_->log_text();
    for (QvnProcess* pc : {a_, b_, c_}) {
        SCOPED_TRACE(pc->data_dir().string());
        EXPECT_TRUE(eventually([&] { return event_with_key(pc->state(), c_note).is_object(); }, 20s))
            << field(pc->state(), "events").dump();
        EXPECT_FALSE(event_with_key(pc->state(), c_->id() + "/900000").is_object());
        EXPECT_TRUE(eventually([&] { return pc->log_text().find(skipped_line) != std::string::npos; }, 10s))
            << pc->log_text();
    }

    // The others' notes still converge on every member.
    const std::string a_note = add_note(*a_, "from A");
    const std::string b_note = add_note(*b_, "from B");
    for (QvnProcess* pc : {a_, b_, c_}) {
        EXPECT_TRUE(eventually([&] {
            Json state = pc->state();
            return event_with_key(state, a_note).is_object() && event_with_key(state, b_note).is_object();
        }, 20s)) << field(pc->state(), "events").dump();
    }

    // A restart reads the same log again: the record stays and nothing crashes.
    const auto b_copy = read_file_text(log_of(*b_, room_, c_->id()));
    ASSERT_TRUE(restart_pc(*b_, "b"));
    EXPECT_EQ(read_file_text(log_of(*b_, room_, c_->id())), b_copy);
    EXPECT_TRUE(eventually([&] { return event_with_key(b_->state(), c_note).is_object(); }, 10s));
    for (QvnProcess* pc : {a_, b_, c_}) EXPECT_FALSE(crashed(*pc)) << read_file_text(pc->data_dir() / "crash.txt");
}

class HostileApi : public ::testing::Test {
protected:
    HostileApi() : dir_("qvn-e2e-hostile-api") {}
    void SetUp() override { ASSERT_TRUE(pc_.start(dir_.path / "pc", {})) << pc_.failure() << pc_.log_text(); }
    test::TempDir dir_;
    QvnProcess pc_;
};

TEST_F(HostileApi, BodiesNestedTooDeeplyAreRefusedAndLayoutsWithinTheLimitKept) {
    // Bodies go as raw text: building them as values would nest as deeply here.
    for (size_t depth : {20'000u, 64u}) {
        OpAnswer answer = pc_.op_raw("set_layout", R"({"layout":)" + nested_arrays(depth) + "}");
        EXPECT_EQ(answer.status, 400) << depth;
        EXPECT_EQ(string_field(answer.body, "error"), "Send a JSON object.") << depth;
    }
    // Within the body size limit.
    OpAnswer deep_values = pc_.op_raw("add_event", R"({"kind":"note","text":"x","target":{},"values":)" +
                                                       nested_arrays(30'000) + "}");
    EXPECT_EQ(deep_values.status, 400) << deep_values.raw;

    // The body object is one level: a layout 63 deep is within the limit.
    OpAnswer kept = pc_.op_raw("set_layout", R"({"layout":)" + nested_arrays(63) + "}");
    EXPECT_EQ(kept.status, 200) << kept.raw;
    EXPECT_TRUE(field(pc_.state(), "id").is_string());
    EXPECT_NE(read_file_text(pc_.data_dir() / "settings.json").find(nested_arrays(63)), std::string::npos);
    EXPECT_FALSE(crashed(pc_));
}

TEST_F(HostileApi, ASettingsFileNestedTooDeeplyDoesNotStopTheStart) {
    pc_.stop();
    std::ofstream(pc_.data_dir() / "settings.json") << R"({"name":"x","layout":)" << nested_arrays(300'000) << "}";
    ASSERT_TRUE(pc_.start(dir_.path / "pc", {})) << pc_.failure() << pc_.log_text();
    EXPECT_TRUE(field(pc_.state(), "id").is_string());
    EXPECT_FALSE(crashed(pc_));
}

TEST_F(HostileApi, EightSlowClientsDoNotKeepTheUserOut) {
    // Each sends a byte now and then, well within the read time-out; none finishes its head.
    std::vector<std::unique_ptr<test::RawConnection>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<test::RawConnection>(pc_.port()));
        ASSERT_TRUE(slow.back()->send("POST /v1/ops/state HTTP/1.1\r\n"));
    }
    for (int round = 0; round < 3; ++round) {
        for (auto& c : slow) (void)c->send("X");
        OpAnswer state = pc_.op("state");
        EXPECT_EQ(state.status, 200) << round << ": " << state.raw;
    }
}

}  // namespace
}  // namespace qvn::e2e
