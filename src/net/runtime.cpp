#include "net/runtime.hpp"

#include <mutex>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/executor_work_guard.hpp>

#include "diag/crash.hpp"
#include "platform/signals.hpp"

namespace qvn::net {

namespace {

constexpr unsigned runtime_threads = 2;
constexpr unsigned blocking_threads = 2;

struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    Runtime() {
        for (unsigned i = 0; i < runtime_threads; ++i) {
            std::thread([this] {
                use_alternate_signal_stack();
                io.run();
            }).detach();
        }
    }
};

std::mutex net_mutex;
std::shared_ptr<PeerNet> net_instance;

}  // namespace

asio::io_context& peer_io() {
    // Never destroyed: detached threads may still run it while the process exits.
    static Runtime* runtime = new Runtime();
    return runtime->io;
}

asio::thread_pool& blocking_pool() {
    // Never destroyed: detached tasks may still post to it while the process exits.
    static asio::thread_pool* pool = new asio::thread_pool(blocking_threads);
    return *pool;
}

void spawn_peer_task(asio::awaitable<void> task) {
    // Never inline: the caller may hold a lock that the task's first step takes.
    asio::post(peer_io(), [task = std::move(task)]() mutable { asio::co_spawn(peer_io(), std::move(task), asio::detached); });
}

void TaskHandle::abort() {
    if (aborted_.exchange(true)) return;
    // The signal belongs to the task's strand: emitted there, never while the task runs a step.
    std::shared_ptr<TaskHandle> self = shared_from_this();
    asio::post(strand_, [self] {
        if (!self->finished_.load()) self->signal_.emit(asio::cancellation_type::terminal);
    });
}

std::shared_ptr<TaskHandle> spawn_abortable(asio::any_io_executor executor, asio::awaitable<void> task) {
    auto handle = std::make_shared<TaskHandle>(asio::make_strand(executor));
    // An abort ends the task with an exception (asio's cancellation); it is dropped here.
    auto done = [handle](std::exception_ptr) {
        handle->finished_.store(true);
    };
    // Started through post, never inline: callers spawn under locks (the peer table's) that the
    // task's first step may take.
    asio::post(handle->strand_, [handle, done, task = std::move(task)]() mutable {
        asio::co_spawn(handle->strand_, std::move(task),
                       asio::bind_cancellation_slot(handle->signal_.slot(), asio::bind_executor(handle->strand_, done)));
    });
    return handle;
}

std::shared_ptr<TaskHandle> spawn_abortable(asio::awaitable<void> task) {
    return spawn_abortable(peer_io().get_executor(), std::move(task));
}

std::shared_ptr<PeerNet> running_peer_net() {
    std::lock_guard lock(net_mutex);
    return net_instance;
}

void set_running_peer_net(std::shared_ptr<PeerNet> net) {
    std::lock_guard lock(net_mutex);
    net_instance = std::move(net);
}

}  // namespace qvn::net
