/*
 * Thread-starting helpers. Each new thread first calls use_alternate_signal_stack, and a thread
 * that cannot be created ends the process through fatal.
 */
#include "app/threads.hpp"

#include <system_error>
#include <thread>

#include "diag/crash.hpp"
#include "platform/signals.hpp"

namespace qvn {

std::thread spawn_joinable(std::function<void()> body) {
    try {
        // The body is moved into the thread's closure, so the caller's function object is left
        // empty.
        return std::thread([body = std::move(body)] {
            use_alternate_signal_stack();
            body();
        });
    } catch (const std::system_error&) {
        // std::thread reports a creation failure as std::system_error; fatal is called instead of
        // letting it escape.
        fatal("failed to spawn thread");
    }
}

void spawn_detached(std::function<void()> body) { spawn_joinable(std::move(body)).detach(); }

void spawn_app_thread(const std::shared_ptr<App>& app, std::function<void(std::shared_ptr<App>)> body) {
    // The captured shared_ptr keeps the App alive until body has it; mutable lets the copy be
    // moved into body.
    spawn_detached([app, body = std::move(body)]() mutable { body(std::move(app)); });
}

}  // namespace qvn
