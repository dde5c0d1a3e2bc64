// The diagnostics report and the data-flow report of a PC in a room, read through the local API.

#include <gtest/gtest.h>

#include "e2e/qvn_process.hpp"

namespace qvn::e2e {
namespace {

using namespace std::chrono_literals;

class DiagnosticsTest : public RoomTest {
protected:
    void SetUp() override {
        RoomTest::SetUp();
        if (HasFatalFailure()) return;
        a_ = &start_pc("a");
        b_ = &start_pc("b");
        code_ = room_and_code(*a_);
        ASSERT_FALSE(code_.empty());
        join_with_code(*a_, *b_, code_);
    }
    QvnProcess* a_ = nullptr;
    QvnProcess* b_ = nullptr;
    std::string code_;
};

TEST_F(DiagnosticsTest, ReportHidesIdsAddressesAndFolders) {
    OpAnswer report = a_->op("debug_report", Json{{"save", false}}, 90s);
    ASSERT_EQ(report.status, 200) << report.raw;
    ASSERT_TRUE(report.body.is_string()) << report.raw;
    const std::string text = report.body.get<std::string>();

    // The pieces, in their order.
    size_t at = 0;
    for (const char* piece : {"qo-mirrowen 0.65.0 on linux", "\nprevious version ", "\nffmpeg ", "\npeers ",
                              "\n\nenvironment check\n", "Windows version [", "Relay server [", "\nencoder ",
                              "\nencoder probe [", "\nendpoint {", "\ntransfers\n", "\nmessages\n", "\nevents\n",
                              "\nhardware: ", "\nwhere data goes\n", "  local API: on, this PC only\n",
                              "\nrecent errors\n", "\n\njobs\n", "\n\nrecent crashes\n", "\n\nrecent log\n"}) {
        size_t found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << text;
        at = found + 1;
    }
    // The relay answered the address discovery over UDP.
    EXPECT_NE(text.find("Relay server [ok]\n  [ok] A relay server is reachable\nUDP [ok]\n  [ok] UDP works\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<this PC>"), std::string::npos);
    EXPECT_NE(text.find("<member 1>"), std::string::npos) << text;

    const std::vector<std::string> secrets{a_->id(),
                                           a_->id().substr(0, 10),
                                           b_->id(),
                                           b_->id().substr(0, 10),
                                           a_->data_dir().string(),
                                           b_->data_dir().string(),
                                           "127.0.0.1",
                                           relay_.url(),
                                           a_->token(),
                                           code_};
    for (const std::string& secret : secrets) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(text.find(secret), std::string::npos) << "leaks " << secret;
    }
}

TEST_F(DiagnosticsTest, SaveWritesTheReportFileAndABadSaveIsRefused) {
    OpAnswer saved = a_->op("debug_report", Json{{"save", true}}, 90s);
    ASSERT_EQ(saved.status, 200) << saved.raw;
    const auto file = a_->data_dir() / "report.txt";
    EXPECT_EQ(saved.body, Json(file.string()));
    std::string written = read_file_text(file);
    EXPECT_EQ(written.rfind("qo-mirrowen 0.65.0 on linux", 0), 0u) << written.substr(0, 200);

    fs::remove(file);
    for (Json args : {Json::object(), Json{{"save", "yes"}}}) {
        OpAnswer bad = a_->op("debug_report", args, 90s);
        EXPECT_EQ(string_field(bad.body, "error"), "save is missing or not valid.") << bad.raw;
    }
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(DiagnosticsTest, DataFlowShowsTheMembersPath) {
    // The path A's own window shows for B.
    std::string shown;
    ASSERT_TRUE(eventually(
        [&] {
            const Json state = a_->state();
            const Json* peer = peer_in(state, b_->id());
            shown = peer ? string_field(*peer, "path").value_or("") : "";
            return shown == "direct" || shown == "relay";
        },
        20s));
    OpAnswer flow = a_->op("debug_flow", Json{{"ignored", 1}});
    ASSERT_EQ(flow.status, 200) << flow.raw;
    const Json& members = field(flow.body, "members");
    ASSERT_TRUE(members.is_array() && members.size() == 1) << flow.raw;
    EXPECT_EQ(string_field(members[0], "id"), b_->id());
    EXPECT_EQ(string_field(members[0], "path"), shown) << flow.raw;
    EXPECT_EQ(field(flow.body, "api"), (Json{{"lan", false}, {"on", true}}));
    EXPECT_TRUE(string_field(field(flow.body, "time"), "host").has_value());
}

}  // namespace
}  // namespace qvn::e2e
