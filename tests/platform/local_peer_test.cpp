// Loopback listeners that keep only the child's connection, and the fake screen source's stop
// that gives up on a stuck worker.

#include "platform/local_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/screen_source_fake.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Connects over TCP to the loopback address on the given port; an empty UniqueFd means the connect
// failed.
UniqueFd connect_local(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    return fd;
}

// One read of at most 64 bytes; end of file and a read error both give an empty string.
std::string read_some(int fd) {
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(LocalPeer, AStrangerThatConnectsFirstIsRefusedAndTheChildsConnectionKept) {
    auto listener = listen_local();
    ASSERT_TRUE(listener) << listener.error();
    ASSERT_NE(listener->port, 0);
    // The stranger connects before the child, so its connection is first in the accept queue.
    UniqueFd stranger = connect_local(listener->port);
    ASSERT_TRUE(stranger.valid());

    // The child connects a moment later and says who it is.
    const std::string script = "sleep 0.3; exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener->port) +
                               "; printf child >&3; sleep 5";
    // bash's /dev/tcp opens the connection after 0.3 s and writes child, then the child sleeps on
    // so its pid still owns the socket.
    auto child = spawn_in_job(Command{"bash", {"-c", script}}, 0);
    ASSERT_TRUE(child) << child.error();

    std::atomic<bool> stop{false};
    // accept_from_process skips connections until one belongs to the child's pid; the stop
    // predicate stays false here.
    auto conn = accept_from_process(listener->fd.get(), child->pid(), [&] { return stop.load(); });
    ASSERT_TRUE(conn);
    EXPECT_EQ(read_some(conn->get()), "child");
    EXPECT_FALSE(peer_belongs_to(stranger.get(), child->pid()));
    // A read of 0 bytes on the stranger's socket shows that the listener side closed it.
    EXPECT_EQ(read_some(stranger.get()), "") << "the stranger's connection was closed";
    terminate_job(*child);
}

TEST(LocalPeer, TheWaitEndsWhenStopped) {
    auto listener = listen_local();
    ASSERT_TRUE(listener);
    const auto start = Clock::now();
    // Nothing connects, so the wait returns empty once stop turns true after 100 ms.
    auto conn = accept_from_process(listener->fd.get(), ::getpid(), [&] { return Clock::now() - start > 100ms; });
    EXPECT_FALSE(conn);
}

TEST(FakeScreenSource, AStuckWorkerIsAbandonedAfterTheStopsLimit) {
    FakeScreenSource::Behaviour b;
    // With hang set the worker keeps running past stop; the loop waits for a first picture so the
    // worker has surely started.
    b.hang = true;
    FakeScreenSource source(b);
    const ScreenTarget display{GfxSourceKind::display, 1};
    source.add_target(display);
    std::atomic<int> pictures{0};
    auto capture = source.start(display, {}, [&](const ScreenPicture&) { ++pictures; });
    ASSERT_TRUE(capture) << capture.error();
    while (pictures.load() == 0) std::this_thread::sleep_for(5ms);
    const auto start = Clock::now();
    // stop gives up after 200 ms and returns an error instead of blocking on the worker.
    Status stopped = (*capture)->stop(200ms);
    EXPECT_LT(Clock::now() - start, 1s);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), capture_not_stopped_text(200ms));
    // The abandoned worker is still counted by running().
    EXPECT_EQ(source.running(), 1u) << "the worker still hangs, its own state alive";
}

TEST(FakeScreenSource, ACaptureThatEndsByItselfReportsWhy) {
    FakeScreenSource::Behaviour b;
    // end_after = 3 lets the capture end on its own instead of by stop.
    b.end_after = 3;
    FakeScreenSource source(b);
    const ScreenTarget window{GfxSourceKind::window, 42};
    // A window that was not added as a target cannot be started.
    EXPECT_FALSE(source.start(window, {}, nullptr)) << "an unknown window";
    source.add_target(window);
    auto capture = source.start(window, {}, nullptr);
    ASSERT_TRUE(capture);
    const auto deadline = Clock::now() + 5s;
    while (!(*capture)->ended() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE((*capture)->ended());
    Status stopped = (*capture)->stop(2000ms);
    ASSERT_FALSE(stopped.ok());
    // stop after such an end returns the reason the capture ended, not success.
    EXPECT_EQ(stopped.error(), "the window was closed");
}

}  // namespace
}  // namespace qvn
