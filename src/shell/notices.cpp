/*
 * Decides when and what to notify, and plays the join chime. The pure overloads take window facts,
 * queues, names and times as arguments, so their rules can be checked alone. The App overloads
 * gather those facts from the App and its host. shell_round uses these as its checks for the front
 * window, the join queue, notice texts and the chime. The chime's WAV bytes are built once, on
 * first use, and shared after that.
 */
#include "shell/notices.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/ui_text.hpp"
#include "base/values.hpp"
#include "platform/desktop.hpp"
#include "rooms/room.hpp"

namespace qvn {

// dynamic_cast gives null both when the handle is empty and when its object is not a Host.
Host* host_of(App& app) { return dynamic_cast<Host*>(app.handle.get()); }

void notify(std::string_view title, std::string_view body) {
    if (is_test_mode()) return;
    show_desktop_notice(title, body);
}

// An unknown visibility or focus counts as false, and an unknown minimised state counts as not
// minimised. So visible=true, minimized=unknown, focused=true is in front.
bool main_window_in_front(const WindowFacts& main) {
    if (!main.exists || !main.visible.value_or(false)) return false;
    if (main.minimized.value_or(false)) return false;
    return main.focused.value_or(false);
}

// Without a host the window never counts as in front, so notices are not held back.
bool main_window_in_front(App& app) {
    Host* host = host_of(app);
    return host && main_window_in_front(host->window_facts("main"));
}

bool join_request_held_back(const WindowFacts& main) {
    if (!main.exists || !main.visible.value_or(false)) return false;
    return !main.minimized.value_or(false);
}

// A count of 9 is dropped and 10 is queued. The same id may be queued twice; take_due_joins
// removes duplicates.
void queue_join_notice(App& app, const std::string& id, const std::string& name, uint64_t known_seconds) {
    // Members found online within the first seconds of following them (a start, a room opened)
    // are not news.
    if (known_seconds <= 9) return;
    if (!app.notify_joins.get()) return;
    if (!current_room(app)) return;
    app.join_notices.with([&](std::vector<JoinNotice>& queue) { queue.push_back({id, name, MonoClock::now()}); });
}

std::vector<JoinNotice> take_due_joins(std::vector<JoinNotice>& queue, bool looking, Instant now) {
    // Clearing the queue here means members who arrived while the user was looking are never
    // announced later.
    if (looking) {
        queue.clear();
        return {};
    }
    if (queue.empty()) return {};
    // Age is measured from the oldest entry only, in whole seconds: 4.9 s truncates to 4 and is
    // not due, 5.0 s is due. Newer entries go out in the same batch however fresh they are.
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - queue.front().at).count();
    if (waited <= 4) return {};
    std::vector<JoinNotice> due;
    std::set<std::string> seen;
    for (JoinNotice& entry : queue)
        if (seen.insert(entry.id).second) due.push_back(std::move(entry));
    queue.clear();
    return due;
}

std::string fill_placeholders(std::string_view text, const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        // Keys are tried only at a '{', in vector order, and the first match wins. A '{' that
        // matches no key is copied as it is.
        if (text[i] == '{') {
            for (const auto& [key, value] : values) {
                // substr stops at the end of the text, so a trailing "{ro" never matches "{room}".
                if (text.substr(i, key.size()) == key) {
                    out += value;
                    i += key.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

std::string join_notice_text(std::string_view language, const std::vector<std::string>& names,
                             std::string_view room) {
    const std::string r(room);
    switch (names.size()) {
        case 0: return {};
        case 1: return fill_placeholders(tr(language, "{name} joined {room}"), {{"{name}", names[0]}, {"{room}", r}});
        case 2:
            return fill_placeholders(tr(language, "{a} and {b} joined {room}"),
                                     {{"{a}", names[0]}, {"{b}", names[1]}, {"{room}", r}});
        default:
            // For five names, {n} is 3.
            return fill_placeholders(tr(language, "{a}, {b} and {n} more joined {room}"),
                                     {{"{a}", names[0]},
                                      {"{b}", names[1]},
                                      {"{n}", std::to_string(names.size() - 2)},
                                      {"{room}", r}});
    }
}

std::string shell_time_text(const std::optional<std::string>& room, std::optional<int64_t> start_us, int64_t now_us) {
    if (!room) return {};
    // Without a session only the room name is returned, with no separator.
    if (!start_us) return *room;
    int64_t elapsed = 0;
    // On overflow, a start after now gives -1 and a start before it gives INT64_MAX. The max below
    // turns any negative elapsed time into 0 s.
    if (__builtin_sub_overflow(now_us, *start_us, &elapsed)) elapsed = now_us < *start_us ? -1 : INT64_MAX;
    // Division truncates, so 1,999,999 µs shows as 1 s.
    const int64_t s = std::max<int64_t>(elapsed / 1'000'000, 0);
    return *room + " · " + seconds_text(s);
}

std::string shell_time_text(App& app) {
    std::optional<std::string> room;
    if (current_room(app)) {
        auto open = open_room(app);
        // A current room that open_room cannot supply still counts as a room, with an empty name.
        room = open ? open->name : std::string();
    }
    std::optional<int64_t> start = app.recording_session.with(
        [](const std::optional<Session>& s) -> std::optional<int64_t> {
            if (!s) return std::nullopt;
            return s->start_us;
        });
    return shell_time_text(room, start, corrected_now_us());
}

const std::shared_ptr<const std::string>& join_chime_wav() {
    // A function-local static, so it is built once even when several threads call this first.
    static const std::shared_ptr<const std::string> wav = [] {
        constexpr uint32_t rate = 48000;
        constexpr uint32_t tone_samples = 6720;
        // Two tones of 6720 samples at 2 bytes each give 26,880 bytes; 6720 / 48000 is 0.14 s per
        // tone.
        constexpr uint32_t data_size = 2 * tone_samples * 2;
        std::string out;
        auto u32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
        };
        auto u16 = [&](uint16_t v) {
            out += static_cast<char>(v & 0xff);
            out += static_cast<char>(v >> 8);
        };
        out += "RIFF";
        // 36 counts the bytes after this field up to the sample data: "WAVE", the fmt chunk's
        // 8-byte header and 16 bytes of body, and the data chunk's 8-byte header.
        u32(data_size + 36);
        out += "WAVEfmt ";
        u32(16);
        // PCM format, one channel, byte rate rate × 2 and block size 2, as mono 16-bit samples
        // need; every field is written little-endian.
        u16(1);
        u16(1);
        u32(rate);
        u32(rate * 2);
        u16(2);
        u16(16);
        out += "data";
        u32(data_size);
        for (double f : {784.0, 988.0}) {
            for (uint32_t i = 0; i < tone_samples; ++i) {
                const double t = i / 48000.0;
                // t starts again at 0 for each tone, so each tone begins at full level and decays
                // exponentially to the constant at 0.14 s.
                const double envelope = std::pow(0.0006666666666666668, t / 0.14);
                // The number is 2π; the peak is 0.15 of full scale.
                double v = std::sin((f * 6.283185307179586) * t) * (envelope * 0.15) * 32767.0;
                // Clamping before the int16 cast keeps the conversion in range; the uint16 cast
                // keeps its two's-complement bits for u16.
                v = std::clamp(v, -32768.0, 32767.0);
                u16(static_cast<uint16_t>(static_cast<int16_t>(v)));
            }
        }
        return std::make_shared<const std::string>(std::move(out));
    }();
    return wav;
}

void play_join_chime() {
    if (is_test_mode()) return;
    play_sound_async(join_chime_wav());
}

}  // namespace qvn
