// Two processes on loopback: the child answers requests and closes with a reason; the parent dials it.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "quic_helpers.hpp"

namespace qvn::quic::testing {
namespace {

using namespace std::chrono_literals;

// Accepts bidirectional streams one after another and answers each with "answer:" plus the
// request. It returns the count answered once a stream fails to arrive within 10 s or a read
// fails. The parent sends 100 requests and then "bye", so a count of 101 means nothing was lost.
asio::awaitable<int> child_serve(std::shared_ptr<PeerConn> conn) {
    int answered = 0;
    for (;;) {
        auto s = co_await conn->accept_bi(deadline_in(10s));
        if (!s) co_return answered;
        auto req = co_await (*s)->read_to_end(4096, deadline_in(5s));
        if (!req) co_return answered;
        std::string out = "answer:" + *req;
        // On "bye" the child waits until its answer is reported delivered before it closes. That
        // way the close does not overtake the answer the parent is still reading.
        bool last = *req == "bye";
        (void)co_await (*s)->write(std::move(out), true, deadline_in(5s));
        ++answered;
        if (last) {
            auto got = co_await (*s)->wait_delivered(deadline_in(5s));
            // Code 3 and this reason are what the parent checks on its side of the close.
            if (got && *got) conn->close(3, "bye from the child");
            (void)co_await conn->closed();
            co_return answered;
        }
    }
}

TEST(QuicTwoProcesses, RequestsAndCloseReasonAcrossProcesses) {
    // The pipe carries the child's bound port to the parent as raw bytes. Both sides come from the
    // same process image, so they share the host byte order.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        // Exit code 1 covers a failed bind, pipe write or accept. Code 2 means the wrong count was
        // answered, and 0 means all 101 were answered.
        int code = 1;
        {
            auto ep = bind_endpoint(loopback_config(12));
            if (ep) {
                uint16_t port = (*ep)->port();
                if (write(fds[1], &port, sizeof port) == sizeof port) {
                    Runtime rt;
                    auto conn = rt.run((*ep)->accept(deadline_in(10s)));
                    if (conn) code = rt.run(child_serve(*conn)) == 101 ? 0 : 2;
                }
            }
        }
        // _exit skips the atexit handlers and static destructors copied from the parent, such as
        // gtest's, so the child reports no test results of its own. The inner block makes the
        // endpoint and runtime destructors run first.
        _exit(code);
    }
    close(fds[1]);
    uint16_t port = 0;
    // Closing the write end at 486 matters here. If the child exits without writing, this read
    // returns 0 instead of blocking forever, and the assertion fails.
    ASSERT_EQ(read(fds[0], &port, sizeof port), ssize_t(sizeof port));
    close(fds[0]);
    {
        Runtime rt;
        auto ep = bind_or_die(loopback_config(11));
        // Dials the node id of seed 12, which is the seed the child bound with, at the port it
        // reported.
        DialTarget t{node_id_from_seed(seed_of(12)), {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port)}, {}};
        auto conn = rt.run(ep->connect(t, deadline_in(10s)));
        ASSERT_TRUE(conn.ok()) << conn.error();
        for (int i = 0; i < 100; ++i) {
            auto r = rt.run(ask(*conn, "q" + std::to_string(i)));
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(*r, "answer:q" + std::to_string(i));
        }
        auto r = rt.run(ask(*conn, "bye"));
        ASSERT_TRUE(r.ok()) << r.error();
        auto why = rt.run((*conn)->closed());
        EXPECT_EQ(why.kind, CloseKind::application);
        EXPECT_EQ(why.code, 3u);
        EXPECT_EQ(why.reason, "bye from the child");
    }
    int status = 0;
    // Reaps the child. It passes only if the child exited normally with code 0.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qvn::quic::testing
