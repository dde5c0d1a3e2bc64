/*
 * Derives the recorder's answers about capturing from App state: whether and how this PC should
 * capture, whether somebody watches, which codecs every connected member shares, and the capture
 * object shown in the window. wants_recording passes somebody_watches into wanted_capture.
 * capture_state_json gathers quality_json and, during a recording session, capture_missing.
 */
#include "record/capture_view.hpp"

#include <algorithm>

#include "base/values.hpp"
#include "record/audio.hpp"
#include "record/capture_state.hpp"
#include "record/encoders.hpp"
#include "record/recorder.hpp"
#include "rooms/room.hpp"

namespace qvn {

namespace {

constexpr int64_t watch_window_s = 10;
constexpr int64_t silent_after_s = 60;

// Whole seconds are truncated, and a `now` at or before `from` gives 0. For example, 9.9 s gives
// 9, which is still inside the 10 s watch window.
int64_t whole_seconds(Instant from, Instant now) {
    return now > from ? std::chrono::duration_cast<std::chrono::seconds>(now - from).count() : 0;
}

}  // namespace

std::optional<WantedCapture> wanted_capture(App& app, bool watched) {
    auto session = app.recording_session.get();
    const bool chosen = !app.recorder.source.get().is_null();
    const bool available = chosen && !app.recorder.source_lost.load();
    auto open = active_room_id(app);
    // A nearly full disk wins over everything else, including a running recording session.
    if (disk_almost_full(app)) return std::nullopt;
    if (session) {
        // For example, in a voice session with a shared, found source and nobody watching, picture
        // is false and the capture is voice only.
        const bool picture = available && (!session->voice || watched);
        return WantedCapture{session->room, !picture};
    }
    // Outside a session, every one of the three conditions is needed.
    if (open && watched && available) return WantedCapture{*open, false};
    return std::nullopt;
}

bool somebody_watches(App& app, Instant now) {
    const std::string me = own_id_text(app);
    // This PC's own window counts only when its own id is among the watching members and the watch
    // is under 10 s old.
    bool watched = app.watching.with([&](const Watching& w) {
        return std::find(w.members.begin(), w.members.end(), me) != w.members.end() &&
               whole_seconds(w.since, now) < watch_window_s;
    });
    if (watched) return true;
    return app.peers.with([&](const std::vector<PeerEntry>& peers) {
        for (const PeerEntry& p : peers)
            if (p.connection && p.live_watch_at && whole_seconds(*p.live_watch_at, now) < watch_window_s) return true;
        return false;
    });
}

std::optional<WantedCapture> wants_recording(App& app) { return wanted_capture(app, somebody_watches(app, MonoClock::now())); }

bool wanted_capture_flag(App& app) {
    // Passing true asks what would be captured if somebody watched.
    auto wanted = wanted_capture(app, true);
    return wanted && !wanted->voice_only;
}

std::vector<std::string> codecs_all_can_play(App& app) {
    std::vector<std::string> codecs = codec_list(app);
    app.peers.with([&](const std::vector<PeerEntry>& peers) {
        for (const PeerEntry& p : peers) {
            if (!p.connection || !p.peer_codecs) continue;
            // erase_if only removes entries, so this PC's order is kept. For example, own {hevc,
            // h264} and a member with {h264} leave {h264}. Members without a connection or a list
            // narrow nothing, and the result can be empty.
            std::erase_if(codecs, [&](const std::string& c) {
                return std::find(p.peer_codecs->begin(), p.peer_codecs->end(), c) == p.peer_codecs->end();
            });
        }
    });
    return codecs;
}

Json quality_json(App& app) {
    const std::string chosen = app.recorder.quality.get();
    Json out{{"id", chosen}, {"fps", capture_fps}};
    std::shared_ptr<CapturePart> part = app.recorder.live.get();
    // A part recording pictures reports its own fixed values, not the chosen preset.
    if (part && !part->voice_only) {
        out["width"] = part->width;
        out["height"] = part->height;
        out["kbps"] = part->kbps;
        out["codec"] = part->codec;
        return out;
    }
    // Without such a part, the codec and bitrate are worked out from the current encoder pick and
    // the preset's width limit.
    const EncoderChoice encoder = pick_encoder(codecs_all_can_play(app));
    const uint32_t width_limit = preset_width(chosen);
    out["codec"] = encoder.codec;
    out["kbps"] = bitrate_kbps(width_limit, encoder.factor);
    if (auto size = app.recorder.picture_size.get()) {
        const PictureSize s = part_picture_size(size->width, size->height, width_limit);
        out["width"] = s.width;
        out["height"] = s.height;
    } else {
        // With no picture size known yet, width and height are null.
        out["width"] = nullptr;
        out["height"] = nullptr;
    }
    return out;
}

std::vector<std::string> capture_missing(App& app) {
    // Where test tones stand in for the sound server, the tone is the microphone.
    const bool tones = uses_test_capture(app);
    const bool mic_captured = tones || !app.recorder.mic_in_use.get().empty();
    // The value counts seconds since the microphone last carried sound, and it stays 0 under test
    // tones.
    const int64_t quiet_s = tones ? 0 : whole_seconds(app.recorder.mic_sound_at.get(), MonoClock::now());
    const bool debrief = in_debrief_session(app);
    const bool shared = !app.recorder.source.get().is_null();
    const bool muted = mix_entry(app.recorder, 1).muted;
    std::vector<std::string> missing;
    if (!debrief && !shared) missing.push_back("screen");
    // At most one microphone item is added, in order of precedence. For example, an unmuted
    // microphone quiet for 75 s gives "silent".
    if (!mic_captured) missing.push_back("no_mic");
    else if (muted) missing.push_back("muted");
    else if (quiet_s >= silent_after_s) missing.push_back("silent");
    return missing;
}

Json capture_state_json(App& app, const Json& live) {
    RecorderState& r = app.recorder;
    Json out = Json::object();
    out["source"] = r.source.get();
    out["source_lost"] = r.source_lost.load();
    out["frozen"] = r.frozen.load();
    std::shared_ptr<CapturePart> part = r.live.get();
    out["sharing"] = part && !part->voice_only;
    out["working"] = is_recording(r, MonoClock::now());
    out["stalled"] = picture_stalled(r, MonoClock::now());
    out["status"] = r.status.get();
    out["mic"] = r.mic.get();
    out["mix"] = Json{{"app", mix_entry_json(r, 0)}, {"mic", mix_entry_json(r, 1)}};
    out["quality"] = quality_json(app);
    out["live"] = live;
    Json missing = Json::array();
    // Outside a recording session the list is always empty.
    if (in_recording_session(app))
        for (auto& m : capture_missing(app)) missing.push_back(m);
    out["missing"] = std::move(missing);
    return out;
}

}  // namespace qvn
