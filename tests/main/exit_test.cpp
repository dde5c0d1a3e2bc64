/*
 * Tests the ways the app exits: shutdown_thread, shutdown_app, on_exit and window close events. It
 * also tests the order of start steps, parsing of the test-mode port, and the custom scheme before
 * an App exists. The ExitRoads fixture locks a temporary data folder, writes api.json, and swaps
 * the exit hooks for recorders that append to a shared Trace. The stop_api recorder also notes
 * whether app.lock still exists at that moment, which shows the folder is given back last.
 * exit_testing::reset runs in both SetUp and TearDown, so exit state left by one test does not
 * reach the next. AfterTheExit uses the real start-step hooks to check that nothing writes to the
 * folder once it has been released.
 */
#include "main/exit.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "api/lifecycle.hpp"
#include "api/raw_client.hpp"
#include "app/data.hpp"
#include "app/settings.hpp"
#include "main/setup.hpp"
#include "ops/window_commands.hpp"
#include "platform/host_headless.hpp"
#include "roomlog/log.hpp"
#include "rooms/sessions.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what the steps and the window do, in order.
struct Trace {
    // Guarded by a mutex because steps can be added from two exit threads and from the
    // confirm-exit thread at once.
    std::mutex m;
    std::vector<std::string> steps;
    void add(std::string s) {
        std::lock_guard l(m);
        steps.push_back(std::move(s));
    }
    // Returns a copy taken under the lock, so callers can read it while other threads keep adding.
    std::vector<std::string> get() {
        std::lock_guard l(m);
        return steps;
    }
};

// Logs window showing and exit requests into the same trace as the steps. It then passes the exit
// on to HeadlessHost so that run can return.
class RecordingHost : public HeadlessHost {
public:
    explicit RecordingHost(Trace& t) : trace_(t) {}
    void show_main_window() override { trace_.add("show main window"); }
    void request_exit(int code) override {
        trace_.add("exit " + std::to_string(code));
        HeadlessHost::request_exit(code);
    }

private:
    Trace& trace_;
};

class ExitRoads : public ::testing::Test {
protected:
    void SetUp() override {
        // Exit state is process-wide, so it is cleared before each test.
        exit_testing::reset();
        set_managed_app(nullptr);
        char tmpl[] = "/tmp/qvn-exit-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Taking the lock creates app.lock, whose presence the tests check later.
        ASSERT_TRUE(lock_data_folder(dir_).locked());
        std::ofstream(dir_ / "api.json") << "{}";
        app_ = std::make_shared<App>(SigningKey::generate());
        app_->data_dir = dir_;

        auto& h = exit_hooks();
        h.end_part = [this](App&) { trace_.add("end_part"); };
        h.cancel_export = [this](App&) { trace_.add("cancel_export"); };
        h.stop_jobs = [this](App&) { trace_.add("stop_jobs"); };
        // Says a job is still running while jobs_left_ is positive, counting it down on each
        // check. Starting at 2, the checks return true, true, then false.
        h.job_running = [this] { return jobs_left_.load() > 0 && jobs_left_-- > 0; };
        h.stop_api = [this](App& app) {
            // The lock must still be held here: a new instance could already own api.json after it.
            const fs::path& d = app.data_dir;
            trace_.add(std::string("remove api.json, lock ") + (fs::exists(d / "app.lock") ? "held" : "gone"));
            fs::remove(d / "api.json");
        };
    }
    void TearDown() override {
        // Unlocking here covers tests that end with the folder still locked.
        unlock_data_folder(dir_);
        set_managed_app(nullptr);
        exit_testing::reset();
        fs::remove_all(dir_);
    }

    fs::path dir_;
    std::shared_ptr<App> app_;
    Trace trace_;
    std::atomic<int> jobs_left_{0};
};

