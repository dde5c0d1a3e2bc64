/*
 * Tests the operation dispatcher from several sides. They cover the fixed op_table and its logged
 * flags, run's exact name lookup, and the ops-log lines written for logged operations. Further
 * tests cover the typed argument readers handlers use, arg_room_set's room and set checks, and
 * failure lines with FailureLog's per-name minute limit. OpsFixture supplies the app, run,
 * ops_lines and log_text.
 */
#include <set>

#include <gmock/gmock.h>

#include "ops/handlers.hpp"
#include "ops/ops.hpp"
#include "support.hpp"

namespace qvn::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Pins the row count, a few positions and that all 75 names are distinct. The logged flag is set
// exactly for the listed names and no others.
TEST(OpTable, HasTheSeventyFiveRowsInOrderWithTheLoggedOnes) {
    auto rows = op_table();
    ASSERT_EQ(rows.size(), 75u);
    EXPECT_EQ(rows[0].name, "create_room");
    EXPECT_EQ(rows[23].name, "set_relays");
    EXPECT_EQ(rows[68].name, "state");
    EXPECT_EQ(rows[74].name, "ui_log");
    std::set<std::string_view> names, logged;
    for (const auto& row : rows) {
        names.insert(row.name);
        if (row.logged) logged.insert(row.name);
    }
    EXPECT_EQ(names.size(), 75u);
    const std::set<std::string_view> expected_logged{
        "create_room", "join_room", "enter_room", "close_room", "remove_room", "rename_room", "create_invite",
        "cancel_invites", "answer_ask", "remove_peer", "start_recording", "stop_recording", "set_source", "set_mic",
        "set_quality", "set_limit", "set_relays", "set_codecs", "set_name", "set_language", "install_update", "reset",
        "retry_ffmpeg", "event_action", "delete_ai_notes", "set_room_plugin", "set_plugin_runner", "set_plugin_order",
        "retry_job", "delete_set", "delete_set_everywhere", "download_set", "cancel_download", "export_folder",
        "set_export_base", "set_api", "new_api_token", "party_on"};
    EXPECT_EQ(logged, expected_logged);
}

using Dispatcher = OpsFixture;

TEST_F(Dispatcher, NamesMatchExactlyAndUnknownNamesLogNothing) {
    // Lookup is case-sensitive with no trimming. Each miss returns NoSuchOp and writes no ops
    // line.
    for (std::string_view name : {"State", " state", "state ", "", "no_such_op", "ui_log\n"}) {
        EXPECT_TRUE(std::holds_alternative<NoSuchOp>(run(name, Json::object()))) << name;
    }
    EXPECT_THAT(ops_lines(), IsEmpty());
}

// A line is the name, then selected arguments as key-value pairs, then the source: "from the
// window" by default or "from the local API". delete_set logs room and set but not id, and long
// ids are cut to ten characters. Null args log just the name, and state writes nothing.
TEST_F(Dispatcher, LoggedOperationLinesCarryNameIdsAndSource) {
    Json args{{"room", "0123abcd"}, {"set", "2026-10-19 21-30-00"}, {"id", 5}};
    (void)run("delete_set", args);
    Json member{{"id", std::string(64, 'a')}, {"plugin", "apex_fights"}, {"kind", "folder"}};
    (void)run("set_room_plugin", member, local_api_source);
    (void)run("cancel_invites", nullptr);
    (void)run("state", Json{{"room", "0123abcd"}});  // not logged
    EXPECT_THAT(ops_lines(),
                ElementsAre("delete_set room 0123abcd set 2026-10-19 21-30-00 from the window",
                            "set_room_plugin id aaaaaaaaaa plugin apex_fights kind folder from the local API",
                            "cancel_invites from the window"));
}

// The whole log is searched, not just ops lines. join_room logs no code at all, set_api no token,
// and create_invite only the first ten characters of the id.
TEST_F(Dispatcher, SecretsNeverReachTheLogLine) {
    std::string code = "qvn-" + std::string(64, 'b') + "-0123456789abcdef-72656c6179";
    (void)run("join_room", Json{{"code", code}});
    (void)run("set_api", Json{{"on", false}, {"token", "secret-token-value"}});
    (void)run("create_invite", Json{{"id", code}});
    std::string text = log_text();
    EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    EXPECT_THAT(ops_lines(), ElementsAre("join_room from the window", "set_api from the window",
                                         "create_invite id qvn-bbbbbb from the window"));
}

