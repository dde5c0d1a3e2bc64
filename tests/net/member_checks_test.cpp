// Member checks and reports: which check answers count, how a report request's outcome reads, and
// the exchanges with scripted members that answer, answer badly or stay silent.

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "net/member_checks.hpp"
#include "net/peer_requests.hpp"
#include "net/peer_table.hpp"
#include "quic/fake.hpp"
#include "quic/quic_helpers.hpp"

namespace qvn::net {
namespace {

using namespace std::chrono_literals;
using quic::testing::Runtime;
using quic::testing::seed_of;

TEST(MemberChecks, OnlyAnAnswerWithAPcArrayCounts) {
    EXPECT_EQ(check_answer(R"({"net":[1],"pc":[],"more":true})"), parse_json(R"({"net":[1],"pc":[],"more":true})").value());
    for (const char* bad : {R"({"pc":{}})", R"({"pc":null,"net":[]})", R"({"net":[]})", "[1]", "not json", ""})
        EXPECT_EQ(check_answer(bad), Json(nullptr)) << bad;
}

TEST(MemberReports, HowAnOutcomeReads) {
    EXPECT_EQ(report_text(std::string("all well\n")), "all well\n");
    EXPECT_EQ(report_text(std::string("a\xff" "b")), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(report_text(std::string()), "no report");
    EXPECT_EQ(report_text(Result<std::string>(error("the connection closed"))), "no report: the connection closed");
    EXPECT_EQ(report_text(Result<std::string>(error(std::string(request_timed_out)))),
              "no report: deadline has elapsed");
}

// Members scripted over the in-memory network: each answers the first request it gets with its
// script's bytes, or reads it and never answers.
struct Script {
    std::optional<std::string> answer;  // none: silent
};

asio::awaitable<void> scripted_member(std::shared_ptr<quic::PeerConn> conn, Script script,
                                      std::shared_ptr<std::string> asked,
                                      std::shared_ptr<std::shared_ptr<quic::BiStream>> held) {
    auto s = co_await conn->accept_bi(quic::deadline_in(30s));
    if (!s) co_return;
    std::shared_ptr<quic::BiStream> stream = *s;
    auto request = co_await stream->read_to_end(request_limit, quic::deadline_in(30s));
    if (request) *asked = *request;
    if (!script.answer) {
        // Keeps the stream open without a word until the test ends.
        *held = stream;
        co_return;
    }
    (void)co_await stream->write(std::move(*script.answer), true, quic::deadline_in(5s));
    (void)co_await stream->wait_delivered(quic::deadline_in(5s));
}

class ScriptedMembers : public ::testing::Test {
protected:
    void TearDown() override {
        held_.clear();
        for (auto& conn : far_) conn->close(0, "done");
        self_->close();
        for (auto& ep : members_) ep->close();
    }
    // A member with a live connection in this PC's table, answering as `script` says; its id text.
    std::string add_member(Script script) {
        auto ep = fake_->add(seed_of(uint8_t(10 + members_.size())));
        members_.push_back(ep);
        auto conn = rt_.run(self_->connect(quic::DialTarget{ep->node_id(), {}, {}}, quic::deadline_in(1s))).value();
        auto far = rt_.run(ep->accept(quic::deadline_in(1s))).value();
        far_.push_back(far);
        asked_.push_back(std::make_shared<std::string>());
        held_.push_back(std::make_shared<std::shared_ptr<quic::BiStream>>());
        rt_.spawn(scripted_member(far, std::move(script), asked_.back(), held_.back()));
        app_.peers.with([&](std::vector<PeerEntry>& peers) {
            peers.push_back(peer_entry_new(ep->node_id(), "m"));
            peers.back().connection = conn;
        });
        return quic::node_id_hex(ep->node_id());
    }

    Runtime rt_;
    std::shared_ptr<quic::FakeNetwork> fake_ = quic::FakeNetwork::make();
    std::shared_ptr<quic::Endpoint> self_ = fake_->add(seed_of(1));
    std::vector<std::shared_ptr<quic::Endpoint>> members_;
    std::vector<std::shared_ptr<quic::PeerConn>> far_;
    std::vector<std::shared_ptr<std::string>> asked_;
    std::vector<std::shared_ptr<std::shared_ptr<quic::BiStream>>> held_;
    App app_{SigningKey::from_seed(seed_of(1))};
};

TEST_F(ScriptedMembers, ReportsComeInPeerOrderAndASilentMemberRunsOutItsLimit) {
    const std::string first = add_member({"all well\n"});
    const std::string silent = add_member({std::nullopt});
    const std::string broken = add_member({std::string("bad \xff\xfe bytes")});
    const std::string empty = add_member({std::string()});

    const auto asked = std::chrono::steady_clock::now();
    const auto reports = report_all_members(app_);
    const auto took = std::chrono::steady_clock::now() - asked;

    ASSERT_EQ(reports.size(), 4u);
    const std::vector<MemberReport> expected = {
        {first.substr(0, 10), "all well\n"},
        {silent.substr(0, 10), "no report: deadline has elapsed"},
        {broken.substr(0, 10), "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
        {empty.substr(0, 10), "no report"},
    };
    EXPECT_EQ(reports, expected);
    for (const auto& request : asked_) EXPECT_EQ(parse_json(*request), (Json{{"t", "report"}})) << *request;
    // All at once: the silent member's limit bounds the wait, not the sum.
    EXPECT_GE(took, report_limit - 500ms);
    EXPECT_LT(took, report_limit + 8s);
}

TEST_F(ScriptedMembers, NoConnectedMemberGivesNoReports) {
    EXPECT_TRUE(report_all_members(app_).empty());
}

TEST_F(ScriptedMembers, AMembersCheckIsItsWholeAnswerWhenItsPcIsAnArray) {
    const std::string good = add_member({R"({"net":[{"level":"ok"}],"pc":[],"extra":1})"});
    const std::string no_array = add_member({R"({"net":[],"pc":"fine"})"});
    const std::string not_json = add_member({"{\"pc\":["});
    EXPECT_EQ(check_member(app_, good), parse_json(R"({"net":[{"level":"ok"}],"pc":[],"extra":1})").value());
    EXPECT_EQ(parse_json(*asked_[0]), (Json{{"t", "check"}}));
    EXPECT_EQ(check_member(app_, no_array), Json(nullptr));
    EXPECT_EQ(check_member(app_, not_json), Json(nullptr));

    // A member without a connection answers null at once.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(check_member(app_, std::string(64, 'a')), Json(nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
}

}  // namespace
}  // namespace qvn::net
