/*
 * Tests the window command layer. ui_do, ui_commands and ui_state read the command list and state
 * that the main window last reported. handle_window_command routes requests such as call,
 * ui_report, open_link, the folder openers and the task commands. window_services lets a test
 * replace the side effects of opening links and folders, converting pictures and sending reports.
 * WindowHost stands in for a host with a window and records each emitted event under a mutex, so a
 * test can count what reached the window; tests that replace window_services reset it before they
 * end because it is shared.
 */
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>

#include <gmock/gmock.h>

#include "ops/handlers.hpp"
#include "ops/window_commands.hpp"
#include "platform/host_headless.hpp"
#include "support.hpp"

namespace qvn::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A host that shows a window and records the events sent to it.
class WindowHost : public HeadlessHost {
public:
    // Answers true so ops that need a window act on it; without with_window, the fixture's own
    // host makes ui_do answer null.
    bool has_window() const override { return true; }
    // Emits may come from other threads, so each push is made under mutex.
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload);
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> events;
};

class WindowOps : public OpsFixture {
protected:
    void with_window() {
        host_ = std::make_shared<WindowHost>();
        app_->handle = host_;
    }
    // Stores a report in the shape ui_do reads: commands maps each name to its args schema, and
    // state is what ui_state answers.
    void report(Json commands) { app_->last_ui_report.set(Json{{"commands", std::move(commands)}, {"state", {{"tab", "notes"}}}}); }
    OpResult ui_do(Json args) { return run("ui_do", std::move(args)); }

    // Runs a window command and waits for its answer.
    Result<Json> command(WindowRequest request) {
        // The promise lets the callback hand back its result whenever it runs; future.get blocks
        // until it does.
        std::promise<Result<Json>> answer;
        auto future = answer.get_future();
        bool known = handle_window_command(app_, std::move(request),
                                           [&answer](Result<Json> result) { answer.set_value(std::move(result)); });
        // handle_window_command returns false for a name it does not route; the marker text lets a
        // test tell that case from a refusal, and the helper returns at once instead of waiting on
        // the future.
        if (!known) return error("<not a window command>");
        return future.get();
    }
    Result<Json> call(std::string name, Json args) {
        // Wraps an operation as a call command: name picks the op and args are passed on to it.
        return command({.command = "call", .args = Json{{"name", std::move(name)}, {"args", std::move(args)}}});
    }

    std::shared_ptr<WindowHost> host_;
};

TEST_F(WindowOps, BeforeTheFirstReportNothingIsKnown) {
    with_window();
    for (const char* name : {"ui_commands", "ui_state"})
        EXPECT_EQ(refusal_of(run(name, Json::object())), "the window has not reported its commands yet") << name;
    EXPECT_EQ(refusal_of(ui_do(Json{{"cmd", "open"}})), "the window has not reported its commands yet");
}

TEST_F(WindowOps, WithoutAMainWindowUiDoReadsNothing) {
    report(Json{{"open", {{"args", Json::object()}}}});
    // A report exists but there is no window, so ui_do answers null before it checks cmd; the
    // empty args would otherwise be refused for a missing cmd.
    EXPECT_TRUE(is_value(ui_do(Json::object()), nullptr));
}