TEST_F(ExitRoads, StepsRunInOrderAndReleaseTheFolderLast) {
    jobs_left_ = 2;  // a job that takes two checks to stop
    EXPECT_EQ(exit_phase(), ExitPhase::running);
    shutdown_thread(app_);
    // The api step sees the lock still held, which shows the folder lock is released after
    // api.json is removed.
    EXPECT_EQ(trace_.get(), (std::vector<std::string>{"end_part", "cancel_export", "stop_jobs", "remove api.json, lock held"}));
    EXPECT_FALSE(fs::exists(dir_ / "app.lock"));
    EXPECT_FALSE(fs::exists(dir_ / "api.json"));
    EXPECT_TRUE(data_folder_closed());
    // Taking the lock again must succeed. That new lock stands for another start and is left in
    // place for the checks that follow.
    EXPECT_TRUE(lock_data_folder(dir_).locked()) << "another start may take the folder now";

    // Another road afterwards does nothing again, and the run-event step touches nothing.
    set_managed_app(app_);
    shutdown_thread(app_);
    on_exit();
    EXPECT_EQ(trace_.get().size(), 4u);
    EXPECT_TRUE(fs::exists(dir_ / "app.lock")) << "the new holder's lock stays";
}

TEST_F(ExitRoads, TwoRoadsAtOnceRunTheStepsOnce) {
    jobs_left_ = 3;
    // Both threads race into the exit, yet each step must be recorded exactly once.
    std::thread a([&] { shutdown_thread(app_); });
    std::thread b([&] { shutdown_thread(app_); });
    a.join();
    b.join();
    auto t = trace_.get();
    EXPECT_EQ(std::count(t.begin(), t.end(), "end_part"), 1);
    EXPECT_EQ(std::count(t.begin(), t.end(), "stop_jobs"), 1);
}

TEST_F(ExitRoads, ResetKeepsTheLockAndClosesTheFolder) {
    // shutdown_app runs only the first three steps. It neither removes api.json nor releases the
    // lock, yet it marks the folder as closed.
    shutdown_app(*app_);
    EXPECT_EQ(trace_.get(), (std::vector<std::string>{"end_part", "cancel_export", "stop_jobs"}));
    EXPECT_TRUE(data_folder_closed());
    EXPECT_TRUE(fs::exists(dir_ / "app.lock"));
    EXPECT_EQ(lock_data_folder(dir_).kind, LockOutcome::Kind::held_elsewhere) << "no second instance during the clear";
    EXPECT_TRUE(fs::exists(dir_ / "api.json"));
}

TEST_F(ExitRoads, RunEventExitReleasesWhenTheStepsDidNot) {
    set_managed_app(app_);
    // When no exit steps ran before, on_exit runs only stop_jobs and the api step, then releases
    // the lock.
    on_exit();
    EXPECT_EQ(trace_.get(), (std::vector<std::string>{"stop_jobs", "remove api.json, lock held"}));
    EXPECT_FALSE(fs::exists(dir_ / "app.lock"));
}

TEST_F(ExitRoads, WindowCloses) {
    RecordingHost host(trace_);
    std::vector<std::string> hidden;
    bool board_closed = false;
    // The first action closes the board and the second hides a window by label.
    WindowActions actions{[&] { board_closed = true; }, [&](const std::string& l) { hidden.push_back(l); }};

    // Before the App exists the main window only hides.
    on_window_event(host, "main", WindowEvent::close_requested, actions);
    on_window_event(host, "main", WindowEvent::focused, actions);
    on_window_event(host, "board", WindowEvent::close_requested, actions);
    on_window_event(host, "notes", WindowEvent::close_requested, actions);
    EXPECT_EQ(hidden, (std::vector<std::string>{"main", "notes"}));
    EXPECT_TRUE(board_closed);
    EXPECT_TRUE(trace_.get().empty());
}

