/*
 * Implements the recorder rules over RecorderState. Pure helpers turn a preset name into a level,
 * a width and a bit rate, and fit a source picture to a part's size. The state functions read or
 * change guarded fields through their with/get/set accessors. quality_in_effect combines the
 * chosen preset with the atomic step_downs counter, and step_down_quality raises that counter.
 * note_capture_problem combines the atomic problem_count with capture_retry_wait_s to set retry_at
 * and the status text.
 */
#include "record/recorder.hpp"

#include <algorithm>
#include <cmath>

#include "base/json.hpp"
#include "diag/log.hpp"

namespace qvn {

namespace {

// Indexed by preset level, so both arrays must keep the 0, 1, 2 order that preset_level returns.
constexpr std::array<std::string_view, 3> preset_names{"light", "standard", "high"};
constexpr std::array<uint32_t, 3> preset_widths{960, 1280, 1920};

// Any index other than 0 selects "mic".
std::string_view mix_key(int index) { return index == 0 ? "app" : "mic"; }

}  // namespace

int preset_level(std::string_view name) {
    if (name == "high") return 2;
    if (name == "light") return 0;
    return 1;
}

// Out-of-range levels are clamped, so -1 gives "light" and 7 gives "high".
std::string_view preset_name(int level) { return preset_names[static_cast<size_t>(std::clamp(level, 0, 2))]; }

uint32_t preset_width(std::string_view name) { return preset_widths[static_cast<size_t>(preset_level(name))]; }

uint32_t bitrate_kbps(uint32_t width, double factor) {
    const double w = width;
    // Example: width 1280 with factor 1.0 gives 1280 x 1280 x 9 x 0.0625 x 30 x 0.2 / 1000 =
    // 5529.6, which rounds to 5530 kbps.
    const double kbps = std::round(w * w * 9.0 * 0.0625 * 30.0 * 0.2 * factor / 1000.0);
    // The negated test also catches NaN, so a NaN, zero or negative factor yields 0.
    if (!(kbps > 0)) return 0;
    if (kbps >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(kbps);
}

PictureSize part_picture_size(uint32_t source_width, uint32_t source_height, uint32_t width_limit) {
    // Clearing the low bit makes the width even, so a 1001 px source under a 1920 limit becomes
    // 1000.
    const uint32_t w = std::min(source_width, width_limit) & ~1u;
    const uint64_t sw = source_width == 0 ? 1 : source_width;
    // Adding half the divisor rounds to nearest. A 2560x1440 source under a 1280 limit gives (1440
    // x 1280 + 1280) / 2560 = 720.
    uint64_t h = (uint64_t(source_height) * w + sw / 2) / sw;
    h &= ~uint64_t{1};
    h = std::max<uint64_t>(h, 2);
    // The cap is the largest even 32-bit value, so the height stays even.
    return PictureSize{w, static_cast<uint32_t>(std::min<uint64_t>(h, 0xFFFFFFFEu))};
}

MixEntry mix_entry(RecorderState& recorder, int index) {
    return recorder.mix.with([&](const Json& mix) {
        const Json& entry = field(mix, mix_key(index));
        MixEntry out;
        // A missing or non-numeric volume keeps the default 1.0, and muted is true only for a JSON
        // boolean true.
        if (auto v = as_number(field(entry, "volume"))) out.volume = *v;
        const Json& muted = field(entry, "muted");
        out.muted = muted.is_boolean() && muted.get<bool>();
        return out;
    });
}

Json mix_entry_json(RecorderState& recorder, int index) {
    MixEntry e = mix_entry(recorder, index);
    return Json{{"muted", e.muted}, {"volume", e.volume}};
}

std::string quality_in_effect(RecorderState& recorder) {
    const int chosen = preset_level(recorder.quality.get());
    // Computed in 64 bits so a large step-down count cannot wrap. "high" with one step-down gives
    // level 1 ("standard"), and any surplus floors at 0.
    const int64_t level = std::max<int64_t>(0, int64_t(chosen) - int64_t(recorder.step_downs.load()));
    return std::string(preset_name(static_cast<int>(level)));
}

void step_down_quality(RecorderState& recorder, const CapturePart& part) {
    // No step is added while "light" already applies. The log line re-reads the quality to name
    // the new level.
    if (quality_in_effect(recorder) == "light") return;
    recorder.step_downs.fetch_add(1);
    log_warn("record", "{} could not keep up, recording at {} quality from now on", part.encoder,
             quality_in_effect(recorder));
}

PictureSize remember_picture_size(RecorderState& recorder, bool keep, uint32_t width, uint32_t height) {
    return recorder.picture_size.with([&](std::optional<PictureSize>& stored) {
        // keep only preserves a size that is already stored, so the first call stores the given
        // size either way.
        if (keep && stored) return *stored;
        stored = PictureSize{width, height};
        return *stored;
    });
}

bool picture_stalled(RecorderState& recorder, Instant now) {
    if (recorder.capture_labels.get().source_kind != "window") return false;
    return recorder.screen_session.with([&](const std::optional<CaptureSession>& session) {
        if (!session) return false;
        const Instant last = recorder.last_picture_at.get();
        // The now >= last test keeps a last-picture time later than now from counting.
        // duration_cast truncates, so 4.9 s is not yet stalled.
        return now >= last && std::chrono::duration_cast<std::chrono::seconds>(now - last).count() >= 5;
    });
}

uint32_t capture_retry_wait_s(uint32_t count) {
    // Counts 0 and 1 both wait 1 s. The exponent caps at 5, and its 32 s is then capped to 30.
    const uint32_t exponent = std::min<uint32_t>(count == 0 ? 0 : count - 1, 5);
    return std::min<uint32_t>(1u << exponent, 30);
}

void note_capture_problem(RecorderState& recorder, bool reset, std::string_view message, Instant now) {
    // On reset the counter is forced to 1. Otherwise fetch_add returns the old value, so the first
    // problem after a count of 0 gives 1 and a 1 s wait.
    const uint32_t count = reset ? (recorder.problem_count = 1, 1u) : recorder.problem_count.fetch_add(1) + 1;
    const uint32_t wait = capture_retry_wait_s(count);
    recorder.retry_at.set(now + std::chrono::seconds(wait));
    recorder.status.set(fmt::format("Capture problem: {}. Retrying in {} s.", message, wait));
    log_warn("record", "capture problem: {}", message);
}

bool part_output_flowing(const CaptureTiming& t, Instant now) {
    if (!t.started) return false;
    // Input counts as flowing while a write is in progress or a picture arrived within the last 2
    // s.
    const bool input_flowing = t.write_in_progress || (t.last_picture && now <= *t.last_picture + std::chrono::seconds(2));
    if (input_flowing && t.output_awaited_since && now > *t.output_awaited_since + std::chrono::seconds(10))
        return false;
    return true;
}

bool is_recording(RecorderState& recorder, Instant now) {
    return recorder.live.with([&](const std::shared_ptr<CapturePart>& part) {
        if (!part || part->encoder_ended) return false;
        // Holds the live lock and then the part's timing lock, so the live part cannot be replaced
        // during the check.
        std::lock_guard g(part->timing.lock);
        return part_output_flowing(part->timing.value, now);
    });
}

std::vector<RecentPiece> track_pieces(CapturePart& part, int track) {
    std::lock_guard g(part.tracks[static_cast<size_t>(track)].lock);
    const auto& recent = part.tracks[static_cast<size_t>(track)].value.recent;
    return std::vector<RecentPiece>(recent.begin(), recent.end());
}

std::optional<LiveRecordingInfo> live_recording_info(RecorderState& recorder) {
    // Copying the pointer keeps the part alive after the live lock is released. Each track is
    // copied under its own lock, so the two lists are taken at slightly different moments.
    std::shared_ptr<CapturePart> part = recorder.live.get();
    if (!part) return std::nullopt;
    LiveRecordingInfo info;
    info.pieces[0] = track_pieces(*part, 0);
    info.pieces[1] = track_pieces(*part, 1);
    info.room_id = part->room_id;
    info.capture_id = part->capture_id;
    if (auto anchor = part->time_anchor()) info.start_us = anchor->us;
    return info;
}

}  // namespace qvn
