/*
 * Builds and tears down one recording part around an ffmpeg process. start_capture checks the
 * program, makes the standby folders for tracks "v" and "m", and picks encoder, size and bit rate.
 * It then binds four loopback listeners, works out the time bases (moved back for a continuation),
 * spawns ffmpeg, and starts the threads that feed its sound and picture inputs and read its two
 * output tracks, its error lines and its progress. The returned CapturePart holds the process and
 * the joinable output readers, which stop_ffmpeg uses to close inputs, wake waiting threads, end
 * the job and join the readers. The remaining functions only read a part's counters and track
 * ends.
 */
#include "record/capture.hpp"

#include <array>
#include <limits>
#include <system_error>

#include "app/threads.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "platform/local_peer.hpp"
#include "record/audio.hpp"
#include "record/capture_view.hpp"
#include "record/command_lines.hpp"
#include "record/encoders.hpp"
#include "record/feeds.hpp"
#include "record/ffmpeg.hpp"
#include "record/recorder.hpp"
#include "record/workers.hpp"
#include "roomlog/digest.hpp"
#include "rooms/paths.hpp"
#include "base/saturating.hpp"

namespace qvn {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The instant `us` microseconds before `from`, when the clock can hold it.
std::optional<Instant> moved_back(Instant from, int64_t us) {
    using Rep = Instant::duration::rep;
    // Clock ticks in one microsecond; with a nanosecond clock this is 1000, so going back 2,500 µs
    // means 2,500,000 ticks.
    constexpr Rep per_us = std::chrono::duration_cast<Instant::duration>(std::chrono::microseconds(1)).count();
    Rep back, at;
    // Both steps check for overflow, so a huge gap yields none instead of a wrapped instant;
    // base_for then falls back to (start, now).
    if (__builtin_mul_overflow(static_cast<Rep>(us), per_us, &back)) return std::nullopt;
    if (__builtin_sub_overflow(from.time_since_epoch().count(), back, &at)) return std::nullopt;
    return Instant(Instant::duration(at));
}

// Pairs a clock instant with corrected time so that the anchor sits at the old end. Example: end
// 1,000,000 µs and now 1,500,000 µs give back 500,000 and the anchor (start minus 0.5 s,
// 1,000,000), so start still maps to now.
TimeAnchor base_for(int64_t end_us, Instant start, int64_t now_us) {
    // An end at or after now, a subtraction overflow or an instant the clock cannot hold leaves
    // nothing to bridge and gives the plain anchor (start, now).
    if (end_us < now_us) {
        int64_t back;
        if (!__builtin_sub_overflow(now_us, end_us, &back)) {
            if (auto at = moved_back(start, back)) return TimeAnchor{*at, end_us};
        }
    }
    return TimeAnchor{start, now_us};
}

}  // namespace

RecorderHooks& recorder_hooks() {
    // A single function-local instance, built on first use; forget_listing stays empty until the
    // layer above fills it in.
    static RecorderHooks hooks;
    return hooks;
}

std::pair<TimeAnchor, TimeAnchor> continuation_bases(int64_t end_v_us, int64_t end_m_us, Instant start,
                                                     int64_t now_us) {
    return {base_for(end_v_us, start, now_us), base_for(end_m_us, start, now_us)};
}

Json capture_descriptor(const CaptureLabels& labels, bool voice_only, uint32_t width, uint32_t height,
                        uint32_t kbps, const std::string& encoder, const std::string& codec) {
    if (voice_only) return Json{{"voice", true}, {"mic", labels.mic}, {"version", std::string(app_version)}};
    return Json{{"source_kind", labels.source_kind},
                {"source", labels.source},
                {"width", width},
                {"height", height},
                {"fps", capture_fps},
                {"kbps", kbps},
                {"encoder", encoder},
                {"codec", codec},
                {"audio", labels.audio},
                {"mic", labels.mic},
                {"version", std::string(app_version)}};
}

