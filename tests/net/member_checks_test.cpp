// Member checks and reports: which check answers count, and how a report request's outcome reads.

#include <gtest/gtest.h>

#include "net/member_checks.hpp"
#include "net/peer_requests.hpp"

namespace qvn::net {
namespace {

// The parsed answer is returned only when "pc" is an array. Anything else, including text that
// does not parse and empty text, gives a null Json.
TEST(MemberChecks, OnlyAnAnswerWithAPcArrayCounts) {
    EXPECT_EQ(check_answer(R"({"net":[1],"pc":[],"more":true})"), parse_json(R"({"net":[1],"pc":[],"more":true})").value());
    for (const char* bad : {R"({"pc":{}})", R"({"pc":null,"net":[]})", R"({"net":[]})", "[1]", "not json", ""})
        EXPECT_EQ(check_answer(bad), Json(nullptr)) << bad;
}

// Bytes that are not UTF-8 become U+FFFD. An empty report reads "no report", and an error is
// appended after "no report: ". request_timed_out reads as "deadline has elapsed".
TEST(MemberReports, HowAnOutcomeReads) {
    EXPECT_EQ(report_text(std::string("all well\n")), "all well\n");
    EXPECT_EQ(report_text(std::string("a\xff" "b")), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(report_text(std::string()), "no report");
    EXPECT_EQ(report_text(Result<std::string>(error("the connection closed"))), "no report: the connection closed");
    EXPECT_EQ(report_text(Result<std::string>(error(std::string(request_timed_out)))),
              "no report: deadline has elapsed");
}

}  // namespace
}  // namespace qvn::net