TEST_F(ExitRoads, SecondCloseBringsTheRunningExitForward) {
    RecordingHost host(trace_);
    set_managed_app(app_);
    std::atomic<int> questions{0}, answered{0};
    std::mutex gate;
    // The test thread holds the gate, so confirm_exit blocks until the test unlocks it.
    gate.lock();  // the question stays open until the test answers it
    exit_hooks().confirm_exit = [&](Host&, App&) {
        ++questions;
        { std::lock_guard l(gate); }
        ++answered;
        return false;  // "Cancel"
    };
    // Polls every 5 ms for up to 5 s and returns the final state of the condition.
    auto wait_for = [](auto&& done) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return done();
    };

    // Two quick closes give only one question, and the only traced effect is showing the main
    // window.
    on_window_event(host, "main", WindowEvent::close_requested);
    on_window_event(host, "main", WindowEvent::close_requested);
    ASSERT_TRUE(wait_for([&] { return questions == 1; }));
    EXPECT_EQ(trace_.get(), (std::vector<std::string>{"show main window"}));

    gate.unlock();  // "Cancel": everything keeps running, and a later close asks again
    ASSERT_TRUE(wait_for([&] { return answered == 1; }));
    // Closing is sent again until a second question appears, since the first question's thread may
    // still be finishing.
    ASSERT_TRUE(wait_for([&] {
        on_window_event(host, "main", WindowEvent::close_requested);
        return questions >= 2;
    }));
    ASSERT_TRUE(wait_for([&] { return answered == questions; }));
    std::this_thread::sleep_for(20ms);  // the question thread's last step after the answer
    EXPECT_TRUE(fs::exists(dir_ / "app.lock")) << "Cancel changed nothing";
    EXPECT_FALSE(is_exiting());
}

TEST_F(ExitRoads, CloseWithoutQuestionRunsTheStepsThenExits) {
    auto host = std::make_shared<RecordingHost>(trace_);
    Host* raw = host.get();
    // Window events go to on_window_event without actions, and the host's exit handler is on_exit.
    host->set_window_event_handler([raw](const std::string& label, WindowEvent event) { on_window_event(*raw, label, event); });
    host->set_exit_handler(on_exit);
    set_managed_app(app_);
    // This test sets no confirm_exit hook. Closing runs the four steps and then requests exit 0,
    // which makes run return 0.
    auto result = host->run([&]() -> Status {
        host->deliver_window_event("main", WindowEvent::close_requested);
        return {};
    });
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, 0);
    EXPECT_EQ(trace_.get(), (std::vector<std::string>{"end_part", "cancel_export", "stop_jobs",
                                                      "remove api.json, lock held", "exit 0"}));
    EXPECT_FALSE(fs::exists(dir_ / "app.lock"));
}

// The real hooks of the set-up: once the exit steps have given the folder back, another
// instance may own it, so no writer of this one touches it and the local API is gone.
class AfterTheExit : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the OS pick the local API port.
        ASSERT_EQ(::setenv("QVN_API_PORT", "0", 1), 0);
        exit_testing::reset();
        dir_ = temp_.path;
        ASSERT_TRUE(lock_data_folder(dir_).locked());
        app_ = std::make_shared<App>(SigningKey::generate());
        app_->data_dir = dir_;
        StartSteps steps;
        plug_start_steps(steps);
    }
    void TearDown() override {
        // Clears the global hooks and the dispatcher that plug_start_steps and the API put in
        // place, then releases the lock.
        stop_api(*app_);
        set_api_dispatcher({});
        window_services() = {};
        session_hooks() = {};
        exit_testing::reset();
        unlock_data_folder(dir_);
    }
    test::TempDir temp_{"qvn-exit-writers"};
    fs::path dir_;
    std::shared_ptr<App> app_;
};