std::shared_ptr<const PieceEnv> piece_env_for(const std::shared_ptr<App>& app) {
    auto env = std::make_shared<PieceEnv>();
    // Every callback holds only this weak pointer, so readers that outlive the App get none, false
    // or a no-op instead of keeping it alive.
    std::weak_ptr<App> weak = app;
    env->data_dir = app->data_dir;
    env->member_id = own_id_text(*app);
    env->session = [weak]() -> std::optional<SessionView> {
        auto a = weak.lock();
        if (!a) return std::nullopt;
        auto session = a->recording_session.get();
        if (!session) return std::nullopt;
        return SessionView{session->room, session->id, session->by, session->of, session->voice};
    };
    env->set_is_open = [weak](const std::string& room, const std::string& set) {
        auto a = weak.lock();
        if (!a) return false;
        auto digest = own_digest(*a, room);
        if (!digest) return false;
        auto it = digest->open.find(set);
        // A set counts as open only when the digest lists it with true; a missing digest or an
        // absent set gives false.
        return it != digest->open.end() && it->second;
    };
    env->append_room_record = [weak](const std::string& room, const Json& record) {
        if (auto a = weak.lock()) (void)append_room_record(*a, room, record);
    };
    env->forget_listing = [](const fs::path& folder) {
        // The hook is looked up at each call, so one plugged in after this env was built is still
        // used.
        if (auto& forget = recorder_hooks().forget_listing) forget(folder);
    };
    env->record_lock = app->recorder.record_lock;
    env->counters = &capture_counters();
    env->picture_arrived = [weak] {
        if (auto a = weak.lock()) a->recorder.last_picture_at.set(MonoClock::now());
    };
    return env;
}

