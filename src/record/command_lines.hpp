#pragma once
// The ffmpeg command lines of recording: the game command (NV12 pictures on standard input, two
// sound feeds and two fragmented-MP4 outputs over loopback TCP), the gfxcapture command (ffmpeg
// captures the picture itself) and the voice-only command of a debrief. They only assemble
// arguments; start_capture opens the listeners and spawns the result.
//
// In test mode lavfi test pictures and tones replace the fed inputs. The gfxcapture filter and
// its Direct3D device exist only in Windows builds of ffmpeg, so on Linux use_gfxcapture always
// answers no and pictures are fed by the application.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/values.hpp"
#include "platform/process.hpp"
#include "platform/screen_source.hpp"
#include "record/encoders.hpp"

namespace qvn {

// A continued part's distance from the end of the earlier part's game track.
using PartOffset = std::chrono::nanoseconds;

struct VideoSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

void ffmpeg_audio_inputs(Command& command, const std::vector<uint16_t>& input_ports);
void ffmpeg_voice_output(Command& command, const std::string& mic_map, uint16_t voice_port);
Command ffmpeg_voice_only(uint16_t mic_port, uint16_t voice_port, bool test_mode = is_test_mode());

// The frame-shift count of a continued part: offset seconds x 30, rounded, minus 1, at least 0.
uint64_t continuation_frame_shift(PartOffset offset);

Command ffmpeg_game_inputs(VideoSize source, VideoSize output, uint32_t kbps, const EncoderChoice& encoder,
                           uint16_t game_sound_port, uint16_t mic_port, uint16_t game_port, uint16_t voice_port,
                           std::optional<PartOffset> offset, bool test_mode = is_test_mode());

void ffmpeg_game_output(Command& command, uint32_t kbps, const EncoderChoice& encoder,
                        const std::vector<std::string>& colour_options, const std::vector<std::string>& frame_rate,
                        const std::string& voice_map, uint16_t game_port, uint16_t voice_port);

// "d3d11va=g:,vendor_id=0x10de" for NVENC, 0x1002 for AMF, 0x8086 for QSV, else "d3d11va=g:".
std::string gfxcapture_device_text(const std::string& encoder_name);

Command ffmpeg_gfxcapture_inputs(GfxSourceKind kind, uint64_t handle, VideoSize output, uint32_t kbps,
                                 const EncoderChoice& encoder, uint16_t game_sound_port, uint16_t mic_port,
                                 uint16_t game_port, uint16_t voice_port, int64_t start_us);

// Whether ffmpeg of this build can capture the picture itself (never on Linux).
inline constexpr bool gfxcapture_available = false;

// The rule itself: not in test mode; an encoder ending in "_nvenc" while "gfxcapture" is not
// marked broken.
bool gfxcapture_wanted(bool test_mode, const std::string& encoder_name, const std::vector<std::string>& broken);

// Whether the next picture capture should use the gfxcapture command, for the codec list every
// member can play.
bool use_gfxcapture(const std::vector<std::string>& codecs_all_can_play);

}  // namespace qvn
