#pragma once
// What a folder export makes, decided before any ffmpeg runs: the safe names of folders and files,
// the texts of the side files (notes.csv, chapters.vtt), and the ffmpeg job of each output file
// with its filter graph and output options. Everything here is pure text building.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "net/track_files.hpp"
#include "ops/records.hpp"
#include "record/encoders.hpp"

namespace qvn {

// One capture of a member's track as an export sees it. `times` holds one (start, end) per media
// piece: entry j belongs to pieces[j + 1] (pieces[0] is init.mp4). Seconds from the output's start.
struct ExportCapture {
    std::vector<TrackFile> pieces;
    std::vector<std::pair<double, double>> times;
    std::string codec;
    double start_s = 0.0;
    double end_s = 0.0;
    bool has_picture = false;
    bool has_sound = false;
    uint32_t width = 0;
    uint32_t height = 0;
};

// One member's media in a recording.
struct ExportMember {
    std::string name;
    std::string id;
    std::vector<ExportCapture> picture_captures;
    std::vector<ExportCapture> voice_captures;
    uint32_t width = 1280;
    uint32_t height = 720;
    double kbps = 0.0;  // as an H.264 figure; 0 when unknown
};

// One ffmpeg run making one output file.
struct ExportJob {
    std::vector<std::vector<TrackFile>> inputs;
    std::vector<std::string> output_args;
    std::filesystem::path staging_path;
    std::filesystem::path final_path;
    std::optional<std::vector<double>> concat_starts;  // present for a stream copy
    double duration_s = 0.0;
};

// Control characters and <>:"/\|?* become "_"; leading white space goes, at most `max_chars`
// characters stay, trailing "." and " " go; empty gives the fallback; a reserved device name
// (CON, COM1, LPT¹, ...) gets a leading "_".
std::string windows_safe_name(std::string_view text, size_t max_chars, std::string_view fallback);

struct ExportFileNames {
    std::string main;
    std::optional<std::string> voice;
};
// One pair per member in order, unique ignoring case.
std::vector<ExportFileNames> export_file_names(const std::vector<ExportMember>& members);

// --- side files

struct ExportNote {
    std::string kind;  // "note" or "mark"
    std::string text;
    std::vector<std::string> tags;
    std::string author;
    double at_s = 0.0;
    bool from_ai = false;
};

struct ExportChapter {
    std::string name;
    double from_s = 0.0;
    double to_s = 0.0;
};

struct NotesAndChapters {
    std::vector<ExportNote> notes;         // ascending by at_s
    std::vector<ExportChapter> chapters;   // ascending by from_s
    std::vector<ExportChapter> matches;    // "Match N", in match order
};

// `span_start_us` and `end_us` on this PC's clock, as the events' times.
NotesAndChapters export_notes_and_chapters(const std::vector<Json>& events, const std::string& recording_id,
                                           int64_t span_start_us, std::optional<int64_t> end_us);

std::string csv_field(std::string_view text);
std::string notes_csv(const std::vector<ExportNote>& notes);
std::string chapters_vtt(const std::vector<ExportChapter>& chapters);

// --- encoding commands

std::string sound_chain(uint64_t input, double offset_s);
std::string mix_filter(const std::vector<std::string>& labels, double duration_s);
std::string voice_mix_graph(const std::vector<double>& offsets_s, double duration_s);
std::vector<std::string> export_output_args(const std::string& graph, bool has_sound,
                                            const std::optional<std::vector<std::string>>& video_args,
                                            double duration_s);

// The encoder for a codec list (pick_encoder outside tests).
using EncoderPicker = std::function<EncoderChoice(const std::vector<std::string>& codecs)>;

ExportJob export_filter_graph(const ExportMember& member, bool picture, const std::filesystem::path& final_path,
                              const std::filesystem::path& staging_path, double duration_s, Quality quality,
                              const EncoderPicker& pick);

// The picture size and video bitrate (kbit/s) of a `width` x `height` picture of `member_kbps`
// (0: unknown) at a quality, for an encoder of `factor`.
struct ExportPicture {
    uint32_t width = 0, height = 0, kbps = 0;
};
ExportPicture export_picture(uint32_t width, uint32_t height, double member_kbps, Quality quality, double factor);

// The part of a capture inside the window (from_s, to_s): the pieces that overlap it, with times
// made relative to from_s; none when no piece does.
std::optional<ExportCapture> capture_range_input(const ExportCapture& capture, double from_s, double to_s);

// The ffconcat text of a stream-copy job whose inputs are the given URLs.
std::string concat_list_text(const std::vector<std::string>& urls, const std::vector<double>& starts);

// Everything after the program: the fixed head, the inputs (`urls`, one per input; for a stream
// copy the list file instead), the output options and the staging path.
std::vector<std::string> export_command_args(const ExportJob& job, const std::vector<std::string>& urls,
                                             const std::filesystem::path& list_file);

}  // namespace qvn
