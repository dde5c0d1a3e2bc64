#pragma once
// What a debrief video is made of, decided before any ffmpeg runs: the Watch Party's timeline on
// the debrief's clock, the subtitle and chapter texts, the layout of the members' pictures, and the
// pieces (one ffmpeg run each) with their filter graphs. Everything here is pure text building.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/export_plan.hpp"
#include "net/party_log.hpp"

namespace qvn {

inline constexpr double debrief_fps = 30.0;
inline constexpr size_t debrief_piece_inputs = 16;

// What one Watch Party record showed.
struct WatchView {
    std::string mode = "grid";
    std::vector<std::string> order;
    std::optional<std::string> focus;
    uint32_t slots = 0;
};

// One stretch of the debrief's clock; without a view it shows black. `rate` 0: standing still.
struct WatchSpan {
    std::optional<WatchView> view;
    double pos_s = 0.0;  // position in the watched recording at start_s
    double rate = 0.0;
    double start_s = 0.0, end_s = 0.0;
};

// The spans of the party log `entries` (sorted by time) while it showed `watched` of length
// `length_s`; `origin_us` is the debrief's start on this PC's clock.
std::vector<WatchSpan> watch_spans(const std::vector<net::PartyLogEntry>& entries, const std::string& watched,
                                   int64_t origin_us, double length_s, double duration_s);

// The debrief-clock intervals during which some moment of [from_s, to_s] of the watched recording
// is on screen; intervals less than a frame apart are one.
std::vector<std::pair<double, double>> shown_intervals(const std::vector<WatchSpan>& spans, double from_s, double to_s);

struct SubtitleEvent {
    std::string text;   // before escaping
    std::string style;  // "Note", "Match" or "Name"
    double start_s = 0.0, end_s = 0.0;
    std::optional<std::pair<uint32_t, uint32_t>> position;
};

struct DebriefChapter {
    std::string title;
    double start_s = 0.0, end_s = 0.0;
};

struct DebriefTexts {
    std::vector<SubtitleEvent> events;  // sorted by start
    std::vector<DebriefChapter> chapters;
};

// The note, mark and match events and the chapters of the watched recording's side texts.
DebriefTexts debrief_text_events(const NotesAndChapters& side, const std::vector<WatchSpan>& spans, bool notes,
                                 bool marks, bool matches,
                                 const std::function<std::string(const std::string& member)>& display_name);

std::string debrief_subtitles(const std::vector<SubtitleEvent>& events, uint32_t width, uint32_t height);
std::string ffmetadata_chapters(const std::vector<DebriefChapter>& chapters);

// --- layout and pieces

struct DebriefCell {
    uint32_t column = 0, row = 0, span = 1;
    bool operator==(const DebriefCell&) const = default;
};
struct DebriefGrid {
    uint32_t columns = 1, rows = 1;
    std::vector<DebriefCell> cells;
};
// The cells of `mode` for n pictures; a mode outside its range of n is a grid.
DebriefGrid debrief_grid(std::string_view mode, uint64_t n);

struct DebriefTile {
    uint32_t x = 0, y = 0, width = 0, height = 0;
    uint64_t input = 0;
    double offset_s = 0.0;
    bool operator==(const DebriefTile&) const = default;
};
// The rectangles of the grid's cells on a width x height canvas (input and offset 0).
std::vector<DebriefTile> debrief_cell_rects(const DebriefGrid& grid, uint32_t width, uint32_t height);

struct DebriefSegment {
    int64_t frames = 0;
    double rate = 0.0;
    std::vector<DebriefTile> tiles;
};

struct DebriefPiece {
    std::vector<DebriefSegment> segments;
    std::vector<ExportCapture> inputs;
    int64_t start_frame = 0;
};

// The pieces of the spans; each shown member's name label is appended to `events`.
std::vector<DebriefPiece> debrief_pieces(const std::vector<WatchSpan>& spans, const std::vector<ExportMember>& present,
                                         uint32_t width, uint32_t height, const std::optional<std::string>& member,
                                         std::vector<SubtitleEvent>& events);

std::string debrief_piece_filter(const std::vector<DebriefSegment>& segments, uint32_t width, uint32_t height,
                                 double start_s, bool subtitles);
std::vector<ExportJob> debrief_piece_jobs(const std::vector<DebriefPiece>& pieces, uint32_t width, uint32_t height,
                                          const std::string& encoder, uint32_t kbps, bool subtitles,
                                          const std::filesystem::path& staging);
std::string debrief_pieces_list(size_t pieces);
std::vector<std::string> debrief_pieces_concat(bool chapters, double duration_s);

}  // namespace qvn
