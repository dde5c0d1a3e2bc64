#pragma once
// Detached threads of the application's long-lived work (loops that end at the exit phase).

#include <functional>
#include <memory>
#include <thread>

#include "app/app.hpp"

namespace qvn {

// Starts a detached thread that runs `body` with another reference to the App. A thread that
// cannot be started is fatal ("failed to spawn thread").
void spawn_app_thread(const std::shared_ptr<App>& app, std::function<void(std::shared_ptr<App>)> body);

// A detached thread for work that needs no App; the same fatal rule.
void spawn_detached(std::function<void()> body);

// A thread the caller joins; the same fatal rule.
std::thread spawn_joinable(std::function<void()> body);

}  // namespace qvn
