// The recording and capture operations: starting and stopping the room's recording, marking a
// moment, and what this PC captures (source, microphone, mix), how it records (quality) and sends
// (upload limit, the window's codec list). They store the choice; the recorder and the transfers
// read it at their next use, so nothing is restarted here.

#include <cmath>

#include "app/data.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "net/broadcast.hpp"
#include "net/pacing.hpp"
#include "notes/events.hpp"
#include "ops/handlers.hpp"
#include "record/audio.hpp"
#include "record/capture_sources.hpp"
#include "rooms/sessions.hpp"

namespace qvn {

namespace {

constexpr double max_limit_mbps = 100000.0;

}  // namespace

OpResult op_start_recording(App& app, Json args) {
    // Only the exact text asks for a debrief; anything else records a game.
    const bool debrief = field(args, "kind") == Json("debrief");
    Status started = begin_recording(app, debrief);
    if (!started) return refuse(started.error());
    return op_null();
}

OpResult op_stop_recording(App& app, Json) {
    end_recording(app);
    return op_null();
}

OpResult op_mark(App& app, Json) {
    auto room = app.recording_session.with(
        [](const std::optional<Session>& s) -> std::optional<std::string> { return s ? std::optional(s->room) : std::nullopt; });
    if (!room) return refuse("Start recording first.");
    auto id = add_room_event(app, *room, "mark", "", Json{{"t_us", corrected_now_us()}}, nullptr);
    if (!id) return refuse(id.error());
    return Json(*id);
}

OpResult op_set_source(App& app, Json args) {
    Json source = field(args, "source");  // absent counts as null
    if (!is_valid_source(source)) return refuse("That capture source is not available.");
    const Json& kind = field(source, "kind");
    log_info("ops", "capture source chosen: {}",
             source.is_null() ? std::string("none") : (kind.is_string() ? kind.get<std::string>() : std::string()));
    app.recorder.source.set(std::move(source));  // not saved: a source lasts for this run
    return op_null();
}

OpResult op_list_mics(App&, Json) { return list_microphones(); }

OpResult op_list_sources(App&, Json) { return list_capture_sources(); }

OpResult op_set_mic(App& app, Json args) {
    auto id = arg_text(args, "id");
    if (!id) return refuse(id.error());
    return saved_or_refused(store_and_save(app, app.recorder.mic, *id));
}

OpResult op_set_mix(App& app, Json args) {
    auto kind = arg_text(args, "kind");
    if (!kind) return refuse(kind.error());
    if (*kind != "app" && *kind != "mic") return refuse("unknown kind " + *kind);
    auto volume = arg_number(args, "volume");
    if (!volume) return refuse(volume.error());
    auto muted = arg_bool(args, "muted");
    if (!muted) return refuse(muted.error());
    const double v = std::isnan(*volume) ? 0.0 : std::clamp(*volume, 0.0, 1.0);
    Json mix = app.recorder.mix.get();
    if (!mix.is_object()) mix = Json::object();
    mix[*kind] = Json{{"muted", *muted}, {"volume", v}};
    return saved_or_refused(store_and_save(app, app.recorder.mix, std::move(mix)));
}

OpResult op_set_quality(App& app, Json args) {
    auto id = arg_text(args, "id");
    if (!id) return refuse(id.error());
    if (*id != "light" && *id != "standard" && *id != "high") return refuse("unknown quality " + *id);
    Status saved = store_and_save(app, app.recorder.quality, *id);
    if (!saved) return saved_or_refused(saved);
    // A quality the user sets ends the automatic step-downs.
    app.recorder.step_downs = 0;
    return op_null();
}

OpResult op_set_limit(App& app, Json args) {
    auto mbps = arg_number(args, "mbps");
    if (!mbps) return refuse(mbps.error());
    if (!(*mbps > 0.0) || !std::isfinite(*mbps)) return refuse("The upload limit must be more than 0.");
    Status saved = store_and_save(app, app.limit_mbps, std::min(*mbps, max_limit_mbps));
    if (!saved) return saved_or_refused(saved);
    net::reset_upload_pacer(app);
    return op_null();
}

OpResult op_set_codecs(App& app, Json args) {
    auto list = arg_text_list(args, "list");
    if (!list) return refuse(list.error());
    // Stored, and sent to the members only when it changed.
    (void)net::announce_codecs(app, std::move(*list));
    return op_null();
}

}  // namespace qvn
