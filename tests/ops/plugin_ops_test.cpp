// The extension operations through the dispatcher: what each writes into this PC's log of the
// room, and what each refuses without writing anything.

#include <gmock/gmock.h>

#include "ops/support.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/lifecycle.hpp"
#include "support/built_in_extensions.hpp"

namespace qvn::testing {
namespace {

// The built-in extensions are installed before the base SetUp, so the App it makes sees them; me_
// is this PC's id, which the records name as runner or owner.
class PluginOps : public OpsFixture {
protected:
    void SetUp() override {
        test::use_built_in_extensions();
        OpsFixture::SetUp();
        me_ = own_id_text(*app_);
    }
    // Reads this PC's log of the room from the first frame and keeps the records whose k matches;
    // before open_room it returns nothing instead of asking for a log path.
    std::vector<Json> records_of(std::string_view k) {
        std::vector<Json> out;
        if (room_.empty()) return out;
        for (Json& r : read_log_frames(*room_log_path(*app_, room_, me_), 0).records)
            if (r["k"] == k) out.push_back(std::move(r));
        return out;
    }
    Json last_of(std::string_view k) {
        auto all = records_of(k);
        // An empty Json when no record of that kind exists, so indexing it reads null rather than
        // failing.
        return all.empty() ? Json() : all.back();
    }
    void open_room() { room_ = make_room(*app_, "Team"); }
    std::string me_, room_;
};

TEST_F(PluginOps, WithoutARoomOnlyTheListAnswers) {
    // Without a room the list answers an empty array, and each of the four setters is refused
    // before its arguments are looked at.
    EXPECT_TRUE(is_value(run("room_plugins", Json::object()), Json::array()));
    for (auto [name, args] : std::vector<std::pair<const char*, Json>>{
             {"set_room_plugin", Json{{"id", "excitement"}, {"on", true}}},
             {"set_plugin_runner", Json{{"id", "excitement"}, {"runner", "auto"}}},
             {"set_plugin_order", Json{{"order", Json::array()}}},
             {"set_plugin_setting", Json{{"id", "apex-minimap"}, {"setting", "source"}, {"value", ""}}}})
        EXPECT_EQ(refusal_of(run(name, args)), "Join a room first.") << name;
}

TEST_F(PluginOps, TurningOnNamesThisPcAndKeepsItWhenTurnedOff) {
    open_room();
    // Turning on names this PC as runner and records the built-in's version with no settings key;
    // turning off keeps that runner and gets a later t_us.
    EXPECT_TRUE(is_value(run("set_room_plugin", Json{{"id", "excitement"}, {"on", true}}), nullptr));
    Json on = last_of("plugin");
    EXPECT_EQ(on["runner"], me_);
    EXPECT_EQ(on["on"], true);
    EXPECT_EQ(on["version"], "2.1.0");
    EXPECT_FALSE(on.contains("settings"));
    EXPECT_TRUE(is_value(run("set_room_plugin", Json{{"id", "excitement"}, {"on", false}}), nullptr));
    Json off = last_of("plugin");
    EXPECT_EQ(off["runner"], me_);
    EXPECT_EQ(off["on"], false);
    EXPECT_GT(off["t_us"].get<int64_t>(), on["t_us"].get<int64_t>());

    EXPECT_TRUE(is_value(run("set_room_plugin", Json{{"id", "apex-minimap"}, {"on", true}}), nullptr));
    EXPECT_FALSE(last_of("plugin").contains("runner"));  // a view runs nothing
    EXPECT_EQ(refusal_of(run("set_room_plugin", Json{{"id", "nope"}, {"on", true}})), "Unknown extension.");
    // The id is checked before on: an unknown id with on missing still gets Unknown extension.
    EXPECT_EQ(refusal_of(run("set_room_plugin", Json{{"id", "nope"}})), "Unknown extension.");
    EXPECT_EQ(refusal_of(run("set_room_plugin", Json{{"id", "excitement"}})), "on is missing or not valid.");
    // Three records: excitement on, excitement off and apex-minimap on; no refusal wrote one.
    EXPECT_EQ(records_of("plugin").size(), 3u);
}

TEST_F(PluginOps, RunnersAreAutoThisPcOrAMember) {
    open_room();
    // Auto is stored while the extension stays off; a 64-character id that is no member is
    // refused, and apex-minimap takes no runner at all.
    EXPECT_TRUE(is_value(run("set_plugin_runner", Json{{"id", "apex-kills"}, {"runner", "auto"}}), nullptr));
    EXPECT_EQ(last_of("plugin")["runner"], "auto");
    EXPECT_EQ(last_of("plugin")["on"], false);  // no choice yet: stays off
    EXPECT_EQ(refusal_of(run("set_plugin_runner", Json{{"id", "apex-kills"}, {"runner", std::string(64, 'c')}})),
              "Unknown member.");
    EXPECT_EQ(refusal_of(run("set_plugin_runner", Json{{"id", "apex-minimap"}, {"runner", "auto"}})),
              "Unknown extension.");
    EXPECT_EQ(refusal_of(run("set_plugin_runner", Json{{"id", "apex-kills"}})), "runner is missing or not valid.");
    EXPECT_EQ(records_of("plugin").size(), 1u);

    // The list shows it.
    OpResult listed = run("room_plugins", Json::object());
    const Json* list = std::get_if<Json>(&listed);
    ASSERT_TRUE(list && list->is_array());
    // All five built-in extensions are listed with zero counts, no waiting member and empty
    // settings; only apex-kills shows a runner.
    ASSERT_EQ(list->size(), 5u);
    for (const Json& entry : *list) {
        if (entry["id"] == "apex-kills") EXPECT_EQ(entry["runner"], "auto");
        else EXPECT_EQ(entry["runner"], nullptr);
        EXPECT_EQ(entry["left"], 0);
        EXPECT_EQ(entry["failed"], 0);
        EXPECT_EQ(entry["waiting_for"], nullptr);
        EXPECT_EQ(entry["settings"], Json::object());
    }
}

TEST_F(PluginOps, TheOrderListsEveryExtensionOnce) {
    open_room();
    // The duplicate collapses to one entry and the four extensions left out follow it, so the
    // stored order names each of the five once.
    EXPECT_TRUE(is_value(run("set_plugin_order", Json{{"order", Json::array({"excitement", "excitement"})}}), nullptr));
    EXPECT_EQ(last_of("plugin_order")["order"],
              Json::array({"excitement", "apex-matches", "apex-kills", "apex-downs", "apex-minimap"}));
    // One unknown id refuses the whole order, so the count stays at one.
    EXPECT_EQ(refusal_of(run("set_plugin_order", Json{{"order", Json::array({"nope"})}})), "Unknown extension.");
    EXPECT_EQ(records_of("plugin_order").size(), 1u);
    OpResult listed = run("room_plugins", Json::object());
    EXPECT_EQ(std::get<Json>(listed)[0]["id"], "excitement");
}

TEST_F(PluginOps, SettingsNameMembersAndAnEmptyValueClearsOne) {
    open_room();
    const Json args{{"id", "apex-minimap"}, {"setting", "source"}, {"value", me_}};
    // The value must be a member's id: this PC's id is stored under source, while "x" is refused
    // below.
    EXPECT_TRUE(is_value(run("set_plugin_setting", args), nullptr));
    EXPECT_EQ(last_of("plugin")["settings"], (Json{{"source", me_}}));
    EXPECT_TRUE(is_value(run("set_plugin_setting", Json{{"id", "apex-minimap"}, {"setting", "source"}, {"value", ""}}),
                         nullptr));
    // An empty value clears the setting, and with no setting left the record has no settings key.
    EXPECT_FALSE(last_of("plugin").contains("settings"));
    EXPECT_EQ(refusal_of(run("set_plugin_setting", Json{{"id", "apex-minimap"}, {"setting", "size"}, {"value", ""}})),
              "Unknown setting.");
    EXPECT_EQ(refusal_of(run("set_plugin_setting", Json{{"id", "apex-minimap"}, {"setting", "source"}, {"value", "x"}})),
              "Unknown member.");
    EXPECT_EQ(refusal_of(run("set_plugin_setting", Json{{"id", "apex-minimap"}, {"setting", "source"}})),
              "value is missing or not valid.");
    EXPECT_EQ(records_of("plugin").size(), 2u);
}

TEST_F(PluginOps, RetryRefusesUnknownRecordingsAndSkipsOffExtensions) {
    open_room();
    // With no recording record yet the set is unknown, and an unknown room gets the same text.
    EXPECT_EQ(refusal_of(run("retry_job", Json{{"room", room_}, {"set", "2026-10-19 21-30-00"}})),
              "That recording is not on this PC.");
    EXPECT_EQ(refusal_of(run("retry_job", Json{{"room", "nowhere"}, {"set", "2026-10-19 21-30-00"}})),
              "That recording is not on this PC.");
    EXPECT_EQ(refusal_of(run("retry_job", Json{{"room", room_}})), "set is missing or not valid.");
    ASSERT_TRUE(append_room_record(*app_, room_,
                                   make_rec_record(room_, "2026-10-19 21-30-00", 1'000, me_, false, std::nullopt,
                                                   Json::object())));
    // Naming apex-kills while it is off answers null and writes no job.
    EXPECT_TRUE(is_value(run("retry_job", Json{{"room", room_}, {"set", "2026-10-19 21-30-00"}, {"plugin", "apex-kills"}}),
                         nullptr));
    EXPECT_TRUE(records_of("job").empty());  // apex-kills is off
    run("set_room_plugin", Json{{"id", "apex-kills"}, {"on", true}});
    // With apex-kills on and no plugin named, exactly one job is written, in state retry at run 0.
    EXPECT_TRUE(is_value(run("retry_job", Json{{"room", room_}, {"set", "2026-10-19 21-30-00"}}), nullptr));
    auto jobs = records_of("job");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["state"], "retry");
    EXPECT_EQ(jobs[0]["run"], 0);
    // The job id joins the extension's name and version, a fixed part, the set and the owner's id
    // with slashes.
    EXPECT_EQ(jobs[0]["job"], "apex-kills@2.5.0/44136fa355b3/2026-10-19 21-30-00/" + me_);
}

}  // namespace
}  // namespace qvn::testing
