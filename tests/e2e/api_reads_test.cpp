// Reads of the local API that need the room's other PCs or its analysis: the diagnostics report of
// everyone, and the chapters and extension counts that follow from the match results.

#include <gtest/gtest.h>

#include <fstream>

#include "e2e/api_client.hpp"
#include "e2e/recorded_room.hpp"

namespace qvn::e2e {
namespace {

using namespace std::chrono_literals;

// A report asks the members and runs the environment check: it may take a while on a busy machine.
constexpr std::chrono::milliseconds kReportLimit = 120s;

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string report_text(const QvnProcess& pc, const std::string& query) {
    ApiAnswer a = api_call(pc, "GET", "/v1/diagnostics" + query, "", kReportLimit);
    EXPECT_EQ(a.status, 200) << query << " " << a.body.substr(0, 300);
    return a.json.is_object() && a.json["text"].is_string() ? a.json["text"].get<std::string>() : "";
}

class ApiDiagnosticsTest : public JoinedRoomTest {};

TEST_F(ApiDiagnosticsTest, EveryoneAddsEachConnectedMembersOwnReport) {
    const std::string b_heading = "\n\n=== member " + b_->id().substr(0, 10) + " ===\n";
    const std::string own_check = "environment check\nnot run";

    // This PC alone: no headings.
    const std::string alone = report_text(*a_, "");
    EXPECT_EQ(alone.rfind("qo-mirrowen ", 0), 0u) << alone.substr(0, 200);
    EXPECT_EQ(count_of(alone, "=== "), 0u);

    // Everyone: this PC's report, then B's as B built it, without its environment check.
    ASSERT_TRUE(connected_to(*a_, b_->id()));
    const std::string both = report_text(*a_, "?everyone=true");
    ASSERT_EQ(both.rfind("=== this PC ===\nqo-mirrowen ", 0), 0u) << both.substr(0, 200);
    ASSERT_EQ(count_of(both, "=== member "), 1u) << both;
    const size_t heading = both.find(b_heading);
    ASSERT_NE(heading, std::string::npos) << both;
    const std::string own = both.substr(0, heading);
    const std::string member = both.substr(heading + b_heading.size());
    EXPECT_EQ(own.find(own_check), std::string::npos);
    EXPECT_EQ(member.rfind("qo-mirrowen ", 0), 0u) << member.substr(0, 200);
    EXPECT_NE(member.find(own_check), std::string::npos) << member;
    EXPECT_EQ(both.back(), '\n');
    // B hid A's id in its own report as A hides B's in this PC's part.
    EXPECT_EQ(member.find(a_->id()), std::string::npos);
    EXPECT_EQ(own.find(b_->id()), std::string::npos);

    // Only the first "everyone" pair counts, and only "1" or "true" exactly, after decoding.
    struct Case {
        std::string query;
        bool members;
    };
    const std::vector<Case> cases = {
        {"?everyone=1", true},
        {"?x=1&everyone=%74rue&everyone=no", true},
        {"?everyone=True", false},
        {"?everyone=false&everyone=true", false},
        {"?Everyone=true", false},
    };
    for (const Case& c : cases) {
        const std::string text = report_text(*a_, c.query);
        EXPECT_EQ(count_of(text, b_heading), c.members ? 1u : 0u) << c.query;
        EXPECT_EQ(text.rfind("=== this PC ===\n", 0) == 0, c.members) << c.query;
    }

    // With B gone there is no member to ask: this PC's section stands alone.
    b_->stop();
    ASSERT_TRUE(eventually([&] { return !connected_to(*a_, b_->id()); }, 60s)) << a_->state().dump();
    const std::string lone = report_text(*a_, "?everyone=true");
    EXPECT_EQ(lone.rfind("=== this PC ===\n", 0), 0u) << lone.substr(0, 200);
    EXPECT_EQ(count_of(lone, "=== member "), 0u) << lone;
}

const Json* entry_with_id(const Json& list, const std::string& id) {
    if (!list.is_array()) return nullptr;
    for (const Json& entry : list)
        if (entry.is_object() && entry["id"] == id) return &entry;
    return nullptr;
}

class ApiAnalysisTest : public RecordedRoomTest {
protected:
    ApiAnalysisTest() : RecordedRoomTest("qvn-e2e-api-reads") {}