// A newline is dropped, not turned into a space, so "ab\ncd" logs as "abcd".
TEST_F(Dispatcher, ControlCharactersInLoggedValuesCannotBreakTheLine) {
    (void)run("close_room", Json{{"room", "ab\ncd"}});
    EXPECT_THAT(ops_lines(), ElementsAre("close_room room abcd from the window"));
}

// Null, array and string args are read as an empty object, so each handler gives its usual no-key
// answer.
TEST_F(Dispatcher, NonObjectArgumentsCountAsNoKeys) {
    for (Json args : {Json(nullptr), Json::array({"text"}), Json("text")}) {
        EXPECT_EQ(refusal_of(run("ui_log", args)), "text is missing or not valid.");
        EXPECT_EQ(refusal_of(run("ui_commands", args)), "the window has not reported its commands yet");
    }
}

// --- readers

struct ReaderCase {
    Json value;  // the value under "k"; a discarded value stands for an absent key
    bool ok;
};

Json args_with(const Json& value) {
    // A discarded value builds {} so the reader sees the key as absent.
    if (value.is_discarded()) return Json::object();
    return Json{{"k", value}};
}

const Json absent = Json(Json::value_t::discarded);
const std::string refusal = "k is missing or not valid.";

// arg_text returns any string unchanged, including empty text and surrounding whitespace.
// arg_opt_text also accepts an absent or null key as an empty optional. Any other type is refused
// with the same message by both readers.
TEST(ArgReaders, TextReadersTakeOnlyTexts) {
    for (const auto& [value, ok] : std::vector<ReaderCase>{
             {Json(" as sent \n"), true}, {Json(""), true}, {absent, false}, {Json(nullptr), false},
             {Json(5), false}, {Json(true), false}, {Json::array({"a"}), false}, {Json::object(), false}}) {
        auto text = arg_text(args_with(value), "k");
        ASSERT_EQ(text.ok(), ok) << value.dump();
        if (ok) EXPECT_EQ(*text, value.get<std::string>());
        else EXPECT_EQ(text.error(), refusal);
        auto opt = arg_opt_text(args_with(value), "k");
        bool opt_ok = ok || value.is_discarded() || value.is_null();
        ASSERT_EQ(opt.ok(), opt_ok) << value.dump();
        if (!opt_ok) EXPECT_EQ(opt.error(), refusal);
        else EXPECT_EQ(opt->has_value(), ok);
    }
}

// Only JSON booleans pass; the text "true" and the number 1 are refused. In the optional form,
// null gives no value.
TEST(ArgReaders, BoolReadersRefuseTheTextTrue) {
    EXPECT_TRUE(*arg_bool(Json{{"k", true}}, "k"));
    EXPECT_FALSE(*arg_bool(Json{{"k", false}}, "k"));
    EXPECT_EQ(arg_bool(Json{{"k", "true"}}, "k").error(), refusal);
    EXPECT_EQ(arg_bool(Json{{"k", 1}}, "k").error(), refusal);
    EXPECT_EQ(arg_bool(Json::object(), "k").error(), refusal);
    EXPECT_EQ(arg_opt_bool(Json{{"k", "true"}}, "k").error(), refusal);
    EXPECT_FALSE(arg_opt_bool(Json{{"k", nullptr}}, "k")->has_value());
    EXPECT_EQ(**arg_opt_bool(Json{{"k", true}}, "k"), true);
}

// Integers, negatives and floats all come back as double. The text "5" and null are refused, and
// an absent key gives an empty optional.
TEST(ArgReaders, NumberReadersTakeEveryNumberKind) {
    EXPECT_EQ(*arg_number(Json{{"k", 5}}, "k"), 5.0);
    EXPECT_EQ(*arg_number(Json{{"k", -5}}, "k"), -5.0);
    EXPECT_EQ(*arg_number(Json{{"k", 2.5}}, "k"), 2.5);
    EXPECT_EQ(arg_number(Json{{"k", "5"}}, "k").error(), refusal);
    EXPECT_EQ(arg_number(Json{{"k", nullptr}}, "k").error(), refusal);
    EXPECT_FALSE(arg_opt_number(Json::object(), "k")->has_value());
    EXPECT_EQ(arg_opt_number(Json{{"k", "5"}}, "k").error(), refusal);
    EXPECT_EQ(**arg_opt_number(Json{{"k", 7}}, "k"), 7.0);
}