Result<std::shared_ptr<CapturePart>> start_capture(const std::shared_ptr<App>& app, CaptureRequest request) {
    App& a = *app;
    // 1. The program.
    const std::string exe = ffmpeg_exe_path();
    std::error_code ec;
    // Only a path containing a slash that names a regular file is run; a bare name or a missing
    // file gives the not-installed text.
    if (exe.find('/') == std::string::npos || !fs::is_regular_file(exe, ec)) return error(std::string(ffmpeg_missing_text));

    // 2, 3. The capture id (the corrected start in ms) and its standby folders.
    const std::string capture_id = std::to_string(corrected_now_us() / 1000);
    const std::string member = own_id_text(a);
    for (const char* track : {"v", "m"}) {
        auto folder = capture_dir(a.data_dir, request.room_id, std::nullopt, member, capture_id, track);
        // The loop stops at the first track whose folder cannot be named or made, and any folder
        // made before it stays.
        if (!folder) return error("no capture folder can be named for room " + request.room_id);
        fs::create_directories(*folder, ec);
        if (ec) return error(folder->string() + ": " + ec.message());
        prune_standby_captures(*folder);
    }

    // 4, 5. Encoder, size and bit rate.
    const EncoderChoice encoder = pick_encoder(codecs_all_can_play(a));
    const std::string quality = quality_in_effect(a.recorder);
    const uint32_t width_limit = preset_width(quality);
    const PictureSize size = part_picture_size(request.source_width, request.source_height, width_limit);
    const uint32_t kbps = bitrate_kbps(width_limit, encoder.factor);

    // 6. The four listeners: game sound, microphone, track "v", track "m".
    std::array<LocalListener, 4> listeners;
    for (auto& l : listeners) {
        auto bound = listen_local();
        // Returning here destroys the array, which closes the listeners bound before the failing
        // one.
        if (!bound) return error(bound.error());
        l = std::move(*bound);
    }

    // 7-10. The gfx source and the time bases.
    const std::optional<ScreenTarget> gfx = request.voice_only ? std::nullopt : request.gfx;
    const Instant start = MonoClock::now();
    const int64_t now_us = corrected_now_us();
    TimeAnchor game_base{start, now_us}, voice_base{start, now_us};
    if (request.continuation)
        std::tie(game_base, voice_base) =
            continuation_bases(request.continuation->first, request.continuation->second, start, now_us);
    // A voice-only part has no game track, so its single base is the voice track's.
    const TimeAnchor base = request.voice_only ? voice_base : game_base;
    const int64_t unix_us = unix_now_us();

    // 11. The command.
    const uint16_t p1 = listeners[0].port, p2 = listeners[1].port, p3 = listeners[2].port, p4 = listeners[3].port;
    Command command;
    if (request.voice_only) {
        // Voice only uses just the microphone input (p2) and the track "m" output (p4).
        command = ffmpeg_voice_only(p2, p4, uses_test_capture(*app));
    } else if (!gfx) {
        std::optional<PartOffset> offset;
        // How far the base lies before start, 500 ms in the base_for example; ffmpeg gets an
        // offset only for a continuation.
        if (request.continuation) offset = std::chrono::duration_cast<PartOffset>(start - base.instant);
        command = ffmpeg_game_inputs(VideoSize{request.source_width, request.source_height},
                                     VideoSize{size.width, size.height}, kbps, encoder, p1, p2, p3, p4, offset,
                                     uses_test_capture(*app));
    } else {
        command = ffmpeg_gfxcapture_inputs(gfx->kind, gfx->handle, VideoSize{size.width, size.height}, kbps, encoder,
                                           p1, p2, p3, p4, base.us - now_us + unix_us);
    }
    // Read before the command is moved into the spawn.
    const bool stdin_piped = command.in == Stdio::piped, stdout_piped = command.out == Stdio::piped,
               stderr_piped = command.err == Stdio::piped;

    // 12. ffmpeg in its job.
    auto child = spawn_in_job(std::move(command), 0);
    if (!child) return error(child.error());
    const pid_t pid = child->pid();
    UniqueFd stdin_fd = stdin_piped ? child->take_stdin() : UniqueFd();
    UniqueFd stdout_fd = stdout_piped ? child->take_stdout() : UniqueFd();
    UniqueFd stderr_fd = stderr_piped ? child->take_stderr() : UniqueFd();

    // 13. Its error lines.
    if (stderr_fd.valid()) spawn_detached([fd = std::make_shared<UniqueFd>(std::move(stderr_fd))]() mutable {
        stderr_reader(std::move(*fd));
    });

    // 14, 15. The descriptor and the start line.
    const CaptureLabels labels = a.recorder.capture_labels.get();
    if (request.voice_only) {
        log_info("record", "capture {} started: voice only, process {}", capture_id, pid);
    } else {
        log_info("record", "capture {} started: {} {}x{} at {} kbit/s from a {} captured by {}, process {}", capture_id,
                 encoder.name, size.width, size.height, kbps, labels.source_kind, gfx ? "ffmpeg" : "the app", pid);
    }

    // 16. The part.
    auto part = std::make_shared<CapturePart>();
    part->room_id = request.room_id;
    part->capture_id = capture_id;
    part->descriptor = capture_descriptor(labels, request.voice_only, size.width, size.height, kbps, encoder.name,
                                          encoder.codec);
    part->voice_only = request.voice_only;
    part->continued = request.continuation.has_value();
    part->gfx = gfx;
    part->quality = quality;
    part->encoder = encoder.name;
    part->codec = encoder.codec;
    // Voice-only parts record no picture, so their size is stored as 0 x 0 whatever the size
    // computed above.
    part->width = request.voice_only ? 0 : size.width;
    part->height = request.voice_only ? 0 : size.height;
    part->kbps = kbps;
    part->pid = pid;
    {
        // The child goes in under the process lock, the lock that stop_ffmpeg and ffmpeg_cpu_ms
        // take.
        std::lock_guard g(part->process.lock);
        part->process.value = std::move(*child);
    }

    // 17, 21. The time anchors, set before any reader can need them.
    if (part->continued) {
        part->continuation_start = start;
        part->set_time_anchor(base);
        // For a voice-only part the base is already the voice base, so the separate voice anchor
        // is set only when a game track exists.
        if (!request.voice_only) part->set_voice_time_anchor(voice_base);
        log_info("record", "capture {} continues the last one from {} ms back", capture_id,
                 std::chrono::duration_cast<std::chrono::milliseconds>(start - base.instant).count());
    }
    // ffmpeg captures the gfx source itself and was given the base's time, so the part uses that
    // same base.
    if (gfx) {
        part->set_time_anchor(base);
    } else if (uses_test_capture(*app) || request.voice_only) {
        part->set_time_anchor(TimeAnchor{MonoClock::now(), corrected_now_us()});
    }

    // 18. Sound inputs.
    auto sound = [&](size_t i) {
        auto listener = std::make_shared<UniqueFd>(std::move(listeners[i].fd));
        spawn_detached([part, app, listener, i]() mutable {
            sound_input_thread(part, app, std::move(*listener), static_cast<int>(i));
        });
    };
    // Voice only leaves the game-sound listener unused, so it is closed now instead of at return.
    if (request.voice_only) listeners[0].fd.reset();
    else sound(0);
    sound(1);

    // 19. Output readers.
    auto env = piece_env_for(app);
    auto reader = [&](size_t i) {
        // Listener 2 feeds track 0 ("v"), listener 3 track 1 ("m").
        const int track = i == 2 ? 0 : 1;
        // Released to a bare descriptor, so the array no longer closes it when it goes out of
        // scope.
        const int fd = listeners[i].fd.release();
        std::thread t = spawn_joinable([part, env, track, fd] { output_reader(part, *env, track, fd); });
        std::lock_guard g(part->output_readers.lock);
        // Kept joinable under the lock so stop_ffmpeg can join every reader before it returns.
        part->output_readers.value.push_back(std::move(t));
    };
    if (request.voice_only) listeners[2].fd.reset();
    else reader(2);
    reader(3);

    // 20. The frame writer and the progress reader.
    const bool test_capture = uses_test_capture(*app);
    if (stdin_fd.valid()) spawn_detached([part, test_capture, fd = std::make_shared<UniqueFd>(std::move(stdin_fd))]() mutable {
        frame_writer(part, std::move(*fd), test_capture);
    });
    if (stdout_fd.valid()) spawn_detached([part, env, fd = stdout_fd.release()] { progress_reader(part, *env, fd); });

    return part;
}