    // Restarts A with its workers going through a script: apex-matches waits for the file "go" and
    // then finds one match ending 5 s in, apex-downs ends without a result, the others run the real
    // worker.
    void restart_a_with_match_results() {
        const fs::path script = dir_.path / "worker.sh";
        const std::string go = (dir_.path / "go").string();
        std::ofstream(script)
            << "#!/bin/sh\n"
               "job=$(cat)\n"
               "case \"$job\" in\n"
               "*'\"extension\":\"apex-matches\"'*)\n"
               "  i=0\n"
               "  while [ ! -e '" << go << "' ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\n"
               "  printf '%s\\n' '{\"output\":{\"events\":["
               "{\"at_s\":1.0,\"kind\":\"match_start\",\"tags\":[\"match\",\"start\"],\"text\":\"Match start\"},"
               "{\"at_s\":5.0,\"kind\":\"match_end\",\"tags\":[\"match\"],\"text\":\"Match end\"}],"
               "\"tags\":{\"match\":\"Match\"}}}' ;;\n"
               "*'\"extension\":\"apex-downs\"'*) exit 3 ;;\n"
               "*) printf '%s' \"$job\" | exec '" QVN_BINARY "' --extension run ;;\n"
               "esac\n";
        fs::permissions(script, fs::perms::owner_all);
        a_->stop();
        QvnProcess::Options options;
        options.env = {{"QVN_TEST_WORKER", script.string()}};
        ASSERT_TRUE(a_->start(dir_.path / "a", options)) << a_->failure() << "\n" << a_->log_text();
        ASSERT_TRUE(eventually([&] { return connected_to(*a_, b_->id()) && connected_to(*b_, a_->id()); }, 30s))
            << a_->log_text();
    }

    // The extension's entry of the room's plugins as the API of `pc` lists it; null when none.
    Json api_plugin(const QvnProcess& pc, const std::string& id) {
        const Json plugins = api_call(pc, "GET", "/v1/rooms/" + room_ + "/plugins").json["plugins"];
        const Json* entry = entry_with_id(plugins, id);
        return entry ? *entry : Json();
    }
};

TEST_F(ApiAnalysisTest, ChaptersAndExtensionCountsFollowTheMatchResults) {
    MadeRecording made = record_while_stopped(*a_, "a");
    ASSERT_FALSE(HasFatalFailure());
    restart_a_with_match_results();
    ASSERT_FALSE(HasFatalFailure());
    std::string set_path;
    for (char c : made.set) set_path += c == ' ' ? std::string("%20") : std::string(1, c);
    const std::string rec = "/v1/rooms/" + room_ + "/recordings/" + set_path;
    ASSERT_TRUE(eventually([&] { return api_call(*a_, "GET", rec).status == 200; }, 60s)) << a_->log_text();

    // Before any result: no chapter.
    ApiAnswer none = api_call(*a_, "GET", rec + "/chapters");
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_EQ(none.json, Json({{"chapters", Json::array()}}));

    for (const char* id : {"apex-matches", "apex-downs"}) {
        OpAnswer on = a_->op("set_room_plugin", Json{{"id", id}, {"on", true}});
        ASSERT_EQ(on.status, 200) << on.raw;
    }

    // Until apex-matches answers, the recording is left for it.
    EXPECT_TRUE(eventually([&] { return api_plugin(*a_, "apex-matches")["left"] == 1; }, 60s, 200ms))
        << api_plugin(*a_, "apex-matches").dump();
    EXPECT_EQ(api_plugin(*a_, "apex-matches")["failed"], 0);
    std::ofstream(dir_.path / "go") << "go";

    const Json match_1 = {{"n", 1}, {"name", "Match 1"}, {"from_s", 0.0}, {"to_s", 5.0}};
    for (const QvnProcess* pc : {a_, b_}) {
        SCOPED_TRACE(pc == a_ ? "A" : "B");
        Json chapters;
        EXPECT_TRUE(eventually(
            [&] {
                chapters = api_call(*pc, "GET", rec + "/chapters").json["chapters"];
                return chapters.is_array() && !chapters.empty();
            },
            120s, 200ms))
            << a_->log_text();
        ASSERT_EQ(chapters.size(), 1u) << chapters.dump();
        EXPECT_EQ(chapters[0], match_1) << chapters.dump();
    }

    // The counts and runner of each extension, as A's own window lists them: apex-downs failed the
    // recording once.
    EXPECT_TRUE(eventually([&] { return api_plugin(*a_, "apex-downs")["failed"] == 1; }, 120s, 200ms))
        << api_plugin(*a_, "apex-downs").dump() << "\n" << a_->log_text();
    EXPECT_TRUE(eventually([&] { return api_plugin(*a_, "apex-matches")["left"] == 0; }, 60s, 200ms));
    const Json listed = a_->op("room_plugins").body;
    for (const char* id : {"apex-matches", "apex-downs"}) {
        SCOPED_TRACE(id);
        const Json p = api_plugin(*a_, id);
        const Json* own = entry_with_id(listed, id);
        ASSERT_TRUE(own) << listed.dump();
        for (const char* key : {"on", "runner", "left", "failed", "waiting_for", "version"}) EXPECT_EQ(p[key], (*own)[key]) << key;
        EXPECT_EQ(p["on"], true);
        EXPECT_EQ(p["runner"], a_->id());
        EXPECT_EQ(p["runner_name"], "a");
        EXPECT_EQ(p["left"], 0);
        EXPECT_EQ(p["waiting_for"], nullptr);
        EXPECT_EQ(p["waiting_for_name"], nullptr);
    }
    EXPECT_EQ(api_plugin(*a_, "apex-matches")["failed"], 0);
    EXPECT_EQ(api_plugin(*a_, "apex-downs")["failed"], 1);
    EXPECT_EQ(api_plugin(*a_, "apex-minimap")["on"], false);
}

}  // namespace
}  // namespace qvn::e2e
