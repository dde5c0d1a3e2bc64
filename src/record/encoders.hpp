#pragma once
// Which video encoder to use: ten encoders probed once per run (or taken from encoders.json
// while neither the ffmpeg file nor the graphics adapters changed), a fixed preference table,
// and the encoders marked broken while recording.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace qvn {

struct EncoderChoice {
    std::string name;   // given to "-c:v"
    std::string codec;  // "av1", "hevc" or "h264"
    double factor = 1.0;
    bool operator==(const EncoderChoice&) const = default;
};

// The table in preference order.
const std::vector<EncoderChoice>& encoder_table();
// "libx264", "h264", 1.0.
const EncoderChoice& fallback_encoder();

// The ten pairs (name, usable) in table order.
using UsableEncoders = std::vector<std::pair<std::string, bool>>;

// Written once by the probe; null until then. Never freed.
const UsableEncoders* usable_encoders();

// One graphics adapter as the cache key describes it.
struct AdapterInfo {
    std::string description;
    uint32_t vendor_id = 0;
    uint32_t device_id = 0;
    uint64_t driver_version = 0;
};

// The graphics adapters of this PC, from /sys/class/drm (cardN/device), in card order.
std::vector<AdapterInfo> list_graphics_adapters();

// "{path} {size} {mtime} | {adapter} | {adapter}"; size and time 0 when unreadable.
std::string encoder_cache_key(const std::string& ffmpeg_path, const std::vector<AdapterInfo>& adapters);

// The ten flags from a valid encoders.json for this key, else none.
std::optional<UsableEncoders> read_encoder_cache(const std::filesystem::path& cache_file, const std::string& key);

// Cache or probe: with a valid cache its flags (no probe, no write); otherwise every table row
// probed in order and, when there is a cache file, the file rewritten. `probed` tells which.
UsableEncoders probe_or_cached(const std::optional<std::filesystem::path>& cache_file, const std::string& key,
                               const std::function<bool(const std::string&)>& probe, bool* probed = nullptr);

// One second of a 1280x720 test picture through the encoder at below-normal priority, 10 s limit.
bool probe_encoder(const std::string& name);

// The probe of a run: cache of the data folder (none when the folder is empty), log line
// "usable encoders: ...", then usable_encoders is set. Does nothing when it is already set.
void run_encoder_probe(const std::filesystem::path& data_folder);
void run_encoder_probe();

// "usable encoders: ..." text part: names joined by ", ", or "none".
std::string usable_encoder_list(const UsableEncoders& usable);

// The choice for a codec list; the fallback row when nothing qualifies.
EncoderChoice pick_encoder(const std::vector<std::string>& codecs);
// The same over given values (no process state).
EncoderChoice pick_encoder_from(const std::vector<std::string>& codecs, const UsableEncoders* usable,
                                const std::vector<std::string>& broken);

// True when the name was added now; "libx264" is refused.
bool mark_encoder_broken(const std::string& name);
std::vector<std::string> broken_encoders();

// Export and debrief encoder arguments.
std::vector<std::string> video_encoder_args(const std::string& name, uint32_t kbps);

// ffmpeg of ffmpeg_exe_path with "-hide_banner", "-loglevel", level, "-y".
Command ffmpeg_command(std::string_view log_level);

}  // namespace qvn
