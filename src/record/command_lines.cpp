/*
 * Builds the ffmpeg command lines for a capture part. There is a voice-only line, a picture line
 * fed raw NV12 frames on stdin or test sources, and a picture line where ffmpeg captures a display
 * or window through the gfxcapture filter. Sound inputs and outputs all travel over loopback TCP.
 * Both picture lines end in ffmpeg_game_output, which appends the game stream and then the voice
 * stream, and each builder's input order fixes the stream maps it passes on.
 */
#include "record/command_lines.hpp"

#include <cmath>

#include <fmt/format.h>

namespace qvn {

namespace {

std::string local_tcp(uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

void add(Command& command, std::initializer_list<std::string> args) {
    command.args.insert(command.args.end(), args.begin(), args.end());
}

// "-re" makes ffmpeg read the generated test source at its native rate instead of as fast as
// possible.
void add_lavfi(Command& command, std::string source) { add(command, {"-re", "-f", "lavfi", "-i", std::move(source)}); }

// The tone uses the same 48000 rate as the s16le sound inputs.
std::string sine(int frequency) { return fmt::format("sine=frequency={}:sample_rate={}", frequency, 48000); }

}  // namespace

// Each port becomes the next ffmpeg input, so a port's position in the list decides its input
// index.
void ffmpeg_audio_inputs(Command& command, const std::vector<uint16_t>& input_ports) {
    for (uint16_t port : input_ports)
        add(command, {"-thread_queue_size", "512", "-f", "s16le", "-ar", "48000", "-ac", "2", "-i", local_tcp(port)});
}

void ffmpeg_voice_output(Command& command, const std::string& mic_map, uint16_t voice_port) {
    add(command, {"-map", mic_map, "-c:a", "aac", "-b:a", "128k", "-metadata:s:a:0", "title=Microphone", "-movflags",
                  "empty_moov+default_base_moof+skip_trailer", "-frag_duration", "1000000", "-f", "mp4",
                  local_tcp(voice_port)});
    // The voice output is appended last, so these stdin and stderr pipes apply to every command
    // that calls it.
    command.in = Stdio::piped;
    command.err = Stdio::piped;
}

Command ffmpeg_voice_only(uint16_t mic_port, uint16_t voice_port, bool test_mode) {
    Command command = ffmpeg_command("warning");
    if (test_mode)
        add_lavfi(command, sine(880));
    else
        ffmpeg_audio_inputs(command, {mic_port});
    // Both branches leave the microphone or its tone as input 0.
    ffmpeg_voice_output(command, "0:a", voice_port);
    return command;
}

uint64_t continuation_frame_shift(PartOffset offset) {
    // The offset in seconds is multiplied by 30 and rounded, one is taken off, and the result
    // floors at 0. For example, 2.0 s gives 60 and then 59, while 0.01 s rounds to 0 and gives 0.
    double frames = std::round(std::chrono::duration<double>(offset).count() * 30.0);
    uint64_t rounded = frames > 0 ? static_cast<uint64_t>(frames) : 0;
    return rounded > 0 ? rounded - 1 : 0;
}

Command ffmpeg_game_inputs(VideoSize source, VideoSize output, uint32_t kbps, const EncoderChoice& encoder,
                           uint16_t game_sound_port, uint16_t mic_port, uint16_t game_port, uint16_t voice_port,
                           std::optional<PartOffset> offset, bool test_mode) {
    // A zero offset is treated as no offset, which keeps the constant frame rate.
    if (offset && offset->count() == 0) offset.reset();
    Command command = ffmpeg_command("warning");
    // Inputs 0 to 2 are the picture, the game sound and the microphone in both branches, which is
    // why the maps are 0:v, 1:a and 2:a.
    if (test_mode) {
        add_lavfi(command, fmt::format("testsrc2=size={}x{}:rate={}", source.width, source.height, "30"));
        add_lavfi(command, sine(440));
        add_lavfi(command, sine(880));
    } else {
        add(command, {"-framerate", "30", "-thread_queue_size", "512", "-f", "rawvideo", "-pix_fmt", "nv12",
                      "-video_size", fmt::format("{}x{}", output.width, output.height), "-i", "-"});
        ffmpeg_audio_inputs(command, {game_sound_port, mic_port});
    }
    add(command, {"-map", "0:v", "-map", "1:a"});
    // The first frame stays at 0 and every later one is shifted by the continuation frame count.
    if (offset) add(command, {"-vf", fmt::format("setpts='if(eq(N,0),0,PTS+{})'", continuation_frame_shift(*offset))});
    if (test_mode)
        add(command, {"-vf", fmt::format("scale={}:{}:flags=fast_bilinear,format=yuv420p", output.width, output.height)});
    // A shifted part uses variable frame rate so the shifted timestamps are kept. Otherwise output
    // is forced to 30 per second.
    std::vector<std::string> frame_rate = offset ? std::vector<std::string>{"-fps_mode", "vfr"}
                                                 : std::vector<std::string>{"-r", "30"};
    ffmpeg_game_output(command, kbps, encoder,
                       {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv"},
                       frame_rate, "2:a", game_port, voice_port);
    return command;
}

void ffmpeg_game_output(Command& command, uint32_t kbps, const EncoderChoice& encoder,
                        const std::vector<std::string>& colour_options, const std::vector<std::string>& frame_rate,
                        const std::string& voice_map, uint16_t game_port, uint16_t voice_port) {
    // The frame rate and colour options are placed before the codec options.
    command.args.insert(command.args.end(), frame_rate.begin(), frame_rate.end());
    command.args.insert(command.args.end(), colour_options.begin(), colour_options.end());
    // Frames are encoded without B-frames, with a group of 30 and the given bitrate in kbps.
    add(command, {"-c:v", encoder.name, "-bf", "0", "-g", "30", "-b:v", std::to_string(kbps) + "k"});
    if (encoder.name == "libx264") add(command, {"-preset", "ultrafast"});
    if (encoder.codec == "hevc") add(command, {"-tag:v", "hvc1"});
    // A key frame is forced at each whole second of stream time, and frag_keyframe starts a
    // fragment at each key frame.
    add(command, {"-force_key_frames", "expr:gte(t,n_forced*1)", "-c:a", "aac", "-b:a", "128k", "-metadata:s:a:0",
                  "title=Game", "-movflags", "frag_keyframe+empty_moov+default_base_moof+skip_trailer", "-f", "mp4",
                  local_tcp(game_port)});
    ffmpeg_voice_output(command, voice_map, voice_port);
}

std::string gfxcapture_device_text(const std::string& encoder_name) {
    // The vendor id is chosen by the first of the substrings "nvenc", "amf" and "qsv" found in the
    // encoder name. With none found, the device text has no vendor part.
    const char* vendor = nullptr;
    if (encoder_name.find("nvenc") != std::string::npos)
        vendor = "0x10de";
    else if (encoder_name.find("amf") != std::string::npos)
        vendor = "0x1002";
    else if (encoder_name.find("qsv") != std::string::npos)
        vendor = "0x8086";
    return vendor ? std::string("d3d11va=g:,vendor_id=") + vendor : std::string("d3d11va=g:");
}

Command ffmpeg_gfxcapture_inputs(GfxSourceKind kind, uint64_t handle, VideoSize output, uint32_t kbps,
                                 const EncoderChoice& encoder, uint16_t game_sound_port, uint16_t mic_port,
                                 uint16_t game_port, uint16_t voice_port, int64_t start_us) {
    Command command = ffmpeg_command("warning");
    // The hardware device named "g" serves the filter graph. "-progress pipe:1" writes progress to
    // stdout, which is why stdout is piped below.
    add(command, {"-init_hw_device", gfxcapture_device_text(encoder.name), "-filter_hw_device", "g", "-progress",
                  "pipe:1"});
    // The capture comes from the filter graph, not an input, so the game sound is input 0 and the
    // microphone input 1, mapped as 0:a and 1:a.
    ffmpeg_audio_inputs(command, {game_sound_port, mic_port});
    std::string source = (kind == GfxSourceKind::display ? "hmonitor=" : "hwnd=") + std::to_string(handle);
    // Timestamps are wall-clock microseconds since start_us converted to time-base units. For
    // example, a frame at start_us plus 1,500,000 µs lands at 1.5 s.
    add(command, {"-filter_complex",
                  fmt::format("gfxcapture={}:width={}:height={}:resize_mode=scale_aspect:capture_border=1:"
                              "max_framerate={},setpts=(RTCTIME-{})/(TB*1000000),{}[v]",
                              source, output.width, output.height, 60, start_us,
                              "setparams=colorspace=bt470bg:color_primaries=bt709:color_trc=bt709:range=tv"),
                  "-map", "[v]", "-map", "0:a"});
    ffmpeg_game_output(command, kbps, encoder,
                       {"-colorspace", "bt470bg", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range",
                        "tv"},
                       {"-r", "30"}, "1:a", game_port, voice_port);
    command.out = Stdio::piped;
    return command;
}

// This is never wanted in test mode. Otherwise it requires an encoder name ending in "_nvenc" and
// no "gfxcapture" entry in the broken list.
bool gfxcapture_wanted(bool test_mode, const std::string& encoder_name, const std::vector<std::string>& broken) {
    if (test_mode) return false;
    if (!encoder_name.ends_with("_nvenc")) return false;
    for (const auto& name : broken)
        if (name == "gfxcapture") return false;
    return true;
}

bool use_gfxcapture(const std::vector<std::string>& codecs_all_can_play) {
    // When gfxcapture is unavailable, the encoder pick and the broken list are never consulted.
    if (!gfxcapture_available) return false;
    return gfxcapture_wanted(is_test_mode(), pick_encoder(codecs_all_can_play).name, broken_encoders());
}

}  // namespace qvn
