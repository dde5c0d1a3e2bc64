// Looking beyond this PC between real qvn: the operation `check` shows a member's environment
// check on the asking PC, and the diagnostics for everyone gather each connected member's report,
// a frozen member's with the passed limit.

#include <gtest/gtest.h>

#include <signal.h>

#include "e2e/qvn_process.hpp"

namespace qvn::e2e {
namespace {

class MemberChecks : public JoinedRoomTest {
protected:
    MemberChecks() : JoinedRoomTest("qvn-e2e-checks") {}
    void TearDown() override {
        // A frozen member must take its SIGTERM.
        for (pid_t pid : frozen_) ::kill(pid, SIGCONT);
        JoinedRoomTest::TearDown();
    }
    // The diagnostics text `pc`'s local API gives.
    static std::string diagnostics(const QvnProcess& pc, const std::string& query) {
        const std::string request = "GET /v1/diagnostics" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(pc.port()) + "\r\nAuthorization: Bearer " + pc.token() +
                                    "\r\nConnection: close\r\n\r\n";
        test::RawAnswer answer = test::exchange(pc.port(), request, 120s);
        EXPECT_EQ(answer.status, 200) << answer.raw;
        return string_field(parse_json(answer.body).value_or(Json()), "text").value_or("");
    }
    std::vector<pid_t> frozen_;
};

// The text under `head` up to the next member's heading.
std::string section(const std::string& text, const std::string& head) {
    const size_t at = text.find(head);
    if (at == std::string::npos) return "";
    const size_t from = at + head.size();
    return text.substr(from, text.find("\n=== member ", from) - from);
}

bool is_check(const Json& answer) {
    return field(answer, "pc").is_array() && field(answer, "net").is_array() && !field(answer, "pc").empty();
}

TEST_F(MemberChecks, CheckShowsTheMembersAnswerOnTheAskingPc) {
    // B asks for the member its own window lists.
    ASSERT_TRUE(connected_to(*b_, a_->id())) << b_->state().dump();
    OpAnswer member = b_->op("check", Json{{"id", a_->id()}}, 90s);
    ASSERT_EQ(member.status, 200) << member.raw;
    EXPECT_TRUE(is_check(member.body)) << member.raw;

    // Its own id and no id both check this PC.
    for (const Json& args : {Json{{"id", b_->id()}}, Json::object(), Json{{"id", 5}}}) {
        OpAnswer own = b_->op("check", args, 90s);
        ASSERT_EQ(own.status, 200) << own.raw;
        EXPECT_TRUE(is_check(own.body)) << args.dump() << " " << own.raw;
    }

    // A member without a connection gives null at once, and the operation does not refuse.
    const auto asked = std::chrono::steady_clock::now();
    OpAnswer stranger = b_->op("check", Json{{"id", std::string(64, 'c')}}, 90s);
    EXPECT_EQ(stranger.status, 200) << stranger.raw;
    EXPECT_TRUE(stranger.body.is_null()) << stranger.raw;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

TEST_F(MemberChecks, EveryonesReportsHoldEachMemberAndAFrozenOneRunsOutItsLimit) {
    QvnProcess& c = start_pc("c");
    join_with_new_code(*a_, c);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return connected_to(*b_, c.id()) && connected_to(*b_, a_->id()); }, 40s))
        << b_->state().dump();

    const std::string own_only = diagnostics(*b_, "");
    EXPECT_EQ(own_only.find("=== this PC ==="), std::string::npos);

    // C stops answering anything while its connection stays up.
    ASSERT_EQ(::kill(c.pid(), SIGSTOP), 0);
    frozen_.push_back(c.pid());
    const auto asked = std::chrono::steady_clock::now();
    const std::string text = diagnostics(*b_, "?everyone=true");
    const auto took = std::chrono::steady_clock::now() - asked;
    ::kill(c.pid(), SIGCONT);

    ASSERT_EQ(text.rfind("=== this PC ===\nqo-mirrowen ", 0), 0u) << text.substr(0, 300);
    const std::string a_head = "\n=== member " + a_->id().substr(0, 10) + " ===\n";
    const std::string c_head = "\n=== member " + c.id().substr(0, 10) + " ===\n";
    ASSERT_NE(text.find(a_head), std::string::npos) << text;
    ASSERT_NE(text.find(c_head), std::string::npos) << text;
    EXPECT_EQ(section(text, a_head).rfind("qo-mirrowen ", 0), 0u) << section(text, a_head).substr(0, 300);
    EXPECT_EQ(section(text, c_head), "no report: deadline has elapsed\n");
    // The requests ran at once: the frozen member's limit bounds the wait.
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 60s);
}

}  // namespace
}  // namespace qvn::e2e