// An empty array is a valid empty list. A single non-text element refuses the whole list. A bare
// string or an absent key is refused.
TEST(ArgReaders, TextListNeedsAnArrayOfTextsOnly) {
    EXPECT_TRUE(arg_text_list(Json{{"k", Json::array()}}, "k")->empty());
    EXPECT_THAT(*arg_text_list(Json{{"k", {"a", "b"}}}, "k"), ElementsAre("a", "b"));
    EXPECT_EQ(arg_text_list(Json{{"k", {"a", 1}}}, "k").error(), refusal);
    EXPECT_EQ(arg_text_list(Json{{"k", "a"}}, "k").error(), refusal);
    EXPECT_EQ(arg_text_list(Json::object(), "k").error(), refusal);
}

// Absent or null means no kind. Otherwise it is either a lowercase name or an object with exactly
// one key that names a kind and has a null value. {"folder": 1}, two keys, an empty object, wrong
// case, a number and an array are refused.
TEST(ArgReaders, ExportKindTakesNamesAndTheOneKeyObjectForm) {
    EXPECT_FALSE(arg_export_kind(Json::object())->has_value());
    EXPECT_FALSE(arg_export_kind(Json{{"kind", nullptr}})->has_value());
    EXPECT_EQ(**arg_export_kind(Json{{"kind", "folder"}}), Kind::folder);
    EXPECT_EQ(**arg_export_kind(Json{{"kind", {{"debrief_video", nullptr}}}}), Kind::debrief_video);
    for (Json bad : {Json("Folder"), Json(1), Json{{"folder", 1}}, Json{{"folder", nullptr}, {"debrief_video", nullptr}},
                     Json::object(), Json::array({"folder"})})
        EXPECT_EQ(arg_export_kind(Json{{"kind", bad}}).error(), "kind is missing or not valid.") << bad.dump();
}

using RoomSetReader = OpsFixture;

TEST_F(RoomSetReader, NeedsSafeIdsOfAListedRoom) {
    // The room is listed only in memory; no room folder is created.
    app_->rooms.with([](RoomList& rooms) {
        Room room;
        room.id = "0123abcd";
        rooms.list.push_back(room);
    });
    auto good = arg_room_set(*app_, Json{{"room", "0123abcd"}, {"set", "2026-10-19 21-30-00"}});
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good->second, "2026-10-19 21-30-00");
    // Types are checked room first, then set. An unlisted room and path-like room or set values
    // all get the same "not on this PC" refusal.
    EXPECT_EQ(arg_room_set(*app_, Json{{"set", 1}}).error(), "room is missing or not valid.");
    EXPECT_EQ(arg_room_set(*app_, Json{{"room", "0123abcd"}}).error(), "set is missing or not valid.");
    const std::string not_here = "That recording is not on this PC.";
    EXPECT_EQ(arg_room_set(*app_, Json{{"room", "ffffffff"}, {"set", "a"}}).error(), not_here);
    EXPECT_EQ(arg_room_set(*app_, Json{{"room", "../x"}, {"set", "a"}}).error(), not_here);
    EXPECT_EQ(arg_room_set(*app_, Json{{"room", "0123abcd"}, {"set", "../../x"}}).error(), not_here);
}

// --- failure log

TEST(OpFailureLine, CleansAndCutsTheTextAndCountsHeldBackLines) {
    // Newlines are removed and the text is cut to 300 characters (400 gives 300). A nonzero
    // held-back count is appended in parentheses.
    EXPECT_EQ(op_failure_line("set_name", "line one\nline two", 0), "set_name failed: line oneline two");
    EXPECT_EQ(op_failure_line("x", std::string(400, 'z'), 0), "x failed: " + std::string(300, 'z'));
    EXPECT_EQ(op_failure_line("x", "no", 9), "x failed: no (9 more like this since the last one)");
}

using FailureLogTest = OpsFixture;

// Per name, the first failure at t0 is written. Those at seconds 1 to 9 and 59 are held back, ten
// in all. The one at exactly 60 seconds is written with "10 more". set_name has its own separate
// limit.
TEST_F(FailureLogTest, OneLineAMinutePerNameWithTheCountOfTheRest) {
    FailureLog failures;
    Instant t0{};
    for (int i = 0; i < 10; ++i) failures.log("set_relays", "Not a relay URL: x", t0 + std::chrono::seconds(i));
    failures.log("set_name", "other", t0 + std::chrono::seconds(1));
    failures.log("set_relays", "Not a relay URL: y", t0 + std::chrono::seconds(59));  // still within
    failures.log("set_relays", "Not a relay URL: z", t0 + std::chrono::seconds(60));
    EXPECT_THAT(ops_lines(), ElementsAre("set_relays failed: Not a relay URL: x", "set_name failed: other",
                                         "set_relays failed: Not a relay URL: z (10 more like this since the last one)"));
}

}  // namespace
}  // namespace qvn::testing
