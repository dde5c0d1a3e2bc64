#include "net/runtime.hpp"

#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>

namespace qvn::net {

namespace {

constexpr unsigned runtime_threads = 2;

struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    Runtime() {
        for (unsigned i = 0; i < runtime_threads; ++i) std::thread([this] { io.run(); }).detach();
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

void spawn_peer_task(asio::awaitable<void> task) { asio::co_spawn(peer_io(), std::move(task), asio::detached); }

std::shared_ptr<PeerNet> running_peer_net() {
    std::lock_guard lock(net_mutex);
    return net_instance;
}

void set_running_peer_net(std::shared_ptr<PeerNet> net) {
    std::lock_guard lock(net_mutex);
    net_instance = std::move(net);
}

}  // namespace qvn::net
