/*
 * Small text builders. export_file_names picks export file names that clash neither with each
 * other nor with the names in `used_names`, and it grows that list as it goes. job_row_line and
 * lan_address_texts each format one line of text per input. grid_segment_filter builds one ffmpeg
 * filter-graph fragment per segment. Its labels carry the segment number k so that several
 * fragments can be joined into one graph without clashes.
 */
#include "app/builders.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace qvn {

std::vector<ExportFilePair> export_file_names(const std::vector<ExportTrackEntry>& entries,
                                              std::vector<std::string>& used_names) {
    std::vector<ExportFilePair> out;
    out.reserve(entries.size());
    // This is a linear search over every name given so far. Names chosen for earlier entries in
    // the same call are appended before the next entry, so duplicates inside `entries` are caught
    // too.
    const auto taken = [&](const std::string& name) {
        return std::find(used_names.begin(), used_names.end(), name) != used_names.end();
    };
    for (const ExportTrackEntry& entry : entries) {
        std::string base = entry.base_name;
        uint64_t counter = 2;
        // Tries the base name, then "Name 2", "Name 3" and so on. Each try is rebuilt from
        // entry.base_name, never from the last try, so "Match 3" follows "Match 2" and never
        // "Match 2 3".
        for (;;) {
            ExportFilePair pair;
            if (entry.has_picture) {
                pair.main_name = base + ".mp4";
                if (entry.has_voice_file) pair.voice_name = base + " voice.m4a";
            } else {
                pair.main_name = base + ".m4a";
            }
            // The main name and the voice name must both be free. A taken voice name moves the
            // pair on together, so that both names keep one base: "Clip 2.mp4" goes with "Clip 2
            // voice.m4a".
            if (!taken(pair.main_name) && !(pair.voice_name && taken(*pair.voice_name))) {
                used_names.push_back(pair.main_name);
                if (pair.voice_name) used_names.push_back(*pair.voice_name);
                out.push_back(std::move(pair));
                break;
            }
            base = fmt::format("{} {}", entry.base_name, counter++);
        }
    }
    return out;
}

std::string job_row_line(const Json& row) {
    // Any field that string_field does not yield shows as "?".
    const auto text = [&](std::string_view key) { return string_field(row, key).value_or("?"); };
    std::string file = text("file");
    // Keeps only the text before the first slash, so "clip/part" shows as "clip".
    if (auto slash = file.find('/'); slash != std::string::npos) file.resize(slash);
    std::string state = text("state");
    std::string progress;
    // A percentage appears only for a running job with a finite progress value. Flooring keeps
    // 0.999 at " 99%", so 100% is never shown early.
    if (auto p = as_number(field(row, "progress")); p && state == "running" && std::isfinite(*p)) {
        progress = fmt::format(" {:.0f}%", std::floor(*p * 100.0));
    }
    return fmt::format("  {} {} {}{} by {}", text("plugin"), file, state, progress, text("by"));
}

std::vector<std::string> lan_address_texts(const std::vector<uint32_t>& ipv4_addresses, uint16_t port) {
    std::vector<std::string> out;
    out.reserve(ipv4_addresses.size());
    for (uint32_t a : ipv4_addresses) {
        out.push_back(fmt::format("{}.{}.{}.{}:{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF, port));
    }
    return out;
}

namespace {

// The shortest decimal text that reads back as the same double, never with an exponent.
std::string shortest_decimal(double value) {
    // 512 bytes hold the fixed form of any double. If to_chars still reports an error, fmt's
    // default form is used instead.
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buf, end);
}

}  // namespace

std::string grid_segment_filter(uint64_t k, int64_t frames, double rate, const std::vector<GridTile>& tiles,
                                uint32_t width, uint32_t height) {
    // A black canvas exactly `frames` frames long at grid_fps, labelled [c{k}x0]. Every tile in
    // this segment is laid over it in turn.
    std::string out = fmt::format("color=c=black:s={}x{}:r={},trim=end_frame={}[c{}x0];", width, height, grid_fps,
                                  frames, k);
    // Only a finite rate above 0 can scale time stamps; anything else (a peer's NaN, infinity, a
    // negative rate) would give ffmpeg a broken or backward graph, so it is shown paused.
    const bool playing = std::isfinite(rate) && rate > 0.0;
    for (size_t i = 0; i < tiles.size(); ++i) {
        const GridTile& tile = tiles[i];
        const std::string label = fmt::format("t{}x{}", k, i);
        // An offset that is not a number cannot place the picture: it starts with the segment.
        const double offset = std::isfinite(tile.offset) ? tile.offset : 0.0;
        std::string skip;
        // A negative offset means the input began before the segment. Its time stamps are first
        // rebased to 0, then the leading part is dropped: an offset of -2.5 trims from 2.500 s.
        if (offset < 0.0) skip = fmt::format("setpts=PTS-STARTPTS,trim=start={:.3f},", -offset);
        std::string picture;
        if (!playing) {
            // When paused, only the first frame is kept and then cloned for the whole segment. For
            // example, 90 frames give stop_duration 3.000 s.
            picture = fmt::format("[{}:v]{}trim=end_frame=1,setpts=PTS-STARTPTS,fps={},tpad=stop_mode=clone:"
                                  "stop_duration={:.3f}",
                                  tile.input, skip, grid_fps, static_cast<double>(frames) / grid_fps);
        } else {
            // Time stamps are divided by the rate and then shifted by offset/rate. For example,
            // rate 2 with offset 4 s starts the picture at 2.000 s on the canvas. A negative
            // offset was already trimmed away, hence the max with 0.
            picture = fmt::format("[{}:v]{}setpts=(PTS-STARTPTS)/{}+{:.3f}/TB", tile.input, skip,
                                  shortest_decimal(rate), std::max(offset, 0.0) / rate);
        }
        out += fmt::format("{},scale={}:{}:force_original_aspect_ratio=decrease,setsar=1[{}]", picture, tile.w,
                           tile.h, label);
        // Centres the scaled tile in its cell. Each overlay takes [c{k}x{i}] and gives
        // [c{k}x{i+1}], chaining the tiles in order, and eof_action=pass lets the canvas go on
        // once a tile's input ends.
        out += fmt::format(";[c{}x{}][{}]overlay=x={}+({}-overlay_w)/2:y={}+({}-overlay_h)/2:eof_action=pass[c{}x{}];",
                           k, i, label, tile.x, tile.w, tile.y, tile.h, k, i + 1);
    }
    // With no tiles, the fragment is the canvas alone, and its label [c{k}x0] still matches
    // tiles.size().
    return out;
}

}  // namespace qvn
