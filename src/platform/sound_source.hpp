#pragma once
// Sound capture as the recorder sees it: a microphone, or the game sound of one process tree or
// of the whole PC, each read as interleaved 32-bit float stereo at 48 kHz (8 bytes a sample
// frame) in short waits; and the list of microphones. The installed source is process-wide: the
// sound server's (PulseAudio, also PipeWire's pulse server) unless a test installs another.
//
// Every stream belongs to the one thread that reads it; nothing here is shared between threads
// except the installed source itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace qvn {

inline constexpr uint32_t capture_rate_hz = 48'000;
inline constexpr size_t float_frame_bytes = 8;  // two 32-bit floats, left first

// Whose game sound: a process with its children, or the whole PC ("self": everything this PC
// plays; the sound server cannot leave this application's own sound out).
struct AppSoundTarget {
    std::optional<uint32_t> pid;  // none: "self"
    bool operator==(const AppSoundTarget&) const = default;
};

// One microphone as the system lists it.
struct MicEntry {
    std::string id;    // the source's name
    std::string name;  // its description, as the user knows it
    bool is_default = false;
};

// One open capture.
class SoundStream {
public:
    virtual ~SoundStream() = default;
    // Waits at most `limit` for sound and appends every byte that arrived to `queue` (a partial
    // frame may end it). An error when the stream or the sound server is lost; the stream is then
    // of no further use.
    virtual Status read(std::vector<uint8_t>& queue, std::chrono::milliseconds limit) = 0;
};

// An opened microphone and its friendly name, when the system gave one.
struct OpenedMic {
    std::unique_ptr<SoundStream> stream;
    std::optional<std::string> name;
};

class SoundSource {
public:
    virtual ~SoundSource() = default;
    // The game sound of the target. A process tree that plays nothing yet opens all the same and
    // is heard from its first sound on.
    virtual Result<std::unique_ptr<SoundStream>> open_app(const AppSoundTarget& target) = 0;
    // The microphone named by `id`; the default one when `id` is empty or unknown.
    virtual Result<OpenedMic> open_mic(std::string_view id) = 0;
    // The microphones (no monitors of outputs), in the system's order.
    virtual Result<std::vector<MicEntry>> list_mics() = 0;
};

// The installed source.
std::shared_ptr<SoundSource> sound_source_ptr();
// Installs a source (tests install a fake); null puts the sound server's back.
void set_sound_source(std::shared_ptr<SoundSource> source);
// The sound server's source, connecting through libpulse (PULSE_SERVER is honoured; no server is
// ever started).
std::shared_ptr<SoundSource> make_pulse_sound_source();

// Whether `pid` is `ancestor` or one of its descendants, by the parents that /proc gives.
bool in_process_tree(uint32_t pid, uint32_t ancestor);

}  // namespace qvn
