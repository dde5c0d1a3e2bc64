#pragma once
// The asynchronous runtime of the peer connections: one io_context run by a few threads for the
// life of the process. Dial loops, sessions, accepted connections and broadcasts all run on it.
//
// Also the PeerNet of the running application, made once by set-up; null in tests that do not
// set one.

#include <atomic>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

namespace qvn::net {

struct PeerNet;

// Started on first use; its threads end when the process does.
asio::io_context& peer_io();

// The few threads that run blocking work (log checks, hashing and renaming received pieces).
asio::thread_pool& blocking_pool();

// Runs `task` detached on the runtime.
void spawn_peer_task(asio::awaitable<void> task);

// A task that another thread can stop. An abort cancels the wait in progress where the wait allows
// it (timers) and makes every later co_await of the task unwind it, so the task stops at its next
// wait without running the rest of its steps. Waits that cannot be cancelled (endpoint calls) end
// on their own deadline or when their connection closes.
class TaskHandle : public std::enable_shared_from_this<TaskHandle> {
public:
    void abort();
    bool aborted() const { return aborted_.load(); }
    bool finished() const { return finished_.load(); }

private:
    friend std::shared_ptr<TaskHandle> spawn_abortable(asio::any_io_executor executor, asio::awaitable<void> task);
    asio::strand<asio::any_io_executor> strand_;
    asio::cancellation_signal signal_;
    std::atomic<bool> aborted_{false};
    std::atomic<bool> finished_{false};

public:
    explicit TaskHandle(asio::strand<asio::any_io_executor> strand) : strand_(std::move(strand)) {}
};

// Runs `task` on a strand of `executor` (the runtime when left out).
std::shared_ptr<TaskHandle> spawn_abortable(asio::any_io_executor executor, asio::awaitable<void> task);
std::shared_ptr<TaskHandle> spawn_abortable(asio::awaitable<void> task);

std::shared_ptr<PeerNet> running_peer_net();
void set_running_peer_net(std::shared_ptr<PeerNet> net);

}  // namespace qvn::net