TEST_F(WindowOps, UiDoChecksTheRequestAgainstTheReport) {
    with_window();
    // An arg schema is a type name or a list of allowed values, as for tab; an entry with no args
    // object, such as broken, counts as unknown, and the cases show that the float type accepts
    // not even 1.
    report(Json{{"seek", {{"args", {{"at", "number"}}}, {"about", "reader text"}}},
                {"pick", {{"args", {{"n", "integer"}, {"on", "boolean"}, {"tab", {1, 2, nullptr}}}}}},
                {"odd", {{"args", {{"x", "float"}}}}},
                {"broken", Json::object()},
                {"plain", {{"args", Json::object()}}}});
    struct Case {
        Json args;
        std::string refusal;  // empty: passes
    };
    // The checks run in this order: cmd must be a string, args must be an object even before cmd
    // is looked up (nope with args x), then unknown keys are refused (b is named, not zz), then
    // each arg must match. integer refuses 3.0 while a value list accepts 2.0 for 2. pick passes
    // without tab because its list holds null, and null args count as an empty object.
    std::vector<Case> cases{
        {Json{{"cmd", 3}}, "cmd is missing or not valid."},
        {Json{{"cmd", "nope"}}, "unknown cmd nope; ui_commands lists them"},
        {Json{{"cmd", "broken"}}, "unknown cmd broken; ui_commands lists them"},
        {Json{{"cmd", "plain"}, {"args", {1}}}, "args is not an object."},
        {Json{{"cmd", "nope"}, {"args", "x"}}, "args is not an object."},
        {Json{{"cmd", "plain"}, {"args", {{"zz", 1}, {"b", 2}}}}, "plain takes no argument b."},
        {Json{{"cmd", "seek"}}, "at is missing or not valid."},
        {Json{{"cmd", "seek"}, {"args", {{"at", "12"}}}}, "at is missing or not valid."},
        {Json{{"cmd", "seek"}, {"args", {{"at", 12}}}}, ""},
        {Json{{"cmd", "seek"}, {"args", {{"at", 12.5}}}}, ""},
        {Json{{"cmd", "pick"}, {"args", {{"n", 3}, {"on", true}}}}, ""},
        {Json{{"cmd", "pick"}, {"args", {{"n", 3.5}, {"on", true}}}}, "n is missing or not valid."},
        {Json{{"cmd", "pick"}, {"args", {{"n", 3.0}, {"on", true}}}}, "n is missing or not valid."},
        {Json{{"cmd", "pick"}, {"args", {{"n", 3}, {"on", "true"}}}}, "on is missing or not valid."},
        {Json{{"cmd", "pick"}, {"args", {{"n", 3}, {"on", true}, {"tab", 2.0}}}}, ""},
        {Json{{"cmd", "pick"}, {"args", {{"n", 3}, {"on", true}, {"tab", 3}}}}, "tab is missing or not valid."},
        {Json{{"cmd", "odd"}, {"args", {{"x", 1}}}}, "x is missing or not valid."},
        {Json{{"cmd", "plain"}, {"args", nullptr}}, ""},
    };
    // Each passing case sends one ui_command event, so the event count must equal the number of
    // passes.
    size_t passed = 0;
    for (const Case& c : cases) {
        OpResult result = ui_do(c.args);
        if (c.refusal.empty()) {
            EXPECT_TRUE(is_value(result, nullptr)) << c.args.dump() << " " << refusal_of(result);
            ++passed;
        } else {
            EXPECT_EQ(refusal_of(result), c.refusal) << c.args.dump();
        }
    }
    ASSERT_EQ(host_->events.size(), passed);
    EXPECT_EQ(host_->events[0].first, "ui_command");
    // The first pass is seek with at 12; the last is plain, whose null args are sent on as an
    // empty object.
    EXPECT_TRUE(same_value(host_->events[0].second, Json{{"cmd", "seek"}, {"args", {{"at", 12}}}}));
    EXPECT_TRUE(same_value(host_->events.back().second, Json{{"cmd", "plain"}, {"args", Json::object()}}));
}

TEST_F(WindowOps, UiCommandsAndUiStateAnswerCopiesOfTheReport) {
    report(Json{{"plain", {{"args", Json::object()}}}});
    // ui_commands answers the commands part of the report and ui_state its state part; ui_state
    // also accepts null args.
    EXPECT_TRUE(is_value(run("ui_commands", Json::object()), Json{{"plain", {{"args", Json::object()}}}}));
    EXPECT_TRUE(is_value(run("ui_state", nullptr), Json{{"tab", "notes"}}));
}

TEST_F(WindowOps, UiLogWritesOneCleanedLineAtTheNamedLevel) {
    (void)run("ui_log", Json{{"text", "a\nb"}, {"level", "warn"}});
    (void)run("ui_log", Json{{"text", "x"}, {"level", "Error"}});
    (void)run("ui_log", Json{{"text", "y"}, {"level", 3}});
    (void)run("ui_log", Json{{"text", std::string(1000, 'l')}});
    // Newlines are dropped rather than replaced (a and b log as ab). An unknown or non-string
    // level, including Error in that case, falls back to INFO, and text of 1000 characters is cut
    // to 300.
    std::string text = log_text();
    EXPECT_THAT(text, HasSubstr(" WARN qo_mirrowen::ops: ui: ab\n"));
    EXPECT_THAT(text, HasSubstr(" INFO qo_mirrowen::ops: ui: x\n"));
    EXPECT_THAT(text, HasSubstr(" INFO qo_mirrowen::ops: ui: y\n"));
    EXPECT_THAT(text, HasSubstr("ui: " + std::string(300, 'l') + "\n"));
}

