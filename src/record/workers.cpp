/*
 * Holds the recorder's worker thread bodies and their helpers. ffmpeg's standard error lines pass
 * through a per-reader throttle keyed by the line with its numbers masked. Each sound input waits
 * for ffmpeg's connection and hands it to the part's writer for that source. The hardware probe
 * builds a JSON description once and stores it in a process-wide cell that keeps the first value.
 */
#include "record/workers.hpp"

#include <charconv>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "base/files.hpp"
#include "diag/log.hpp"
#include "platform/local_peer.hpp"
#include "platform/screen_source.hpp"
#include "record/encoders.hpp"
#include "record/feeds.hpp"
#include "record/ffmpeg.hpp"
#include "base/line_reader.hpp"

namespace qvn {

namespace {

// Guards g_probe: the probe thread writes it, and readers get a copy.
std::mutex g_probe_lock;
std::optional<HardwareProbe> g_probe;

// The value after "key:" on the first line that starts with `key`, trimmed.
std::string proc_value(const std::string& text, std::string_view key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(key)) continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        size_t a = value.find_first_not_of(" \t"), b = value.find_last_not_of(" \t\r");
        return a == std::string::npos ? std::string() : value.substr(a, b - a + 1);
    }
    return {};
}

std::string version_text(uint64_t packed) {
    return fmt::format("{}.{}.{}.{}", packed >> 48, (packed >> 32) & 0xffff, (packed >> 16) & 0xffff, packed & 0xffff);
}

}  // namespace

std::string repeat_key(std::string_view line) {
    std::string key;
    key.reserve(line.size());
    bool in_digits = false;
    for (char c : line) {
        const bool digit = c >= '0' && c <= '9';
        // Only the first digit of a run adds the mark, so "frame 120 of 3000" becomes "frame # of
        // #".
        if (digit && !in_digits) key.push_back('#');
        if (!digit) key.push_back(c);
        in_digits = digit;
    }
    return key;
}

std::optional<std::string> fold_repeated_line(RepeatFold& fold, std::string_view line, Throttle::Instant now) {
    const Throttle::Outcome outcome = fold.throttle.check(repeat_key(line), now);
    if (!outcome.pass) return std::nullopt;
    return throttled_message(line, outcome.held_back);
}

void stderr_reader(UniqueFd stderr_fd) {
    LineReader reader(stderr_fd.get());
    RepeatFold fold;
    std::string line;
    // Stops on the first read that is not a whole line. The descriptor is closed before the
    // held-back total is logged.
    while (reader.read_trimmed_line(line) == LineRead::line) {
        if (auto text = fold_repeated_line(fold, line, Throttle::Clock::now())) log_warn("record", "ffmpeg: {}", *text);
    }
    stderr_fd.reset();
    if (uint64_t held = fold.throttle.held_back_total(); held > 0)
        log_warn("record", "ffmpeg: {} more repeated lines before it ended", held);
}

void sound_input_thread(std::shared_ptr<CapturePart> part, std::shared_ptr<App> app, UniqueFd listener, int source) {
    // Any source other than 0 uses the second writer.
    const size_t s = source == 0 ? 0 : 1;
    auto conn = accept_from_process(listener.get(), part->pid, [&] { return part->stopping.load(); });
    if (conn) {
        (void)set_send_timeout(conn->get(), std::chrono::seconds(20));
        // The duplicate is kept in the part's input connections, so the connection can be reached
        // apart from the writer. A failed duplicate is simply not kept.
        if (UniqueFd second = duplicate_fd(conn->get()); second.valid()) {
            std::lock_guard g(part->input_connections.lock);
            part->input_connections.value.push_back(std::move(second));
        }
        {
            std::lock_guard g(part->sound_writers[s].lock);
            part->sound_writers[s].value.connection = std::move(*conn);
        }
        // A part that the app feeds and that continues nothing gets its sound written by the
        // sound threads themselves.
        if (part->gfx || part->continued) audio_feeder(*part, app->recorder, source);
    }
    // The listener closes only after the feeder, if any, returns.
    listener.reset();
}

std::string hardware_query_text() {
    Json gpus = Json::array();
    for (const AdapterInfo& a : list_graphics_adapters()) {
        // "n" is the adapter's description with its vendor and device ids as four-digit hex; "d"
        // is its packed driver version.
        gpus.push_back(Json{{"n", fmt::format("{} {:04x}:{:04x}", a.description, a.vendor_id, a.device_id)},
                            {"d", version_text(a.driver_version)}});
    }
    auto cpuinfo = read_file_bytes("/proc/cpuinfo");
    auto meminfo = read_file_bytes("/proc/meminfo");
    Json out = Json::object();
    out["gpu"] = std::move(gpus);
    out["cpu"] = cpuinfo ? proc_value(*cpuinfo, "model name") : std::string();
    out["os"] = os_version_text();
    out["ver"] = "";
    uint64_t kb = 0;
    if (meminfo) {
        const std::string total = proc_value(*meminfo, "MemTotal");  // "16314584 kB"
        // from_chars stops at the first non-digit, so "16314584 kB" yields 16314584. A failed
        // parse leaves 0.
        std::from_chars(total.data(), total.data() + total.size(), kb);
    }
    out["kb"] = kb;
    return out.dump();
}

void hw_probe_thread() {
    HardwareProbe probe;
    probe.text = hardware_query_text();
    auto [w, h] = screen_source_ptr()->primary_display_mode();
    probe.display_width = w;
    probe.display_height = h;
    (void)store_hardware_probe(std::move(probe));
}

std::optional<HardwareProbe> hardware_probe() {
    std::lock_guard g(g_probe_lock);
    return g_probe;
}

bool store_hardware_probe(HardwareProbe probe) {
    std::lock_guard g(g_probe_lock);
    // A later value is refused with false, so the first probe stays.
    if (g_probe) return false;
    g_probe = std::move(probe);
    return true;
}

}  // namespace qvn
