#pragma once
// A screen source in memory: each capture's worker thread paints a moving test pattern at a set
// rate, and the source can be told to refuse the borderless start, to fail, to end a capture by
// itself after some pictures, or to hang so that its stop has to give up. Thread-safe.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/screen_source.hpp"

namespace qvn {

class FakeScreenSource final : public ScreenSource {
public:
    struct Behaviour {
        uint32_t width = 1280;
        uint32_t height = 720;
        uint32_t pictures_per_second = 60;        // 0: the worker paints nothing
        bool interval_supported = true;
        bool refuse_borderless = false;            // a start without border fails; with it works
        std::optional<std::string> start_error;    // every start fails with this text
        std::optional<uint64_t> end_after;         // the worker ends by itself after this many pictures
        std::string end_error = "the window was closed";
        bool hang = false;                         // the worker ignores its halt flag
        std::pair<uint32_t, uint32_t> primary{1920, 1080};
    };

    FakeScreenSource() = default;
    explicit FakeScreenSource(Behaviour behaviour) : behaviour_(std::move(behaviour)) {}

    void set_behaviour(const Behaviour& behaviour);
    Behaviour behaviour() const;
    // A target that target_valid and target_size know; others are gone.
    void add_target(const ScreenTarget& target);
    void remove_target(const ScreenTarget& target);

    uint64_t starts() const { return starts_.load(); }
    uint64_t running() const;  // workers that have not ended

    Result<bool> interval_supported() override;
    Result<std::unique_ptr<ScreenCapture>> start(const ScreenTarget& target, const ScreenCaptureSettings& settings,
                                                PictureCallback on_picture) override;
    std::optional<std::pair<uint32_t, uint32_t>> target_size(const ScreenTarget& target) override;
    bool target_valid(const ScreenTarget& target) override;
    std::pair<uint32_t, uint32_t> primary_display_mode() override;

private:
    mutable std::mutex lock_;
    Behaviour behaviour_;
    std::map<std::pair<int, uint64_t>, bool> targets_;
    std::atomic<uint64_t> starts_{0};
    std::shared_ptr<std::atomic<uint64_t>> live_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace qvn
