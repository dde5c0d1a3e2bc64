// The Watch Party's operations through the dispatcher: their refusals, that party_act and draw
// never refuse, and what joining, acting, typing and drawing send.

#include <vector>

#include <gtest/gtest.h>

#include "net/party.hpp"
#include "ops/support.hpp"
#include "rooms/lifecycle.hpp"

namespace qvn::testing {
namespace {

// Routes every message the party code sends into sent_ instead of out of the process, so each test
// can count and inspect what a dispatcher call sent.
class PartyOps : public OpsFixture {
protected:
    void SetUp() override {
        OpsFixture::SetUp();
        // The hooks are saved before send is replaced, so TearDown can put back exactly what was
        // installed before this test.
        saved_ = net::party_io();
        net::party_io().send = [this](App&, const Json& message) { sent_.push_back(message); };
    }
    void TearDown() override {
        // Restored before the base teardown, so no later test sends through a lambda that captures
        // this destroyed fixture.
        net::party_io() = saved_;
        OpsFixture::TearDown();
    }
    net::PartyIo saved_;
    std::vector<Json> sent_;
};

// Before any room exists, party_on refuses both ways, while party_act and draw answer null and
// send nothing.
TEST_F(PartyOps, RefusalsAndWhatNeverRefuses) {
    EXPECT_EQ(refusal_of(run("party_on", Json{{"on", true}})), "Join a room first.");
    EXPECT_EQ(refusal_of(run("party_on", Json{{"on", false}})), "Join a room first.");
    EXPECT_TRUE(is_value(run("party_act", Json{{"view", Json{{"set", "R"}}}}), nullptr));
    EXPECT_TRUE(is_value(run("draw", Json{{"stroke", Json::array({1, 2})}}), nullptr));
    EXPECT_TRUE(sent_.empty());

    const std::string room = make_room(*app_, "Team");
    // Missing on, a string, null and the integer 1 are all refused: party_on and party_typing
    // accept only a JSON boolean.
    const Json bad[] = {Json::object(), Json{{"on", "yes"}}, Json{{"on", nullptr}}, Json{{"on", 1}}};
    for (const Json& args : bad) {
        EXPECT_EQ(refusal_of(run("party_on", args)), "on is missing or not valid.") << args;
        EXPECT_EQ(refusal_of(run("party_typing", args)), "on is missing or not valid.") << args;
    }
    EXPECT_FALSE(app_->party.get().on);
    // Off: draw sends nothing, an act stores nothing.
    EXPECT_TRUE(is_value(run("draw", Json::object()), nullptr));
    EXPECT_TRUE(is_value(run("party_act", Json("not an object")), nullptr));
    EXPECT_TRUE(sent_.empty());
    EXPECT_TRUE(app_->party.get().shared.is_null());
}

TEST_F(PartyOps, JoiningActingTypingAndDrawingSend) {
    const std::string room = make_room(*app_, "Team");
    ASSERT_TRUE(is_value(run("party_on", Json{{"on", true}}), nullptr));
    ASSERT_EQ(sent_.size(), 1u);
    const Json& joined = sent_[0]["shared"];
    // The join message carries the whole shared state of 13 fields, with seq at 0 and a negative
    // stamp; the first act below gets seq 1 and a positive stamp.
    EXPECT_EQ(joined.size(), 13u);
    EXPECT_EQ(joined["seq"], 0);
    EXPECT_LT(joined["stamp"].get<int64_t>(), 0);
    EXPECT_EQ(joined["origin"], own_id_text(*app_));
    EXPECT_TRUE(joined["set"].is_null());
    EXPECT_EQ(sent_[0]["room"], room);

    ASSERT_TRUE(is_value(run("party_act", Json{{"view", Json{{"set", "R"}, {"playing", true}}}}), nullptr));
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[1]["shared"]["seq"], 1);
    EXPECT_GT(sent_[1]["shared"]["stamp"].get<int64_t>(), 0);

    ASSERT_TRUE(is_value(run("party_typing", Json{{"on", true}}), nullptr));
    EXPECT_EQ(sent_.back()["typing"], true);

    ASSERT_TRUE(is_value(run("draw", Json::object()), nullptr));
    // A draw without a stroke still sends, with stroke as null.
    EXPECT_EQ(sent_.back(), (Json{{"t", "draw"}, {"room", room}, {"stroke", nullptr}}));

    // Leaving sends nothing and keeps the view; leaving the room turns the party off.
    const size_t before = sent_.size();
    ASSERT_TRUE(is_value(run("party_on", Json{{"on", false}}), nullptr));
    EXPECT_EQ(sent_.size(), before);
    EXPECT_EQ(app_->party.get().shared["set"], "R");
    // Turning on again with a view starts seq over at 0.
    ASSERT_TRUE(is_value(run("party_on", Json{{"on", true}, {"view", Json{{"set", "R"}}}}), nullptr));
    EXPECT_EQ(app_->party.get().shared["seq"], 0);
    // The hook is installed only around leave_room and cleared at once, so no other test leaves
    // the room through it.
    room_hooks().watch_party_off = [](App& app) { net::party_off(app); };
    leave_room(*app_);
    room_hooks().watch_party_off = nullptr;
    EXPECT_FALSE(app_->party.get().on);
}

}  // namespace
}  // namespace qvn::testing
