/*
 * Chooses the video encoder for recording. run_encoder_probe builds a cache key from the ffmpeg
 * file's size and modification time plus the graphics adapters found under /sys/class/drm.
 * probe_or_cached then either reuses the flags stored in encoders.json under that key, or runs a
 * short test encode for each table row and rewrites the file. The result is published once through
 * an atomic pointer. pick_encoder walks the table in preference order, skipping rows whose codec
 * the caller did not list, rows marked broken (a list kept under a mutex) and rows the probe found
 * unusable; when none is left it returns libx264.
 */
#include "record/encoders.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "platform/fs.hpp"
#include "record/ffmpeg.hpp"

namespace qvn {
namespace fs = std::filesystem;

namespace {

// Only the first published result is kept: the compare-exchange in run_encoder_probe deletes a
// losing copy. The acquire load in usable_encoders pairs with that exchange, so readers see a
// fully built vector.
std::atomic<const UsableEncoders*> usable_cell{nullptr};
std::mutex broken_lock;
// Guarded by broken_lock. Names are only ever added, never removed.
std::vector<std::string> broken_names;

// Reads just the first line and trims trailing spaces and carriage returns; a missing or
// unreadable file gives an empty string.
std::string read_small(const fs::path& p) {
    std::ifstream in(p);
    std::string text;
    std::getline(in, text);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
    return text;
}

// "0x10de" and "10de" both give 0x10de. When from_chars finds no hex digits, the result stays 0.
uint32_t parse_hex(std::string_view text) {
    if (text.starts_with("0x")) text.remove_prefix(2);
    uint32_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return value;
}

// Up to four dotted numbers packed 16 bits each, the way a driver version reads on Windows.
uint64_t pack_version(std::string_view text) {
    uint64_t packed = 0;
    int parts = 0;
    size_t pos = 0;
    // Example: "6.5.0-14-generic" yields 6, 5, 0 and 14 at bit offsets 48, 32, 16 and 0, giving
    // 0x000600050000000e. Only the low 16 bits of each number are kept, and only the first four
    // numbers count.
    while (parts < 4 && pos < text.size()) {
        while (pos < text.size() && (text[pos] < '0' || text[pos] > '9')) ++pos;
        if (pos >= text.size()) break;
        uint64_t value = 0;
        auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
        packed |= (value & 0xffff) << (16 * (3 - parts));
        ++parts;
        pos = static_cast<size_t>(end - text.data());
    }
    return packed;
}

}  // namespace

// AV1 rows come before HEVC rows, which come before H.264 rows, and within each codec NVENC comes
// before AMF and QSV. All rows of one codec share one factor.
const std::vector<EncoderChoice>& encoder_table() {
    static const std::vector<EncoderChoice> table{
        {"av1_nvenc", "av1", 0.55},  {"av1_amf", "av1", 0.55},   {"av1_qsv", "av1", 0.55},
        {"hevc_nvenc", "hevc", 0.7}, {"hevc_amf", "hevc", 0.7},  {"hevc_qsv", "hevc", 0.7},
        {"h264_nvenc", "h264", 1.0}, {"h264_amf", "h264", 1.0},  {"h264_qsv", "h264", 1.0},
        {"libx264", "h264", 1.0},
    };
    return table;
}

const EncoderChoice& fallback_encoder() {
    static const EncoderChoice fallback{"libx264", "h264", 1.0};
    return fallback;
}

const UsableEncoders* usable_encoders() { return usable_cell.load(std::memory_order_acquire); }

// Entries are paired with their card number, so the sort is numeric: card10 comes after card2, not
// before it.
std::vector<AdapterInfo> list_graphics_adapters() {
    std::vector<std::pair<int, AdapterInfo>> found;
    std::error_code ec;
    utsname names{};
    // If uname fails, kernel stays empty and packs to 0.
    std::string kernel = ::uname(&names) == 0 ? names.release : "";
    // With the error_code overload, a missing /sys/class/drm gives an empty loop instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator("/sys/class/drm", ec)) {
        std::string name = entry.path().filename().string();
        // Only "card" followed by digits is accepted; connector entries such as card0-DP-1 fail
        // the all-digits test.
        if (!name.starts_with("card") || name.size() == 4 ||
            !std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        fs::path device = entry.path() / "device";
        AdapterInfo info;
        std::error_code link_ec;
        std::string driver = fs::read_symlink(device / "driver", link_ec).filename().string();
        // The description is the driver's name, taken from the device/driver symlink, or the card
        // name when there is no link.
        info.description = driver.empty() ? name : driver;
        info.vendor_id = parse_hex(read_small(device / "vendor"));
        info.device_id = parse_hex(read_small(device / "device"));
        // Out-of-tree drivers report a version; in-tree ones change with the kernel.
        std::string version = driver.empty() ? "" : read_small(fs::path("/sys/module") / driver / "version");
        info.driver_version = pack_version(version.empty() ? kernel : version);
        // stoi cannot throw here, because the check above ensured at least one digit and nothing
        // else.
        found.emplace_back(std::stoi(name.substr(4)), std::move(info));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<AdapterInfo> adapters;
    for (auto& [n, info] : found) adapters.push_back(std::move(info));
    return adapters;
}

// Any change in the ffmpeg file's size or modification time, or in any adapter's identity or
// driver version, changes the key and so forces a new probe. When stat fails and there are no
// adapters, the key is "{path} 0 0 | ".
std::string encoder_cache_key(const std::string& ffmpeg_path, const std::vector<AdapterInfo>& adapters) {
    uint64_t size = 0;
    int64_t mtime = 0;
    struct stat st {};
    if (::stat(ffmpeg_path.c_str(), &st) == 0) {
        size = static_cast<uint64_t>(st.st_size);
        // A negative modification time is written as 0.
        mtime = st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0;
    }
    std::string key = fmt::format("{} {} {} | ", ffmpeg_path, size, mtime);
    for (size_t i = 0; i < adapters.size(); ++i) {
        if (i > 0) key += " | ";
        const auto& a = adapters[i];
        key += fmt::format("{} {:04x}:{:04x} {:x}", a.description, a.vendor_id, a.device_id, a.driver_version);
    }
    return key;
}

// Returns none when the key differs, when "results" is missing, or when any table row lacks a
// boolean. Adding a row to the table therefore forces a new probe. Extra names in the file are
// ignored.
std::optional<UsableEncoders> read_encoder_cache(const fs::path& cache_file, const std::string& key) {
    Json cache = read_text_file(cache_file);
    const Json* stored_key = cache.is_object() && cache.contains("key") ? &cache["key"] : nullptr;
    if (!stored_key || !stored_key->is_string() || stored_key->get<std::string>() != key) return std::nullopt;
    if (!cache.contains("results") || !cache["results"].is_object()) return std::nullopt;
    const Json& results = cache["results"];
    UsableEncoders flags;
    for (const auto& row : encoder_table()) {
        auto it = results.find(row.name);
        if (it == results.end() || !it->is_boolean()) return std::nullopt;
        flags.emplace_back(row.name, it->get<bool>());
    }
    return flags;
}

// Every row is probed, in table order, even after a failure. A failed cache write is ignored: the
// next run simply probes again.
UsableEncoders probe_or_cached(const std::optional<fs::path>& cache_file, const std::string& key,
                               const std::function<bool(const std::string&)>& probe, bool* probed) {
    if (cache_file) {
        if (auto cached = read_encoder_cache(*cache_file, key)) {
            if (probed) *probed = false;
            return *cached;
        }
    }
    UsableEncoders flags;
    Json results = Json::object();
    for (const auto& row : encoder_table()) {
        bool usable = probe(row.name);
        flags.emplace_back(row.name, usable);
        results[row.name] = usable;
    }
    if (cache_file) {
        Json cache = Json::object();
        cache["key"] = key;
        cache["results"] = std::move(results);
        (void)write_file_atomically(*cache_file, to_json_text(cache));
    }
    if (probed) *probed = true;
    return flags;
}

// Usable only when ffmpeg finishes the one-second encode successfully within 10 seconds. The
// reason for a failure goes to the debug log only.
bool probe_encoder(const std::string& name) {
    Command command(ffmpeg_exe_path(), {"-hide_banner", "-loglevel", "quiet", "-y", "-f", "lavfi", "-i",
                                        "testsrc2=size=1280x720:rate=30", "-t", "1", "-c:v", name, "-f", "null",
                                        "-"});
    auto result = run_captured(std::move(command), below_normal_priority, std::chrono::seconds(10));
    if (!result) log_debug("ffmpeg", "encoder {} is not usable: {}", name, result.error());
    return result.ok();
}

std::string usable_encoder_list(const UsableEncoders& usable) {
    std::string text;
    for (const auto& [name, ok] : usable) {
        if (!ok) continue;
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text.empty() ? "none" : text;
}

void run_encoder_probe() { run_encoder_probe(data_dir()); }

void run_encoder_probe(const fs::path& data_folder) {
    // Two threads can both pass this check and both probe; the compare-exchange below keeps only
    // the first result.
    if (usable_encoders()) return;
    std::optional<fs::path> cache_file;
    if (!data_folder.empty()) cache_file = data_folder / "encoders.json";
    std::string key = encoder_cache_key(ffmpeg_exe_path(), list_graphics_adapters());
    auto flags = probe_or_cached(cache_file, key, probe_encoder);
    log_info("ffmpeg", "usable encoders: {}", usable_encoder_list(flags));
    const UsableEncoders* expected = nullptr;
    auto* cell = new UsableEncoders(std::move(flags));
    // Once stored, the vector is never freed, so the pointer returned by usable_encoders stays
    // valid for the rest of the process.
    if (!usable_cell.compare_exchange_strong(expected, cell, std::memory_order_acq_rel)) delete cell;
}

// Example: with codecs {"hevc","h264"}, hevc_nvenc marked broken, hevc_amf and hevc_qsv unusable
// and h264_nvenc usable, the AV1 rows are skipped by codec and the HEVC rows one by one, so
// h264_nvenc is returned. With a null usable, the result is the fallback whatever the codecs are.
EncoderChoice pick_encoder_from(const std::vector<std::string>& codecs, const UsableEncoders* usable,
                                const std::vector<std::string>& broken) {
    if (codecs.empty() || !usable) return fallback_encoder();
    for (const auto& row : encoder_table()) {
        if (std::find(codecs.begin(), codecs.end(), row.codec) == codecs.end()) continue;
        if (std::find(broken.begin(), broken.end(), row.name) != broken.end()) continue;
        bool ok = std::any_of(usable->begin(), usable->end(),
                              [&](const auto& pair) { return pair.first == row.name && pair.second; });
        if (ok) return row;
    }
    return fallback_encoder();
}

EncoderChoice pick_encoder(const std::vector<std::string>& codecs) {
    return pick_encoder_from(codecs, usable_encoders(), broken_encoders());
}

// Refusing libx264 keeps the fallback row selectable. A name already in the list returns false and
// is not added twice.
bool mark_encoder_broken(const std::string& name) {
    std::lock_guard lock(broken_lock);
    if (name == "libx264") return false;
    if (std::find(broken_names.begin(), broken_names.end(), name) != broken_names.end()) return false;
    broken_names.push_back(name);
    return true;
}

// Returns a copy taken under the lock, so callers can keep it while other threads add names.
std::vector<std::string> broken_encoders() {
    std::lock_guard lock(broken_lock);
    return broken_names;
}

std::vector<std::string> video_encoder_args(const std::string& name, uint32_t kbps) {
    // Example: kbps 6000 gives "-b:v 6000k". A keyframe every 60 frames at "-r 30" is one every
    // two seconds.
    std::vector<std::string> args{"-c:v", name, "-b:v", std::to_string(kbps) + "k", "-g", "60", "-r", "30"};
    if (name == "libx264") {
        args.push_back("-preset");
        args.push_back("veryfast");
    }
    return args;
}

Command ffmpeg_command(std::string_view log_level) {
    return Command(ffmpeg_exe_path(), {"-hide_banner", "-loglevel", std::string(log_level), "-y"});
}

}  // namespace qvn
