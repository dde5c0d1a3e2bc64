#include "platform/screen_source.hpp"

#include <mutex>

#include <fmt/format.h>

#include "platform/screen_source_x11.hpp"

namespace qvn {

namespace {

std::mutex g_source_lock;

std::shared_ptr<ScreenSource>& installed() {
    static std::shared_ptr<ScreenSource> source = make_x11_screen_source();
    return source;
}

}  // namespace

std::shared_ptr<ScreenSource> screen_source_ptr() {
    std::lock_guard g(g_source_lock);
    return installed();
}

ScreenSource& screen_source() {
    // The installed sources live until the process ends or a test replaces them while no capture
    // runs, so a plain reference is safe for the callers' short use.
    return *screen_source_ptr();
}

void set_screen_source(std::shared_ptr<ScreenSource> source) {
    std::lock_guard g(g_source_lock);
    installed() = source ? std::move(source) : make_x11_screen_source();
}

std::string capture_not_stopped_text(std::chrono::milliseconds limit) {
    return fmt::format("the capture did not stop within {} ms", limit.count());
}

}  // namespace qvn
