#pragma once
// A sound source in memory: tests push float samples that the open streams of a kind (0 game
// sound, 1 microphone) then read, make every stream opened so far fail as a lost server does,
// refuse opens, and list microphones. A read with nothing queued waits its limit or until samples
// are pushed. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sound_source.hpp"

namespace qvn {

class FakeSoundSource final : public SoundSource {
public:
    FakeSoundSource();

    // Queues samples (interleaved left, right) for the streams of `kind`.
    void push(int kind, const std::vector<float>& samples);
    // Queues raw bytes, partial frames included.
    void push_bytes(int kind, const std::vector<uint8_t>& bytes);
    // Every stream of `kind` opened so far fails at its next read.
    void lose(int kind);
    // Opens of `kind` fail with this text (none: they work).
    void set_open_error(int kind, std::optional<std::string> text);
    // The microphones; open_mic takes the named one, else the default, else fails.
    void set_mics(std::vector<MicEntry> mics);

    uint64_t opens(int kind) const;
    std::optional<AppSoundTarget> last_app_target() const;
    std::string last_mic_opened() const;  // the id of the microphone last opened

    Result<std::unique_ptr<SoundStream>> open_app(const AppSoundTarget& target) override;
    Result<OpenedMic> open_mic(std::string_view id) override;
    Result<std::vector<MicEntry>> list_mics() override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace qvn
