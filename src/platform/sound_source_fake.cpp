/*
 * Keeps an in-memory sound source for tests. One Shared block is held by the source and by every
 * stream it opens, and it carries each kind's byte queue, open counter and loss mark under one
 * mutex. push and push_bytes append to a kind's queue and wake readers through the condition
 * variable; a FakeStream's read waits up to its limit, then takes that kind's whole queue. Each
 * stream is stamped with its kind's open count when made, and lose records the current count, so
 * streams opened before the call fail while later ones work.
 */
#include "platform/sound_source_fake.hpp"

#include <array>
#include <cstring>

namespace qvn {

// Index 0 of kinds serves open_app (game sound) and index 1 serves open_mic; every member is
// touched only while lock is held.
struct FakeSoundSource::Shared {
    struct Kind {
        // Bytes pushed but not yet read, shared by all streams of the kind, so the first reader to
        // wake takes everything.
        std::vector<uint8_t> pending;
        uint64_t opens = 0;
        uint64_t lost_before = 0;  // streams opened before this count fail
        std::optional<std::string> open_error;
    };
    std::mutex lock;
    std::condition_variable pushed;
    std::array<Kind, 2> kinds;
    std::vector<MicEntry> mics;
    std::optional<AppSoundTarget> last_app;
    std::string last_mic;
};

namespace {

class FakeStream final : public SoundStream {
public:
    FakeStream(std::shared_ptr<FakeSoundSource::Shared> shared, int kind, uint64_t serial)
        : shared_(std::move(shared)), kind_(kind), serial_(serial) {}

    Status read(std::vector<uint8_t>& queue, std::chrono::milliseconds limit) override {
        std::unique_lock g(shared_->lock);
        auto& k = shared_->kinds[static_cast<size_t>(kind_)];
        // The wait ends once this stream is lost or bytes are queued; wait_for rechecks this on
        // each wakeup, so a spurious wakeup does not end the wait early.
        auto due = [&] { return serial_ < k.lost_before || !k.pending.empty(); };
        if (!due()) shared_->pushed.wait_for(g, limit, due);
        // Loss is checked after the wait, so a lose during the wait reports failure instead of
        // empty data; for example, serial 2 fails after a lose that ran when opens was 3.
        if (serial_ < k.lost_before) return error("Connection terminated");
        // Moves the whole queue, partial frames included, after whatever the caller already holds;
        // a timeout appends nothing and still succeeds.
        queue.insert(queue.end(), k.pending.begin(), k.pending.end());
        k.pending.clear();
        return {};
    }

private:
    std::shared_ptr<FakeSoundSource::Shared> shared_;
    int kind_;
    uint64_t serial_;
};

}  // namespace

FakeSoundSource::FakeSoundSource() : shared_(std::make_shared<Shared>()) {}

void FakeSoundSource::push(int kind, const std::vector<float>& samples) {
    // Raw native float bytes, for example 3 samples give 12 bytes; memcpy is skipped for empty
    // input, whose data() may be null.
    std::vector<uint8_t> bytes(samples.size() * sizeof(float));
    if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
    push_bytes(kind, bytes);
}

void FakeSoundSource::push_bytes(int kind, const std::vector<uint8_t>& bytes) {
    {
        std::lock_guard g(shared_->lock);
        auto& pending = shared_->kinds[static_cast<size_t>(kind)].pending;
        pending.insert(pending.end(), bytes.begin(), bytes.end());
    }
    // Notifies after the lock is released, so woken readers can take it at once.
    shared_->pushed.notify_all();
}

void FakeSoundSource::lose(int kind) {
    {
        std::lock_guard g(shared_->lock);
        auto& k = shared_->kinds[static_cast<size_t>(kind)];
        // Streams with a serial below the current open count fail; the next open gets exactly that
        // count as its serial, so it works. Queued bytes are discarded too.
        k.lost_before = k.opens;
        k.pending.clear();
    }
    shared_->pushed.notify_all();
}

void FakeSoundSource::set_open_error(int kind, std::optional<std::string> text) {
    std::lock_guard g(shared_->lock);
    shared_->kinds[static_cast<size_t>(kind)].open_error = std::move(text);
}

void FakeSoundSource::set_mics(std::vector<MicEntry> mics) {
    std::lock_guard g(shared_->lock);
    shared_->mics = std::move(mics);
}

uint64_t FakeSoundSource::opens(int kind) const {
    std::lock_guard g(shared_->lock);
    return shared_->kinds[static_cast<size_t>(kind)].opens;
}

std::optional<AppSoundTarget> FakeSoundSource::last_app_target() const {
    std::lock_guard g(shared_->lock);
    return shared_->last_app;
}

std::string FakeSoundSource::last_mic_opened() const {
    std::lock_guard g(shared_->lock);
    return shared_->last_mic;
}

Result<std::unique_ptr<SoundStream>> FakeSoundSource::open_app(const AppSoundTarget& target) {
    std::lock_guard g(shared_->lock);
    auto& k = shared_->kinds[0];
    if (k.open_error) return error(*k.open_error);
    shared_->last_app = target;
    // The serial is the count before this open, then the count grows: the first open gets 0, and
    // opens(0) then reads 1.
    return std::unique_ptr<SoundStream>(std::make_unique<FakeStream>(shared_, 0, k.opens++));
}

Result<OpenedMic> FakeSoundSource::open_mic(std::string_view id) {
    std::lock_guard g(shared_->lock);
    auto& k = shared_->kinds[1];
    if (k.open_error) return error(*k.open_error);
    const MicEntry* chosen = nullptr;
    // An explicit id wins, and a later entry with the same id replaces an earlier match; an empty
    // id skips this pass.
    for (const MicEntry& m : shared_->mics)
        if (!id.empty() && m.id == id) chosen = &m;
    // Used only when no id matched: the first default entry is taken, and later defaults are
    // ignored because chosen is then set.
    for (const MicEntry& m : shared_->mics)
        if (!chosen && m.is_default) chosen = &m;
    if (!chosen) return error("the sound server has no microphone");
    shared_->last_mic = chosen->id;
    OpenedMic opened;
    // An empty name leaves the OpenedMic name at its default.
    if (!chosen->name.empty()) opened.name = chosen->name;
    opened.stream = std::make_unique<FakeStream>(shared_, 1, k.opens++);
    return opened;
}

Result<std::vector<MicEntry>> FakeSoundSource::list_mics() {
    std::lock_guard g(shared_->lock);
    // Listing reuses the microphone kind's open error.
    if (shared_->kinds[1].open_error) return error(*shared_->kinds[1].open_error);
    return shared_->mics;
}

}  // namespace qvn