void stop_ffmpeg(CapturePart& part) {
    // Set first so that every thread woken below sees the stop.
    part.stopping = true;
    std::vector<UniqueFd> inputs;
    {
        std::lock_guard g(part.input_connections.lock);
        // Swapped out under the lock so the shutdowns run without holding it.
        inputs.swap(part.input_connections.value);
    }
    for (auto& c : inputs) shutdown_connection(c.get());
    inputs.clear();
    { std::lock_guard g(part.frame_lock); }
    part.frame_wake.notify_all();
    for (auto& box : part.sound_mailboxes) {
        { std::lock_guard g(box.lock); }
        box.wake.notify_all();
    }
    {
        std::lock_guard g(part.process.lock);
        if (auto& child = part.process.value) {
            // Polls every 20 ms, for up to 10 s, for ffmpeg to exit after its inputs were shut.
            const bool ended = retry_until_deadline(10s, 20ms, [&] { return child->try_wait().has_value(); });
            if (!ended) log_warn("record", "ffmpeg did not finish in time, killing it");
            // The job is ended whether or not ffmpeg exited in time.
            terminate_job(*child);
        }
    }
    std::vector<std::thread> readers;
    {
        std::lock_guard g(part.output_readers.lock);
        // Swapped out so the joins run without holding the lock.
        readers.swap(part.output_readers.value);
    }
    for (auto& t : readers)
        if (t.joinable()) t.join();
}

std::optional<uint64_t> ffmpeg_cpu_ms(CapturePart& part) {
    // Never blocks: while a stop holds the process lock for up to 10 s the answer is none.
    std::unique_lock g(part.process.lock, std::try_to_lock);
    if (!g.owns_lock()) return std::nullopt;
    if (!part.process.value) return 0;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(part.process.value->cpu_time()).count());
}

uint64_t part_picture_count(CapturePart& part) {
    std::lock_guard g(part.picture_stats.lock);
    return part.picture_stats.value.pictures;
}

std::optional<int64_t> track_end_us(CapturePart& part, int track) {
    {
        std::lock_guard g(part.tracks[static_cast<size_t>(track)].lock);
        const TrackState& t = part.tracks[static_cast<size_t>(track)].value;
        // A fragment's end is its time plus its gap, a negative gap counted as 0 and the sum
        // capped instead of overflowing; a time of 0 means no fragment yet.
        if (t.last_fragment_time > 0) return add_saturating(t.last_fragment_time, std::max<int64_t>(0, t.last_fragment_gap));
    }
    // Before any fragment the game track falls back to its time anchor, and the voice track to its
    // voice anchor and then the game anchor; none when no anchor is set yet.
    if (track == 0) {
        if (auto a = part.time_anchor()) return a->us;
        return std::nullopt;
    }
    if (auto v = part.voice_time_anchor()) return v->us;
    if (auto a = part.time_anchor()) return a->us;
    return std::nullopt;
}

}  // namespace qvn