TEST_F(WindowOps, StateAnswersAnObjectFromTheApp) {
    app_->name.set("Ann");
    app_->rooms.with([](RoomList& rooms) {
        Room room;
        room.id = "0123abcd";
        room.name = "Team";
        rooms.list.push_back(room);
        rooms.active = "0123abcd";
    });
    // call with null args runs the state op; its rooms list marks the active room and gives
    // used_us as null for a room whose use time was never set.
    auto result = call("state", nullptr);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ((*result)["name"], "Ann");
    EXPECT_EQ((*result)["version"], "0.65.0");
    EXPECT_EQ((*result)["id"], own_id_text(*app_));
    EXPECT_TRUE(same_value((*result)["rooms"], Json::array({{{"active", true}, {"icon", ""}, {"id", "0123abcd"},
                                                             {"name", "Team"}, {"used_us", nullptr}}})));
}

TEST_F(WindowOps, CallRejectsUnknownNamesWithoutALogLine) {
    // Names are matched exactly, so State is unknown; this refusal is returned but not logged.
    auto result = call("State", Json::object());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "No such operation.");
    EXPECT_THAT(ops_lines(), IsEmpty());
}

TEST_F(WindowOps, CallLogsARefusalOnceAMinute) {
    // Clears the once-a-minute memory so a failure logged by an earlier test does not hold back
    // this one's line.
    ops_testing::reset_failure_log();
    // Three identical refusals inside the window give one failure line, while each call still logs
    // its source line.
    for (int i = 0; i < 3; ++i) {
        auto result = call("set_language", Json{{"language", "EN"}});
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "unknown language EN");
    }
    // The same refusal from the local API is not a window failure.
    (void)run("set_language", Json{{"language", "EN"}}, local_api_source);
    EXPECT_THAT(ops_lines(), ElementsAre("set_language from the window", "set_language failed: unknown language EN",
                                         "set_language from the window", "set_language from the window",
                                         "set_language from the local API"));
}

TEST_F(WindowOps, MainOnlyCommandsIgnoreOtherWindows) {
    // ui_report and window_shown act only for the window labelled main; the board window's
    // requests succeed but change nothing.
    app_->last_ui_report.set(Json{{"state", 1}});
    EXPECT_TRUE(command({.command = "ui_report", .window = "board", .args = Json{{"report", 2}}}).ok());
    EXPECT_TRUE(same_value(app_->last_ui_report.get(), Json{{"state", 1}}));
    EXPECT_TRUE(command({.command = "ui_report", .window = "main", .args = Json{{"report", 3}}}).ok());
    // The stored report becomes the report argument itself, here 3.
    EXPECT_TRUE(same_value(app_->last_ui_report.get(), Json(3)));
    window_shown_flag() = false;
    (void)command({.command = "window_shown", .window = "board", .args = Json{{"on", true}}});
    EXPECT_FALSE(window_shown_flag());
    (void)command({.command = "window_shown", .window = "main", .args = Json{{"on", true}}});
    EXPECT_TRUE(window_shown_flag());
    // Reset because the flag is process-wide.
    window_shown_flag() = false;
}

