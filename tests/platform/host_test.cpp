/*
 * Tests the windowless host's loop and the single-instance guard. HeadlessHost::run calls setup
 * first, then runs posted tasks, scheme requests and window events on the thread that called run
 * until request_exit. The exit handler runs last, and the first exit code wins.
 * SingleInstance::claim either makes this process the instance, which is then told of later
 * starts, or hands the start over to the running instance. single_instance_dir picks the socket
 * folder and accepts it only as a real folder private to this user.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/host_headless.hpp"
#include "platform/single_instance.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HeadlessHost, SetupFirstThenTasksThenExitHandler) {
    HeadlessHost host;
    std::vector<std::string> order;
    host.set_exit_handler([&] { order.push_back("exit handler"); });
    host.post([&] { order.push_back("posted before run"); });
    auto result = host.run([&]() -> Status {
        order.push_back("setup");
        host.post([&] {
            order.push_back("task");
            // After request_exit, tasks posted later are dropped, while the exit handler still
            // runs last.
            host.request_exit(0);
            host.post([&] { order.push_back("posted after the request"); });
        });
        return {};
    });
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, 0);
    // Setup runs before anything queued; the exit handler runs last; later posts are dropped.
    EXPECT_EQ(order, (std::vector<std::string>{"setup", "posted before run", "task", "exit handler"}));
}

TEST(HeadlessHost, ExitFromAnotherThreadKeepsTheFirstCode) {
    HeadlessHost host;
    std::thread other;
    auto result = host.run([&]() -> Status {
        other = std::thread([&] {
            // request_exit may be called off the loop thread, and run returns once it sees the
            // request.
            host.request_exit(3);
            host.request_exit(0);
        });
        return {};
    });
    other.join();
    EXPECT_EQ(*result, 3);
}

TEST(HeadlessHost, SetupErrorEndsTheLoop) {
    HeadlessHost host;
    bool exit_handler_ran = false;
    host.set_exit_handler([&] { exit_handler_ran = true; });
    auto result = host.run([]() -> Status { return error("key.bin could not be written"); });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "key.bin could not be written");
    // A failed setup ends run with its error and skips the exit handler.
    EXPECT_FALSE(exit_handler_ran);
}

TEST(HeadlessHost, SchemeAndWindowEventsRunOnTheLoop) {
    HeadlessHost host;
    std::promise<SchemeResponse> answer;
    std::string seen_label;
    auto main_id = std::this_thread::get_id();
    bool on_main = false;
    host.set_scheme_handler([&](SchemeRequest req, SchemeResponder respond) {
        // Records whether the scheme handler runs on the thread that called run.
        on_main = std::this_thread::get_id() == main_id;
        // The response comes from a detached thread, so the responder must work off the loop; the
        // future below waits up to 5 s for it.
        std::thread([req, respond] { respond(SchemeResponse{200, {}, req.uri}); }).detach();
    });
    host.set_window_event_handler([&](const std::string& label, WindowEvent ev) {
        if (ev == WindowEvent::close_requested) seen_label = label;
        host.request_exit(0);
    });
    auto result = host.run([&]() -> Status {
        host.deliver_scheme_request(SchemeRequest{"GET", "qvn://x/y", {}}, [&](SchemeResponse r) { answer.set_value(r); });
        host.deliver_window_event("main", WindowEvent::close_requested);
        return {};
    });
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(on_main);
    EXPECT_EQ(seen_label, "main");
    auto fut = answer.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fut.get().body, "qvn://x/y");
}

TEST(MessageLine, OneLine) {
    EXPECT_EQ(message_line("Qo Mirrowen", "The app is already running."), "Qo Mirrowen: The app is already running.");
    // The blank line between the two parts collapses into a single space.
    EXPECT_EQ(message_line("Qo Mirrowen", "The app could not start.\n\nkey.bin: denied"),
              "Qo Mirrowen: The app could not start. key.bin: denied");
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvn-single-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(SingleInstanceTest, LaterStartIsHandedOver) {
    std::atomic<int> later_starts{0};
    std::unique_ptr<SingleInstance> first;
    // The callback runs in the first instance once for each later start handed to it.
    auto a = SingleInstance::claim(dir_, [&] { ++later_starts; }, first);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(*a, SingleInstance::Outcome::first);

    std::unique_ptr<SingleInstance> second;
    auto b = SingleInstance::claim(dir_, [] {}, second);
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(*b, SingleInstance::Outcome::handed_over);
    // A start that is handed over gets no SingleInstance object.
    EXPECT_FALSE(second);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (later_starts == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(later_starts, 1);

    // Once the first has ended (a stale socket file or not), the next start is the instance.
    first.reset();
    std::unique_ptr<SingleInstance> third;
    auto c = SingleInstance::claim(dir_, [] {}, third);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*c, SingleInstance::Outcome::first);
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

TEST_F(SingleInstanceTest, TheSharedFolderMustBePrivateToThisUser) {
    // Without XDG_RUNTIME_DIR the socket lives in a shared folder where another user may have
    // planted the name first.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Saved so the variable can be restored at the end.
    const std::string saved = runtime ? runtime : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    // The folder name carries the user id, so each user gets a folder of their own.
    const fs::path name = dir_ / ("dev.qo-mirrowen.app-" + std::to_string(::getuid()));

    auto made = single_instance_dir(dir_);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, name);
    // single_instance_dir creates the folder with owner-only permissions.
    EXPECT_EQ(fs::status(name).permissions() & fs::perms::all, fs::perms::owner_all);

    // Once the folder is opened to group and others, the next call fails.
    fs::permissions(name, fs::perms::group_all | fs::perms::others_all, fs::perm_options::add);
    EXPECT_FALSE(single_instance_dir(dir_)) << "a folder others may enter";
    fs::remove(name);
    fs::create_directory(dir_ / "elsewhere");
    // A symlink in the folder's place is refused even though it points to a folder.
    fs::create_directory_symlink(dir_ / "elsewhere", name);
    EXPECT_FALSE(single_instance_dir(dir_)) << "a link to another folder";

    // The variable is restored only when it was set and non-empty; an empty value stays unset.
    if (!saved.empty()) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace qvn
