#include "platform/screen_source.hpp"

#include <mutex>

#include <fmt/format.h>

namespace qvn {

namespace {

// Captures nothing: every start fails and no target has a size.
class NoScreenSource final : public ScreenSource {
public:
    Result<bool> interval_supported() override { return false; }
    Result<std::unique_ptr<ScreenCapture>> start(const ScreenTarget&, const ScreenCaptureSettings&,
                                                PictureCallback) override {
        return error("screen capture is not available on this system");
    }
    std::optional<std::pair<uint32_t, uint32_t>> target_size(const ScreenTarget&) override { return std::nullopt; }
    bool target_valid(const ScreenTarget&) override { return false; }
    std::pair<uint32_t, uint32_t> primary_display_mode() override { return {0, 0}; }
};

std::mutex g_source_lock;

std::shared_ptr<ScreenSource>& installed() {
    static std::shared_ptr<ScreenSource> source = std::make_shared<NoScreenSource>();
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
    installed() = source ? std::move(source) : std::make_shared<NoScreenSource>();
}

std::string capture_not_stopped_text(std::chrono::milliseconds limit) {
    return fmt::format("the capture did not stop within {} ms", limit.count());
}

}  // namespace qvn