TEST_F(WindowOps, LinksAndFoldersOpenOnlyWhenTheyPassTheChecks) {
    std::vector<std::string> opened;
    window_services().open_link = [&](std::string url) { opened.push_back(url); };
    window_services().open_folder = [&](const std::filesystem::path& p) { opened.push_back(p.string()); };
    // Of the links tried, only longest is opened. ftp, a link with a space, one character more
    // than longest and a link with a quote all answer null without opening.
    std::string longest = "https://" + std::string(2040, 'a');
    for (std::string url : {std::string("ftp://x"), std::string("http://a b"), longest + "a", std::string("https://q\"")})
        EXPECT_TRUE(is_value(command({.command = "open_link", .args = Json{{"url", url}}}).value(), nullptr));
    (void)command({.command = "open_link", .args = Json{{"url", longest}}});
    // A file, a missing path and a room name that climbs out with .. stay shut. A valid room and
    // set open their recordings folder, which the command creates, as the check at the end
    // confirms.
    std::ofstream(dir_ / "file") << "x";
    (void)command({.command = "open_folder", .args = Json{{"path", (dir_ / "file").string()}}});
    (void)command({.command = "open_folder", .args = Json{{"path", (dir_ / "none").string()}}});
    (void)command({.command = "open_set_folder", .args = Json{{"room", "../.."}, {"set", "x"}}});
    (void)command({.command = "open_set_folder", .args = Json{{"room", "0123abcd"}, {"set", "2026-10-19 21-30-00"}}});
    // Folders outside the data folder and the export base stay shut, also through a link.
    char outside_pattern[] = "/tmp/qvn-outside-XXXXXX";
    ASSERT_NE(::mkdtemp(outside_pattern), nullptr);
    const std::filesystem::path outside = outside_pattern;
    // The symlink resolves outside the data folder, so it is refused just like the outside folder
    // itself.
    std::filesystem::create_directory_symlink(outside, dir_ / "link-out");
    (void)command({.command = "open_folder", .args = Json{{"path", outside.string()}}});
    (void)command({.command = "open_folder", .args = Json{{"path", (dir_ / "link-out").string()}}});
    // Once outside is the export base it may be opened; open_data_folder opens dir_.
    app_->export_base.set(outside.string());
    (void)command({.command = "open_folder", .args = Json{{"path", outside.string()}}});
    (void)command({.command = "open_data_folder"});
    window_services() = WindowServices{};
    std::error_code ec;
    std::filesystem::remove_all(outside, ec);
    auto set_folder = dir_ / "rooms" / "0123abcd" / "recordings" / "2026-10-19 21-30-00";
    // opened holds only what passed, in the order the commands ran.
    EXPECT_THAT(opened, ElementsAre(longest, set_folder.string(), outside.string(), dir_.string()));
    EXPECT_TRUE(std::filesystem::is_directory(set_folder));
}

TEST_F(WindowOps, TaskCommandsAnswerFromTheirWork) {
    // With the default services, convert_picture refuses a request that has args but no body, and
    // pick_folder answers null.
    EXPECT_EQ(command({.command = "convert_picture", .args = Json{{"x", 1}}}).error(), "That image is not valid.");
    EXPECT_TRUE(is_value(command({.command = "pick_folder"}).value(), nullptr));
    window_services().convert_picture_file = [](App&, std::string bytes) -> Result<std::string> {
        if (bytes != "PNG") return error("This file is not a picture the app can open.");
        return std::string("data:image/png;base64,AA==");
    };
    // send_feedback hands its inner args to send_report, which refuses them here because they lack
    // kind.
    window_services().send_report = [](App&, Json args) -> Result<Json> {
        if (!args.contains("kind")) return error("kind is missing or not valid.");
        return Json(true);
    };
    EXPECT_EQ(command({.command = "convert_picture", .body = "PNG"}).value(), "data:image/png;base64,AA==");
    EXPECT_EQ(command({.command = "convert_picture", .body = "GIF"}).error(),
              "This file is not a picture the app can open.");
    EXPECT_EQ(command({.command = "send_feedback", .args = Json{{"args", Json::object()}}}).error(),
              "kind is missing or not valid.");
    // An exception thrown by a service comes back as an error whose text includes the exception's
    // message.
    window_services().report_diagnostics = [](App&) -> Result<Json> { throw std::runtime_error("boom"); };
    EXPECT_THAT(command({.command = "feedback_preview"}).error(), HasSubstr("boom"));
    window_services() = WindowServices{};
    // call without args is refused rather than run.
    EXPECT_FALSE(command({.command = "call"}).ok());
    EXPECT_EQ(command({.command = "nonsense"}).error(), "<not a window command>");
}

}  // namespace
}  // namespace qvn::testing
