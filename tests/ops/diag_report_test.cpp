// The parts of this PC's diagnostics that need no network: the system item and the hosts the
// data-flow report names.

#include <stdlib.h>

#include <gtest/gtest.h>

#include "net/flow.hpp"
#include "net/peer_requests.hpp"
#include "ops/diag_report.hpp"
#include "ops/maintenance.hpp"
#include "support.hpp"

namespace qvn {
namespace {

TEST(SystemItem, NamesTheReleaseAndWarnsBeforeDebian12) {
    struct Case {
        std::string_view version, id, version_id;
        std::vector<std::string> levels;
        std::string item_level;
    };
    const Case cases[] = {
        {"Debian GNU/Linux 12 (bookworm); Linux 6.1.0", "debian", "12", {"info"}, "ok"},
        {"Debian GNU/Linux 13 (trixie); Linux 6.12.0", "debian", "13", {"info"}, "ok"},
        {"Debian GNU/Linux 11 (bullseye); Linux 5.10.0", "debian", "11", {"info", "warn"}, "warn"},
        {"Ubuntu 22.04.4 LTS; Linux 6.5.0", "ubuntu", "22.04", {"info"}, "ok"},
        {"Debian GNU/Linux trixie/sid; Linux 6.12.0", "debian", "", {"info"}, "ok"},
        {"", "debian", "12", {"warn"}, "warn"},
    };
    for (const Case& c : cases) {
        CheckItem item = system_item(c.version, c.id, c.version_id);
        EXPECT_EQ(item.item, "Windows version");
        std::vector<std::string> levels;
        for (const CheckLine& line : item.lines) levels.push_back(line.level);
        EXPECT_EQ(levels, c.levels) << c.version;
        EXPECT_EQ(item_level(item), c.item_level) << c.version;
        if (!c.version.empty())
            EXPECT_EQ(line_text(item.lines.front()), "[info] Windows build " + std::string(c.version));
    }
    EXPECT_EQ(line_text(system_item("Debian GNU/Linux 11 (bullseye)", "debian", "11").lines.back()),
              "[warn] Debian 11 is older than Debian 12, the oldest supported release");
    EXPECT_EQ(line_text(system_item("", "", "").lines.front()), "[warn] Could not read the Windows build");
}

// For each job key across all digests the row with the largest t_us wins. For k1, older and done
// both have t_us 5, so the later digest's "done" row is shown. A line shows the plugin, the first
// path component of the file, the state and, for the running row, progress cut down (0.426 gives
// 42%, not 43%), then "by" and the first ten characters of the member id.
TEST(JobLines, TheNewestRowOfEachJobAndOnEqualTimesTheLaterDigest) {
    const std::string a(64, 'a'), b(64, 'b');
    auto digest_of = [](std::string member, std::map<std::string, Json> rows) {
        auto digest = std::make_shared<Digest>();
        digest->job_rows = std::move(rows);
        return MemberDigest{std::move(member), digest};
    };
    const Json running{{"plugin", "apex"}, {"file", "cap1/v/0001.mp4"}, {"state", "running"}, {"progress", 0.426}};
    Json older = running;
    older["t_us"] = 5;
    Json newest = running;
    newest["t_us"] = 7;
    newest["file"] = "cap2";
    Json done{{"plugin", "apex"}, {"file", "cap1/v/0001.mp4"}, {"state", "done"}, {"progress", 1.0}, {"t_us", 5}};
    const std::vector<MemberDigest> digests{digest_of(a, {{"k1", older}, {"k2", newest}}), digest_of(b, {{"k1", done}})};
    EXPECT_EQ(job_lines(digests), (std::vector<std::string>{"  apex cap2 running 42% by aaaaaaaaaa",
                                                            "  apex cap1 done by bbbbbbbbbb"}));
    // The earlier digest keeps a row that is newer than the later one's.
    Json later_done = done;
    later_done["t_us"] = 4;
    EXPECT_EQ(job_lines({digest_of(a, {{"k1", older}}), digest_of(b, {{"k1", later_done}})}),
              (std::vector<std::string>{"  apex cap1 running 42% by aaaaaaaaaa"}));
    EXPECT_TRUE(job_lines({}).empty());
}

class DataFlowHosts : public testing::OpsFixture {
protected:
    // Unsetting both variables keeps an override from reaching later tests.
    void TearDown() override {
        unsetenv("QVN_REPORT_URL");
        unsetenv("QVN_UPDATE_URL");
        OpsFixture::TearDown();
    }
};

// With no overrides the report host matches report_endpoint_host, an update host is present, there
// are no members and relay is null. An override URL has "/v1/report" appended, and its host keeps
// the port.
TEST_F(DataFlowHosts, FollowTheSettingsTheUpdaterAndTheFeedbackPostRead) {
    unsetenv("QVN_REPORT_URL");
    unsetenv("QVN_UPDATE_URL");
    Json flow = data_flow_report(*app_);
    EXPECT_EQ(string_field(field(flow, "report"), "host"), report_endpoint_host());
    EXPECT_FALSE(report_endpoint_host().empty());
    EXPECT_TRUE(string_field(field(flow, "update"), "host").has_value());
    EXPECT_EQ(field(flow, "members"), Json::array());
    EXPECT_TRUE(field(flow, "relay").is_null());

    setenv("QVN_REPORT_URL", "http://127.0.0.1:8125/", 1);
    setenv("QVN_UPDATE_URL", "https://updates.example.test:8443/base", 1);
    flow = data_flow_report(*app_);
    EXPECT_EQ(report_endpoint_url(), "http://127.0.0.1:8125/v1/report");
    EXPECT_EQ(field(flow, "report"), (Json{{"host", "127.0.0.1:8125"}}));
    EXPECT_EQ(field(flow, "update"), (Json{{"host", "updates.example.test:8443"}}));
    EXPECT_EQ(update_base_url(), "https://updates.example.test:8443/base");

    // An address without a host part names none.
    setenv("QVN_UPDATE_URL", "updates", 1);
    EXPECT_TRUE(field(field(data_flow_report(*app_), "update"), "host").is_null());
}

TEST_F(DataFlowHosts, ConnectionReportKeepsItsSectionsWithoutPeers) {
    // Resetting flows and message counts leaves empty section headers, so the report's fixed
    // layout can be checked without any peers.
    net::reset_flows();
    net::reset_peer_message_counts();
    std::string text = connection_report(*app_);
    EXPECT_EQ(text.rfind("encoder ", 0), 0u) << text;
    EXPECT_NE(text.find("\nendpoint {"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\ntransfers\nmessages\nevents\n")) << text;
}

}  // namespace
}  // namespace qvn
