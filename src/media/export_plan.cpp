/*
 * Turns a recording's members and logged events into export artefacts as text: Windows-safe file
 * names that stay unique ignoring case, the rows of notes.csv, the cues of chapters.vtt, and one
 * ffmpeg job per output file. export_filter_graph decides whether a job is a stream copy or a
 * re-encode and builds its filter graph and output options. export_command_args then turns that
 * job into an argument list, reading either one ffconcat list made by concat_list_text or one pipe
 * URL per input. Nothing is shared between calls; the only outside choice is the encoder returned
 * by the `pick` callback.
 */
#include "media/export_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <limits>

#include "app/app.hpp"
#include "app/builders.hpp"
#include "app/settings.hpp"
#include "base/text.hpp"
#include "notes/chapters.hpp"

namespace qvn {

namespace {

// Names are handled as code points, so trimming and cutting count characters rather than UTF-8
// bytes.
std::vector<char32_t> decode(std::string_view text) {
    std::vector<char32_t> out;
    size_t pos = 0;
    while (pos < text.size()) out.push_back(next_char(text, pos));
    return out;
}

std::string encode(const std::vector<char32_t>& chars) {
    std::string out;
    for (char32_t c : chars) append_utf8(out, c);
    return out;
}

// Leading white space off, at most n characters, trailing "." and " " off.
void trim_name(std::vector<char32_t>& chars, size_t n) {
    // The cut to n comes before dots and spaces are dropped from the end, so a cut that lands on
    // "." still yields a name without a trailing dot.
    size_t lead = 0;
    while (lead < chars.size() && is_white_space(chars[lead])) ++lead;
    chars.erase(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(lead));
    if (chars.size() > n) chars.resize(n);
    while (!chars.empty() && (chars.back() == U'.' || chars.back() == U' ')) chars.pop_back();
}

// Only the part before the first "." is compared, with trailing white space dropped and ASCII
// letters upper-cased; "con.txt" and "Com1 .log" therefore both match.
bool reserved_device_name(const std::vector<char32_t>& chars) {
    std::vector<char32_t> stem;
    for (char32_t c : chars) {
        if (c == U'.') break;
        stem.push_back(c);
    }
    while (!stem.empty() && is_white_space(stem.back())) stem.pop_back();
    std::u32string up;
    for (char32_t c : stem) up.push_back(c >= U'a' && c <= U'z' ? char32_t(c - 32) : c);
    static const std::array<std::u32string_view, 6> plain{U"CON", U"PRN", U"AUX", U"NUL", U"CONIN$", U"CONOUT$"};
    for (auto name : plain)
        if (up == name) return true;
    // COM and LPT count only when followed by exactly one digit 0–9 or a superscript ¹, ² or ³.
    if (up.size() == 4 && (up.substr(0, 3) == U"COM" || up.substr(0, 3) == U"LPT")) {
        char32_t d = up[3];
        return (d >= U'0' && d <= U'9') || d == U'\u00B9' || d == U'\u00B2' || d == U'\u00B3';
    }
    return false;
}

// std::round sends halves away from zero: 2.5 gives 3 and -2.5 gives -3.
double round_half_away(double v) { return std::round(v); }

uint32_t clamp_u32(double v) {
    // The negated test also catches NaN, so NaN gives 0; values above the range saturate and all
    // others are truncated.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(v);
}

// Bitrate in kbit/s of a 16:9 picture of width w at 30 fps and 0.2 bit per pixel.
uint32_t picture_kbps(double w) { return clamp_u32(round_half_away(w * w * 9.0 / 16.0 * 30.0 * 0.2 / 1000.0)); }

// Only ASCII letters change, so names that differ only in non-ASCII case count as different.
std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// The shortest decimal that reads back the same; no exponent, whole numbers without ".0".
std::string short_number(double v) {
    // Whole values below 1e15 print through int64, so 12.0 becomes "12", while 12.3 keeps its
    // fraction.
    if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
    return fmt::format("{}", v);
}

}  // namespace

std::string windows_safe_name(std::string_view text, size_t max_chars, std::string_view fallback) {
    std::vector<char32_t> chars = decode(text);
    for (char32_t& c : chars) {
        // C0 controls, DEL and the C1 range 0x80–0x9F all count as control characters.
        bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        if (control || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos) c = U'_';
    }
    trim_name(chars, max_chars);
    // The fallback is returned as given and is not cleaned.
    if (chars.empty()) return std::string(fallback);
    // The added "_" can push the name past max_chars, so it is trimmed again; "CON" becomes
    // "_CON".
    if (reserved_device_name(chars)) {
        chars.insert(chars.begin(), U'_');
        trim_name(chars, max_chars);
    }
    return encode(chars);
}

// Works in two passes: each member first gets a base that is unique ignoring ASCII case, then the
// builder makes file names from the lower-case bases and the member's own spelling is put back.
std::vector<ExportFileNames> export_file_names(const std::vector<ExportMember>& members) {
    std::vector<std::string> bases;
    std::vector<std::string> lowered;
    for (const ExportMember& m : members) {
        std::string b = windows_safe_name(m.name, 60, "View");
        // Keeps a member's stem apart from the side files notes.csv and chapters.vtt.
        if (std::string low = lower_ascii(b); low == "notes" || low == "chapters") b = fmt::format("{} view", b);
        const auto taken = [&](const std::string& c) {
            return std::find(lowered.begin(), lowered.end(), lower_ascii(c)) != lowered.end();
        };
        std::string chosen = b;
        // Tries " 2", " 3", and so on, each time cutting the original base to 24 minus the suffix
        // length, so suffixes never stack; a 40-character base taken twice becomes its first 22
        // characters plus " 2".
        for (uint64_t n = 2; taken(chosen); ++n) {
            std::string suffix = fmt::format(" {}", n);
            std::vector<char32_t> chars = decode(b);
            size_t keep = suffix.size() < 24 ? 24 - suffix.size() : 0;
            if (chars.size() > keep) chars.resize(keep);
            chosen = encode(chars) + suffix;
        }
        lowered.push_back(lower_ascii(chosen));
        bases.push_back(std::move(chosen));
    }
    // Case-insensitive file names: the builder compares the lower-case names it is given, and
    // the bases are turned back after.
    std::vector<ExportTrackEntry> entries;
    // The third flag is set only when the member has both picture and voice captures.
    for (size_t i = 0; i < members.size(); ++i)
        entries.push_back({lower_ascii(bases[i]), !members[i].picture_captures.empty(),
                           !members[i].picture_captures.empty() && !members[i].voice_captures.empty()});
    std::vector<std::string> used;
    // The qualified call reaches the builder overload that takes entries, not this function.
    std::vector<ExportFilePair> pairs = qvn::export_file_names(entries, used);
    std::vector<ExportFileNames> out;
    for (size_t i = 0; i < pairs.size(); ++i) {
        // The builder gave lower-case names; the member's own spelling comes back on the same stem.
        const std::string& low_main = pairs[i].main_name;
        std::string stem = low_main.substr(0, low_main.size() - 4);  // ".mp4" / ".m4a"
        std::string base = bases[i];
        // When the builder's stem is longer than the base, the base's spelling is kept and the
        // builder's tail is added: base "Anna" with "anna 2.mp4" gives "Anna 2.mp4".
        std::string spelled = stem.size() >= base.size() ? base + stem.substr(base.size()) : stem;
        ExportFileNames names;
        names.main = spelled + low_main.substr(low_main.size() - 4);
        // The voice name is built from the restored stem, not from the text of the builder's voice
        // name.
        if (pairs[i].voice_name) names.voice = spelled + " voice.m4a";
        out.push_back(std::move(names));
    }
    return out;
}

// --- side files

NotesAndChapters export_notes_and_chapters(const std::vector<Json>& events, const std::string& recording_id,
                                           int64_t span_start_us, std::optional<int64_t> end_us) {
    // Seconds from the span start, rounded to 0.1 and never negative: with a span start of
    // 1,000,000 µs, t = 3,460,000 gives 2.46, which becomes 2.5.
    const auto sec = [&](int64_t t) {
        double v = round_half_away(double(t - span_start_us) / 1'000'000.0 * 10.0) / 10.0;
        return std::max(v, 0.0);
    };
    // Only integers that fit int64 are returned; larger unsigned values and non-integer numbers
    // count as absent.
    const auto int_field = [](const Json& e, const char* key) -> std::optional<int64_t> {
        auto it = e.find(key);
        if (it == e.end() || !it->is_number_integer()) return std::nullopt;
        if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return it->get<int64_t>();
    };
    NotesAndChapters out;
    std::vector<double> ends, starts;
    for (const Json& e : events) {
        if (!e.is_object()) continue;
        auto set = e.find("set");
        auto local = int_field(e, "local_us");
        // An event with a non-null "set" is kept only when it names this recording, whatever its
        // time; without one, its local_us must lie in [span start, end_us], with no upper bound
        // when end_us is absent.
        if (set != e.end() && !set->is_null()) {
            if (!set->is_string() || set->get<std::string>() != recording_id) continue;
        } else {
            if (!local || *local < span_start_us || (end_us && *local > *end_us)) continue;
        }
        // An event that matches by "set" is still dropped when it has no local_us.
        if (!local) continue;
        const int64_t t = *local;
        std::string text;
        if (auto it = e.find("text"); it != e.end() && it->is_string())
            text = std::string(trim_white_space(it->get<std::string>()));
        std::vector<std::string> tags;
        if (auto it = e.find("tags"); it != e.end() && it->is_array()) tags = collect_text_list(*it);
        bool plugin = e.contains("plugin") && !e["plugin"].is_null();
        std::string kind;
        if (auto it = e.find("kind"); it != e.end() && it->is_string()) kind = it->get<std::string>();
        auto end = int_field(e, "end_us");
        // Board events are skipped entirely, even when they have an end.
        if (kind == "board") continue;
        // An event with end_us is a range: it becomes a chapter only when it has text, no file and
        // a rounded end after its rounded start; otherwise it is dropped, never becoming a note or
        // a match edge.
        if (end) {
            bool no_file = !e.contains("file") || e["file"].is_null();
            if (!text.empty() && no_file) {
                double from = sec(t), to = sec(*end);
                if (to > from) out.chapters.push_back({text, from, to});
            }
            continue;
        }
        // Marks are kept even without text, notes only with text; plugin events skip this branch
        // and go on to the match-edge test.
        if (!plugin && (kind == "mark" || (kind == "note" && !text.empty()))) {
            ExportNote row;
            row.kind = kind;
            row.text = text;
            row.tags = std::move(tags);
            if (auto it = e.find("author"); it != e.end() && it->is_string()) row.author = it->get<std::string>();
            row.at_s = sec(t);
            auto source = e.find("source");
            row.from_ai = source != e.end() && source->is_string() && source->get<std::string>() == "ai";
            out.notes.push_back(std::move(row));
            continue;
        }
        // The false form is tested first, so an event that passes both tests counts as an end.
        if (match_edge_time(e, false)) {
            ends.push_back(sec(t));
        } else if (match_edge_time(e, true)) {
            starts.push_back(sec(t));
        }
    }
    // Each match span appears both in matches, numbered from 1 in returned order, and among the
    // chapters.
    auto spans = chapters_from_ends(ends, starts);
    for (size_t i = 0; i < spans.size(); ++i)
        out.matches.push_back({fmt::format("Match {}", i + 1), spans[i].first, spans[i].second});
    out.chapters.insert(out.chapters.end(), out.matches.begin(), out.matches.end());
    // strong_order gives a total order on doubles, and the stable sort keeps event order for equal
    // times.
    std::stable_sort(out.notes.begin(), out.notes.end(),
                     [](const ExportNote& a, const ExportNote& b) { return std::strong_order(a.at_s, b.at_s) < 0; });
    std::stable_sort(out.chapters.begin(), out.chapters.end(), [](const ExportChapter& a, const ExportChapter& b) {
        return std::strong_order(a.from_s, b.from_s) < 0;
    });
    return out;
}

std::string csv_field(std::string_view text) {
    std::string out(text);
    // A leading =, +, -, @, tab or CR gets a "'" so spreadsheets show the cell as text; quoting
    // happens only for a quote, comma, LF or CR, with inner quotes doubled: a"b,c gives "a""b,c".
    if (!out.empty() && std::string_view("=+-@\t\r").find(out.front()) != std::string_view::npos) out.insert(0, "'");
    if (out.find_first_of("\",\n\r") == std::string::npos) return out;
    std::string quoted = "\"";
    for (char c : out) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string notes_csv(const std::vector<ExportNote>& notes) {
    // Tags are joined with spaces and escaped as one field; author and from_ai are not written,
    // and kind is written as is.
    std::string out = "seconds,kind,text,tags\n";
    for (const ExportNote& n : notes) {
        std::string tags;
        for (size_t i = 0; i < n.tags.size(); ++i) tags += (i ? " " : "") + n.tags[i];
        out += fmt::format("{},{},{},{}\n", short_number(n.at_s), n.kind, csv_field(n.text), csv_field(tags));
    }
    return out;
}

std::string chapters_vtt(const std::vector<ExportChapter>& chapters) {
    const auto time = [](double s) {
        // Milliseconds, clamped at 0 and saturating: 3725.5 s gives 3,725,500 ms and
        // "01:02:05.500"; hours may grow beyond two digits.
        double v = round_half_away(std::max(s, 0.0) * 1000.0);
        uint64_t ms = v >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
        return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3'600'000, (ms / 60'000) % 60, (ms / 1000) % 60, ms % 1000);
    };
    std::string out = "WEBVTT\n\n";
    for (size_t i = 0; i < chapters.size(); ++i) {
        std::string name = chapters[i].name;
        // A line break inside a name would end the cue early, so each one becomes a space.
        std::replace(name.begin(), name.end(), '\n', ' ');
        out += fmt::format("{}\n{} --> {}\n{}\n\n", i + 1, time(chapters[i].from_s), time(chapters[i].to_s), name);
    }
    return out;
}

// --- encoding commands

std::string sound_chain(uint64_t input, double x) {
    // A positive offset delays the input by whole milliseconds (1.25 gives adelay=1250); a
    // negative one trims its first seconds instead (-0.5 gives atrim=start=0.500 with a delay of
    // 0). The output label [s<input>] feeds mix_filter.
    std::string prefix = x < 0 ? fmt::format("asetpts=PTS-STARTPTS,atrim=start={:.3f},", -x) : "";
    double ms = round_half_away(std::max(x, 0.0) * 1000.0);
    uint64_t delay = ms >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(ms);
    return fmt::format("[{}:a:0]{}asetpts=PTS-STARTPTS,adelay=delays={}:all=1[s{}];", input, prefix, delay, input);
}

std::string mix_filter(const std::vector<std::string>& labels, double d) {
    std::string out;
    for (const auto& l : labels) out += l;
    // normalize=0 keeps each input's level; apad with whole_dur makes the mix last at least d, and
    // -t later cuts it at d.
    return out + fmt::format("amix=inputs={}:normalize=0:duration=longest,apad=whole_dur={:.3f}", labels.size(), d);
}

std::string voice_mix_graph(const std::vector<double>& offsets, double d) {
    std::string out;
    std::vector<std::string> labels;
    for (size_t i = 0; i < offsets.size(); ++i) {
        out += sound_chain(i, offsets[i]);
        labels.push_back(fmt::format("[s{}]", i));
    }
    return out + mix_filter(labels, d) + "[mix]";
}

std::vector<std::string> export_output_args(const std::string& graph, bool has_sound,
                                            const std::optional<std::vector<std::string>>& video_args, double d) {
    // When video args are given, the graph must define [vout]; the sound map needs [mix]. -t fixes
    // the length to d at millisecond precision.
    std::vector<std::string> args{"-filter_complex", graph};
    if (video_args) args.insert(args.end(), {"-map", "[vout]"});
    if (has_sound) args.insert(args.end(), {"-map", "[mix]"});
    if (video_args) args.insert(args.end(), video_args->begin(), video_args->end());
    if (has_sound) args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k"});
    args.insert(args.end(), {"-t", fmt::format("{:.3f}", d)});
    return args;
}

ExportPicture export_picture(uint32_t w, uint32_t h, double member_kbps, Quality quality, double factor) {
    // Without a known member bitrate, the estimate for the picture's width is used.
    double b0 = member_kbps > 0 ? member_kbps : double(picture_kbps(double(w)));
    double bitrate = 0;
    const auto cap_for = [](uint32_t cw, uint32_t ch) {
        uint64_t weq = std::max<uint64_t>(cw, uint64_t(16) * ch / 9);
        return double(picture_kbps(double(weq)));
    };
    if (quality == Quality::original) {
        bitrate = b0 * factor;
    } else if (quality == Quality::standard) {
        // The cap uses the wider of w and 16/9 of h; 1920x1080 with an unknown bitrate and factor
        // 1 gives 12442 kbit/s.
        bitrate = std::min(b0, cap_for(w, h)) * factor;
    } else {
        // Zero sides count as 1 so the scale never divides by zero; the picture is only ever
        // shrunk to fit 1280x720 and rounded down to even sizes.
        double sw = w == 0 ? 1 : w, sh = h == 0 ? 1 : h;
        double s = std::min({1280.0 / sw, 720.0 / sh, 1.0});
        w = clamp_u32(round_half_away(double(w) * s)) & ~1u;
        h = clamp_u32(round_half_away(double(h) * s)) & ~1u;
        // The 1920x1080 example becomes 1280x720 at min(12442, 5530) · 0.5 = 2765 kbit/s.
        bitrate = std::min(b0, cap_for(w, h)) * factor * 0.5;
    }
    return {w, h, clamp_u32(round_half_away(bitrate))};
}

std::optional<ExportCapture> capture_range_input(const ExportCapture& c, double from_s, double to_s) {
    ExportCapture out;
    // The loop stops at whichever runs out first, times or media pieces; overlap is strict, so a
    // piece ending exactly at from_s is left out.
    for (size_t j = 0; j < c.times.size() && j + 1 < c.pieces.size(); ++j) {
        const auto [start, end] = c.times[j];
        if (!(from_s < end && to_s > start)) continue;
        // The init piece goes in once, just before the first overlapping media piece.
        if (out.pieces.empty()) out.pieces.push_back(c.pieces[0]);
        out.pieces.push_back(c.pieces[j + 1]);
        out.times.emplace_back(start - from_s, end - from_s);
    }
    if (out.times.empty()) return std::nullopt;
    out.start_s = out.times.front().first;
    out.end_s = out.times.back().second;
    out.codec = c.codec;
    out.has_picture = c.has_picture;
    out.has_sound = c.has_sound;
    out.width = c.width;
    out.height = c.height;
    return out;
}

ExportJob export_filter_graph(const ExportMember& member, bool picture, const std::filesystem::path& final_path,
                              const std::filesystem::path& staging_path, double duration_s, Quality quality,
                              const EncoderPicker& pick) {
    std::vector<ExportCapture> caps = picture ? member.picture_captures : member.voice_captures;
    // Inputs follow the sorted order, so input i in the graph and on the command line is caps[i].
    std::stable_sort(caps.begin(), caps.end(), [](const ExportCapture& a, const ExportCapture& b) {
        return std::strong_order(a.start_s, b.start_s) < 0;
    });
    ExportJob job;
    job.final_path = final_path;
    job.staging_path = staging_path;
    job.duration_s = duration_s;
    for (const auto& c : caps) job.inputs.push_back(c.pieces);

    const bool alike = !caps.empty() && std::all_of(caps.begin(), caps.end(), [&](const ExportCapture& c) {
        return c.codec == caps[0].codec && c.width == caps[0].width && c.height == caps[0].height &&
               c.has_sound == caps[0].has_sound;
    });
    // For a stream copy, pieces are laid back to back with no overlap: captures (0, 10) and (8,
    // 15) start at 0 and at 10, the second then running to 17.
    if (quality == Quality::original && alike) {
        std::vector<double> starts;
        double prev_end = std::numeric_limits<double>::lowest();
        for (const auto& c : caps) {
            double start = std::max(c.start_s, prev_end);
            prev_end = start + (c.end_s - c.start_s);
            starts.push_back(start);
        }
        job.concat_starts = std::move(starts);
        job.output_args = {"-map", "0", "-c", "copy", "-t", fmt::format("{:.3f}", duration_s)};
        return job;
    }
    // Voice-only output mixes every capture at its own start offset.
    if (!picture) {
        std::vector<double> offsets;
        for (const auto& c : caps) offsets.push_back(c.start_s);
        job.output_args = export_output_args(voice_mix_graph(offsets, duration_s), true, std::nullopt, duration_s);
        return job;
    }
    std::vector<std::string> codecs;
    // The encoder is picked from the captures' own codecs at original quality and from the default
    // list otherwise; its factor scales the bitrate.
    if (quality == Quality::original) {
        for (const auto& c : caps) codecs.push_back(c.codec);
    } else {
        codecs = default_codecs();
    }
    EncoderChoice encoder = pick(codecs);
    const ExportPicture size = export_picture(member.width, member.height, member.kbps, quality, encoder.factor);
    const uint32_t w = size.width, h = size.height, video_kbps = size.kbps;

    // Picture captures are overlaid in start order on a black 30 fps background, so a later one
    // covers an earlier one where they overlap, and eof_action=pass lets what lies beneath show
    // once a capture ends. k counts only picture captures, keeping the bg labels consecutive while
    // input numbers follow i.
    std::string graph = fmt::format("color=c=black:s={}x{}:r=30:d={:.3f}[bg0];", w, h, duration_s);
    std::vector<std::string> labels;
    uint64_t k = 0;
    for (size_t i = 0; i < caps.size(); ++i) {
        const ExportCapture& c = caps[i];
        if (c.has_picture) {
            std::string prefix = c.start_s < 0 ? fmt::format("setpts=PTS-STARTPTS,trim=start={:.3f},", -c.start_s) : "";
            graph += fmt::format(
                "[{0}:v]{1}setpts=PTS-STARTPTS+{2:.3f}/TB,scale={3}:{4}:force_original_aspect_ratio=decrease,"
                "pad={3}:{4}:(ow-iw)/2:(oh-ih)/2,setsar=1[v{0}];[bg{5}][v{0}]overlay=eof_action=pass[bg{6}];",
                i, prefix, std::max(c.start_s, 0.0), w, h, k, k + 1);
            ++k;
        }
        // On this path the sound of the picture captures is mixed; the voice captures are not
        // used.
        if (c.has_sound) {
            graph += sound_chain(i, c.start_s);
            labels.push_back(fmt::format("[s{}]", i));
        }
    }
    graph += fmt::format("[bg{}]format=yuv420p[vout]", k);
    // Without any sound the mix is left out and only [vout] is mapped.
    if (!labels.empty()) graph += ";" + mix_filter(labels, duration_s) + "[mix]";
    job.output_args = export_output_args(graph, !labels.empty(), video_encoder_args(encoder.name, video_kbps), duration_s);
    return job;
}

std::string concat_list_text(const std::vector<std::string>& urls, const std::vector<double>& starts) {
    std::string out = "ffconcat version 1.0\n";
    for (size_t j = 0; j < urls.size(); ++j) {
        out += fmt::format("file {}\n", urls[j]);
        // Each piece but the last gets the gap to the next laid-out start, so starts 0 and 10
        // write "duration 10.000000" after the first file; the last runs to its own end.
        if (j + 1 < urls.size() && j + 1 < starts.size()) out += fmt::format("duration {:.6f}\n", starts[j + 1] - starts[j]);
    }
    return out;
}

std::vector<std::string> export_command_args(const ExportJob& job, const std::vector<std::string>& urls,
                                             const std::filesystem::path& list_file) {
    // Progress goes to standard output as key=value lines, and -y lets ffmpeg overwrite the
    // staging file.
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y", "-nostats", "-progress", "pipe:1"};
    if (job.concat_starts) {
        double first = job.concat_starts->empty() ? 0.0 : job.concat_starts->front();
        // A stream copy reads one list: -itsoffset shifts it to the first start, and -safe 0 with
        // the file and pipe protocols lets the list name pipe URLs.
        args.insert(args.end(), {"-itsoffset", fmt::format("{:.6f}", first), "-f", "concat", "-safe", "0",
                                 "-auto_convert", "0", "-protocol_whitelist", "file,pipe", "-i", list_file.string()});
    } else {
        // Otherwise each input is read as MP4 from its own URL, with only the pipe protocol
        // allowed.
        for (const auto& url : urls) args.insert(args.end(), {"-f", "mp4", "-protocol_whitelist", "pipe", "-i", url});
    }
    args.insert(args.end(), job.output_args.begin(), job.output_args.end());
    args.insert(args.end(), {"-movflags", "+faststart", "-f", "mp4", job.staging_path.string()});
    return args;
}

}  // namespace qvn