TEST_F(AfterTheExit, NoWriterTouchesTheFolderAndTheApiIsStopped) {
    App& app = *app_;
    app.api.set(true);
    app.api_token.set(std::string(48, 'a'));
    start_api(app);
    ASSERT_TRUE(api_running());
    const uint16_t port = api_port();
    const std::string room = "0a1b2c3d";
    const fs::path own_log = *room_log_path(app, room, own_id_text(app));
    const Json record = Json{{"t", "relay"}, {"url", "https://r.example/"}};
    ASSERT_TRUE(append_room_record(app, room, record));
    // The length of the own log is recorded before the exit, so it can be compared after the
    // refused writes.
    const uint64_t length = log_file_length(own_log);

    shutdown_thread(app_);
    EXPECT_FALSE(api_running());
    // Nothing is listening on the API's former port anymore.
    EXPECT_FALSE(test::RawConnection(port).connected());
    EXPECT_FALSE(fs::exists(dir_ / "api.json"));
    // Taking the lock again stands for a new instance that now owns the folder.
    ASSERT_TRUE(lock_data_folder(dir_).locked()) << "another instance takes the folder";

    // Every writer of this instance must now refuse: room records, a pulled copy, settings, and
    // the API with its file.
    EXPECT_FALSE(append_room_record(app, room, record));
    const fs::path copy = *room_log_path(app, room, std::string(64, 'b'));
    const std::vector<uint8_t> frame = room_log_frame(SigningKey::generate(), room, 0, record);
    EXPECT_FALSE(append_verified_prefix(copy, 0, frame));  // a pull's landing
    EXPECT_EQ(log_file_length(own_log), length);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(save_settings(app));
    EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
    start_api(app);
    write_api_file(app);
    EXPECT_FALSE(api_running());
    EXPECT_FALSE(fs::exists(dir_ / "api.json"));
}

TEST(StartSteps, FixedOrderWhateverThePlugOrder) {
    StartSteps steps;
    std::vector<std::string> ran;
    // Steps are plugged in scrambled order, yet run always executes shell, standby_folders,
    // open_room, local_api.
    for (StartStep s : {StartStep::local_api, StartStep::shell, StartStep::open_room, StartStep::standby_folders}) {
        steps.plug(s, [&ran, s](const std::shared_ptr<App>&) -> Status {
            ran.emplace_back(start_step_name(s));
            // open_room fails here, but run still succeeds.
            return s == StartStep::open_room ? Status(error("no room")) : Status();
        });
    }
    EXPECT_TRUE(steps.run(nullptr).ok()) << "only the shell fails the set-up";
    EXPECT_EQ(ran, (std::vector<std::string>{"shell", "standby_folders", "open_room", "local_api"}));

    StartSteps failing;
    bool later_ran = false;
    // A failing shell step stops the run and returns its error, so no later step runs.
    failing.plug(StartStep::shell, [](const std::shared_ptr<App>&) -> Status { return error("no menu"); });
    failing.plug(StartStep::open_room, [&](const std::shared_ptr<App>&) -> Status { later_ran = true; return {}; });
    auto r = failing.run(nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no menu");
    EXPECT_FALSE(later_ran);
}

TEST(TestModePort, Table) {
    struct Case {
        std::string value;
        std::optional<uint16_t> port;
    };
    // A leading plus and leading zeros are accepted within 0 to 65535. Overflow, non-digits, a
    // bare sign, a minus, empty text, paths and a double plus all give no port.
    for (const Case& c : std::vector<Case>{{"9222", 9222}, {"+9222", 9222}, {"0", 0}, {"65535", 65535}, {"0009222", 9222},
                                           {"65536", std::nullopt}, {"12a", std::nullopt}, {"-1", std::nullopt},
                                           {"+", std::nullopt}, {"-", std::nullopt}, {"", std::nullopt},
                                           {"/tmp/x", std::nullopt}, {"++1", std::nullopt}}) {
        EXPECT_EQ(test_mode_port(c.value), c.port) << c.value;
    }
    // Without a port only the base flags are used. With a port, muting and the remote-debugging
    // flag are added at the end.
    EXPECT_EQ(webview_browser_args(std::nullopt),
              "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required");
    EXPECT_TRUE(webview_browser_args(9222).ends_with(
        "--autoplay-policy=no-user-gesture-required --mute-audio --remote-debugging-port=9222"));
}

TEST(Scheme, AnswersUnavailableBeforeTheApp) {
    set_managed_app(nullptr);
    std::promise<SchemeResponse> got;
    // With no App set, the request is answered with 503 and an empty response. The 5 s wait makes
    // a missing callback fail the test instead of hanging.
    on_custom_scheme(SchemeRequest{"GET", "qvn://localhost/x", {}}, [&](SchemeResponse r) { got.set_value(r); });
    auto fut = got.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    auto r = fut.get();
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(r.headers.empty());
    EXPECT_TRUE(r.body.empty());
}

}  // namespace
}  // namespace qvn
