/*
 * Starts and stops this PC's recording parts for the open room and keeps the single
 * recording-session slot. begin_recording picks an unused id, opens a part through start_part,
 * then writes the layout, tells the members and emits an event; end_recording ends the part and
 * announces the stop. start_part fills the slot under the recording lock. end_part empties the
 * slot and marks its id in parts_ending before capture stops, so that id cannot be reopened until
 * its end record is written. Capture, tool checks, party records and messaging go through hooks,
 * each skipped when unset.
 */
#include "rooms/sessions.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/data.hpp"
#include "base/values.hpp"
#include "diag/civil_time.hpp"
#include "diag/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/paths.hpp"
#include "rooms/times.hpp"
#include "rooms/views.hpp"

namespace qvn {

namespace {

constexpr int64_t us_per_second = 1'000'000;

bool folder_exists(const std::filesystem::path& path) {
    std::error_code ec;
    // An error while checking counts as the folder being absent.
    return std::filesystem::exists(path, ec) && !ec;
}

// The ids the room already knows: every member's recordings and deleted recordings, and those a
// log only ended (a part stopped before its first piece wrote no rec record, yet its stop holds).
std::set<std::string> used_recording_ids(App& app, std::string_view room) {
    std::set<std::string> used;
    for (const MemberDigest& md : member_log_digests(app, room)) {
        used.insert(md.digest->recs.begin(), md.digest->recs.end());
        for (const auto& [set, t_us] : md.digest->dropped) used.insert(set);
        for (const auto& [set, open] : md.digest->open) used.insert(set);
    }
    return used;
}

void send_to_members(App& app, const Json& message) {
    // Does nothing when no send hook is set.
    if (auto& send = room_hooks().send_to_members) send(app, message);
}

// The capture left by an update, for the first part after the start only.
void apply_pending_resume(App& app, int64_t start_us) {
    // Taken out and cleared in one locked step, so only one part consumes a pending resume.
    auto slot = app.resume.with([](std::optional<ResumeSlot>& pending) {
        auto taken = std::move(pending);
        pending.reset();
        return taken;
    });
    if (!slot) return;
    auto resumed = read_resume(slot->capture, start_us, slot->taken_us);
    // A capture that read_resume rejects for this start time is simply dropped, since the slot is
    // already emptied.
    if (!resumed) return;
    const Json& kind = field(resumed->source, "kind");
    log_info("room", "the recording goes on after the update with the {} source and the microphone {}",
             kind.is_string() ? kind.get<std::string>() : std::string("same"), resumed->mic_muted ? "muted" : "on");
    app.recorder.source.set(resumed->source);
    app.recorder.mix.with([&](Json& mix) {
        // mix and mix.mic are replaced by objects when missing or of another type. Only muted is
        // set, so other mic keys are kept.
        if (!mix.is_object()) mix = Json::object();
        Json& mic = mix["mic"];
        if (!mic.is_object()) mic = Json::object();
        mic["muted"] = resumed->mic_muted;
    });
}

}  // namespace

SessionHooks& session_hooks() {
    // One function-local instance, shared by every caller, holds the hooks that are set elsewhere.
    static SessionHooks hooks;
    return hooks;
}

std::string recording_id_at(int64_t start_us, int64_t k, int64_t utc_offset_s) {
    // Shifts the start by the zone offset plus k seconds and formats the civil time with dashes.
    // For example, with an offset of 3600 and k of 2, the id is the time 1 h 2 s after start_us.
    const int64_t moved = add_saturating(start_us, add_saturating(k, utc_offset_s) * us_per_second);
    const civil::CivilTime t = civil::civil_from_us(moved);
    return fmt::format("{:04}-{:02}-{:02} {:02}-{:02}-{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string free_recording_id(int64_t start_us, int64_t utc_offset_s, const std::set<std::string>& used,
                              const std::function<bool(const std::string&)>& folder_present) {
    // Tries each following second until an id is neither used in a log nor present as a folder, so
    // it ends only once such an id is found.
    for (int64_t k = 0;; ++k) {
        std::string id = recording_id_at(start_us, k, utc_offset_s);
        if (!used.contains(id) && !folder_present(id)) return id;
    }
}

std::optional<Session> take_session(App& app, std::optional<std::string_view> set) {
    return app.recording_session.with([&](std::optional<Session>& slot) -> std::optional<Session> {
        // With a set given, only a session of that id is taken; without one, any session is taken.
        if (!slot || (set && slot->id != *set)) return std::nullopt;
        auto taken = std::move(slot);
        slot.reset();
        return taken;
    });
}

Status begin_recording(App& app, bool debrief) {
    auto room = current_room(app);
    if (!room) return error(room.error());
    auto running = app.recording_session.get();
    // A running session of the other kind in this room refuses the start. A session of the same
    // kind falls through, and start_part then finds the slot occupied.
    if (running && running->room == *room) {
        if (running->voice && !debrief) return error(std::string(debrief_being_recorded));
        if (!running->voice && debrief) return error(std::string(game_being_recorded));
    }
    std::optional<std::string> of;
    if (debrief) {
        // A debrief is recorded against the set the party shares, and with no party on or no set
        // it is refused.
        of = app.party.with([](const PartyState& party) -> std::optional<std::string> {
            if (!party.on) return std::nullopt;
            return string_field(party.shared, "set");
        });
        if (!of) return error(std::string(watch_to_record_debrief));
    }
    const int64_t start_us = corrected_now_us();
    const std::set<std::string> used = used_recording_ids(app, *room);
    const std::string id = free_recording_id(start_us, app.tz_offset_s, used, [&](const std::string& candidate) {
        auto folder = recording_dir(app, *room, candidate);
        return folder && folder_exists(*folder);
    });
    const std::string by = app.name.get();

    auto started = start_part(app, *room, id, by, start_us, debrief, of);
    if (!started) return error(started.error());
    // false means the slot was occupied, the id is still ending, or the room is no longer open.
    // The call then succeeds without a layout, announcement or event.
    if (!*started) return {};

    write_layout(app);
    if (auto& party = session_hooks().append_party_record) party(app, corrected_now_us());
    send_to_members(app, Json{{"t", "rec"},
                              {"action", "start"},
                              {"set", id},
                              {"room", *room},
                              {"by", by},
                              {"start_us", start_us},
                              {"voice", debrief},
                              {"of", of ? Json(*of) : Json(nullptr)}});
    session_event(app, "start", by, debrief, id);
    return {};
}

void end_recording(App& app) {
    // Read before end_part empties the slot, so the stop can still be announced. With no session,
    // nothing is sent.
    auto session = app.recording_session.get();
    end_part(app, true);
    if (!session) return;
    const std::string by = app.name.get();
    send_to_members(app, Json{{"t", "rec"},
                              {"action", "stop"},
                              {"set", session->id},
                              {"room", session->room},
                              {"by", by},
                              {"voice", session->voice}});
    session_event(app, "end", by, session->voice, session->id);
}

Result<bool> start_part(App& app, std::string_view room, std::string_view set, std::string_view by,
                        int64_t start_us, bool voice, std::optional<std::string> of) {
    // The id names this PC's recording folder, whoever asked for the part.
    if (!safe_id(set) || (of && !safe_id(*of))) return error(std::string(recording_id_not_valid));
    // The tools are checked first, then the disk, then the slot, so no slot is taken when either
    // check fails.
    if (auto& ready = session_hooks().ffmpeg_ready) {
        if (auto tools = ready(); !tools) return error(tools.error());
    }
    if (disk_almost_full(app)) return error(std::string(disk_almost_full_text));

    std::optional<Session> created = app.recording_session.with([&](std::optional<Session>& slot) -> std::optional<Session> {
        // One session at a time: an occupied slot, an id still ending, or a room that is not open
        // refuses without error.
        if (slot) return std::nullopt;
        if (app.parts_ending.with([&](const auto& ending) { return ending.contains(std::string(set)); })) {
            return std::nullopt;
        }
        auto open = active_room_id(app);  // the rooms lock, inside the recording lock
        if (!open || *open != room) return std::nullopt;
        slot = Session{std::string(set), std::string(room), std::string(by), start_us, voice, std::move(of)};
        return slot;
    });
    if (!created) return false;

    log_info("room", "{} {} started", voice ? "review session" : "session", created->id);
    // The pending resume is applied before the start_capture hook runs.
    apply_pending_resume(app, start_us);
    if (auto& capture = session_hooks().start_capture) capture(app, *created);
    return true;
}

bool end_part(App& app, bool stop, std::optional<std::string> set) {
    // Taken out and marked as ending under the recording lock, so start_part cannot recreate it
    // while the capture stops (which can take seconds) and before its end record exists.
    auto session = app.recording_session.with([&](std::optional<Session>& slot) -> std::optional<Session> {
        if (!slot || (set && slot->id != *set)) return std::nullopt;
        auto taken = std::move(slot);
        slot.reset();
        app.parts_ending.with([&](auto& ending) { ending.insert(taken->id); });
        return taken;
    });
    if (!session) return false;
    // The stop flag is passed to the hook along with the session it ends.
    if (auto& capture = session_hooks().stop_capture) capture(app, *session, stop);
    // The session is gone already, so a failed append (logged by it) still ends the part.
    (void)append_room_record(app, session->room,
                             make_rec_end_record(session->room, session->id, stop, corrected_now_us()));
    // The id is erased only after the end-record append has been attempted, which closes the
    // window that start_part checks.
    app.parts_ending.with([&](auto& ending) { ending.erase(session->id); });
    uint64_t pictures = 0, voices = 0;
    // The tallies come from this PC's digest for the part. They stay 0 and 0 when there is no
    // digest or no such part.
    if (auto digest = own_digest(app, session->room)) {
        if (auto part = digest->parts.find(session->id); part != digest->parts.end()) {
            pictures = part->second->tally.count[0];
            voices = part->second->tally.count[1];
        }
    }
    log_info("room", "session {} ended{}: {} picture and {} voice segments", session->id, stop ? " by a stop" : "",
             pictures, voices);
    return true;
}

void write_layout(App& app) {
    auto session = app.recording_session.get();
    if (!session) return;
    // Nothing is written when the session's room is not the current room.
    if (!require_open_room(app, session->room)) return;
    const Json layout = app.layout.get();
    (void)append_room_record(app, session->room, make_layout_record(session->id, layout, corrected_now_us()));
}

void session_event(App& app, std::string_view action, std::string_view by, bool voice, std::string_view set) {
    emit_event(app, "session",
               Json{{"action", std::string(action)}, {"by", std::string(by)}, {"set", std::string(set)}, {"voice", voice}});
}

}  // namespace qvn
