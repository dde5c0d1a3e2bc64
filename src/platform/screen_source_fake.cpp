/*
 * Implements the in-memory screen source. start checks the behaviour and the target registry, then
 * runs a worker thread that paints a moving column at the set rate and hands each picture to the
 * callback. Worker and FakeCapture share a WorkerState through a shared_ptr, so a detached worker
 * keeps its state after the control is gone. The worker also holds the live counter by shared_ptr.
 * Behaviour is copied at start, so later set_behaviour calls leave running workers unchanged.
 */
#include "platform/screen_source_fake.hpp"

#include <condition_variable>
#include <thread>
#include <vector>

namespace qvn {

namespace {

using Clock = std::chrono::steady_clock;

// The state a worker thread shares with its control; it outlives an abandoned control.
struct WorkerState {
    std::mutex lock;
    std::condition_variable wake;
    bool halt = false;
    bool done = false;
    std::optional<std::string> error;
};

class FakeCapture final : public ScreenCapture {
public:
    FakeCapture(std::shared_ptr<WorkerState> state, std::thread thread)
        : state_(std::move(state)), thread_(std::move(thread)) {}
    // Destroying a running control stops it with a 2 s limit; a hanging worker is detached then.
    ~FakeCapture() override {
        if (!thread_.joinable()) return;
        (void)stop(std::chrono::milliseconds(2000));
    }

    bool ended() const override {
        std::lock_guard g(state_->lock);
        return state_->done;
    }

    // After a join or a detach the thread is not joinable, so a second stop returns ok at once.
    Status stop(std::chrono::milliseconds limit) override {
        if (!thread_.joinable()) return {};
        std::unique_lock g(state_->lock);
        state_->halt = true;
        state_->wake.notify_all();
        // The predicate keeps a wake-up before done from ending the wait. At the limit, the thread
        // is detached and keeps only the shared state.
        if (!state_->wake.wait_for(g, limit, [&] { return state_->done; })) {
            g.unlock();
            thread_.detach();
            return error(capture_not_stopped_text(limit));
        }
        // The error is copied under the lock. The join then waits only for the worker's steps
        // after done was set.
        auto failure = state_->error;
        g.unlock();
        thread_.join();
        if (failure) return error(*failure);
        return {};
    }

private:
    std::shared_ptr<WorkerState> state_;
    std::thread thread_;
};

}  // namespace

void FakeScreenSource::set_behaviour(const Behaviour& behaviour) {
    std::lock_guard g(lock_);
    behaviour_ = behaviour;
}

FakeScreenSource::Behaviour FakeScreenSource::behaviour() const {
    std::lock_guard g(lock_);
    return behaviour_;
}

void FakeScreenSource::add_target(const ScreenTarget& target) {
    std::lock_guard g(lock_);
    targets_[{static_cast<int>(target.kind), target.handle}] = true;
}

void FakeScreenSource::remove_target(const ScreenTarget& target) {
    std::lock_guard g(lock_);
    targets_.erase({static_cast<int>(target.kind), target.handle});
}

uint64_t FakeScreenSource::running() const { return live_->load(); }

Result<bool> FakeScreenSource::interval_supported() { return behaviour().interval_supported; }

Result<std::unique_ptr<ScreenCapture>> FakeScreenSource::start(const ScreenTarget& target,
                                                              const ScreenCaptureSettings& settings,
                                                              PictureCallback on_picture) {
    const Behaviour b = behaviour();
    starts_ += 1;
    if (b.start_error) return error(*b.start_error);
    if (b.refuse_borderless && !settings.border) return error("the borderless capture was refused");
    if (!target_valid(target)) return error("the target is gone");

    auto state = std::make_shared<WorkerState>();
    // The worker decrements its own copy of the counter, so that step does not touch the source
    // object.
    auto live = live_;
    live->fetch_add(1);
    std::thread worker([state, live, b, on_picture = std::move(on_picture)] {
        const uint32_t w = b.width, h = b.height;
        std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4, 0);
        // At 60 pictures a second the interval is 16,666,666 ns. A rate of 0 is raised to 1 for
        // this division only.
        const auto interval = std::chrono::nanoseconds(1'000'000'000 / std::max<uint32_t>(1, b.pictures_per_second));
        auto next = Clock::now();
        uint64_t count = 0;
        while (true) {
            {
                std::unique_lock g(state->lock);
                auto halted = [&] { return state->halt && !b.hang; };
                // With no rate, and end_after not reached, the worker waits only for halt;
                // otherwise it waits until the next picture time. With hang set, halted is false,
                // so halt is never seen.
                if (b.pictures_per_second == 0 && !(b.end_after && count >= *b.end_after)) state->wake.wait(g, halted);
                else state->wake.wait_until(g, next, halted);
                if (halted()) break;
            }
            // With an end_after of 3, the pictures with count 0, 1 and 2 are handed over. The
            // fourth pass stores end_error and ends the worker.
            if (b.end_after && count >= *b.end_after) {
                std::lock_guard g(state->lock);
                state->error = b.end_error;
                break;
            }
            // A bright column that moves one step per picture over a dark ground.
            std::fill(pixels.begin(), pixels.end(), uint8_t{32});
            // The column sits at x = count mod width, so picture 1285 on a frame 1280 wide paints
            // x = 5.
            const uint32_t x = w ? static_cast<uint32_t>(count % w) : 0;
            for (uint32_t y = 0; y < h; ++y) {
                uint8_t* p = pixels.data() + (static_cast<size_t>(y) * w + x) * 4;
                p[0] = p[1] = p[2] = 230;
            }
            if (on_picture) on_picture(ScreenPicture{pixels.data(), w, h, static_cast<size_t>(w) * 4});
            ++count;
            next += interval;
            if (b.hang) {
                // Stuck: never looks at the halt flag again.
                std::unique_lock g(state->lock);
                state->wake.wait(g, [] { return false; });
            }
        }
        {
            std::lock_guard g(state->lock);
            state->done = true;
        }
        state->wake.notify_all();
        live->fetch_sub(1);
    });
    return std::unique_ptr<ScreenCapture>(std::make_unique<FakeCapture>(std::move(state), std::move(worker)));
}

std::optional<std::pair<uint32_t, uint32_t>> FakeScreenSource::target_size(const ScreenTarget& target) {
    if (!target_valid(target)) return std::nullopt;
    const Behaviour b = behaviour();
    // Clearing the low bit rounds down to even: 1281 x 721 becomes 1280 x 720.
    return std::pair<uint32_t, uint32_t>(b.width & ~1u, b.height & ~1u);
}

bool FakeScreenSource::target_valid(const ScreenTarget& target) {
    std::lock_guard g(lock_);
    return targets_.count({static_cast<int>(target.kind), target.handle}) > 0;
}

std::pair<uint32_t, uint32_t> FakeScreenSource::primary_display_mode() { return behaviour().primary; }

}  // namespace qvn
