#include "app/threads.hpp"

#include <system_error>
#include <thread>

#include "diag/crash.hpp"
#include "platform/signals.hpp"

namespace qvn {

void spawn_detached(std::function<void()> body) {
    try {
        std::thread([body = std::move(body)] {
            use_alternate_signal_stack();
            body();
        }).detach();
    } catch (const std::system_error&) {
        fatal("failed to spawn thread");
    }
}

void spawn_app_thread(const std::shared_ptr<App>& app, std::function<void(std::shared_ptr<App>)> body) {
    spawn_detached([app, body = std::move(body)]() mutable { body(std::move(app)); });
}

}  // namespace qvn
