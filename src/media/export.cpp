/*
 * Exports a room's recording into a folder by running ffmpeg on the recorded pieces. The handlers
 * parse arguments; run_folder_export claims `app.running_export` and hands off to
 * folder_export_body. That body finds the recording, builds each member's media description and
 * jobs, and runs them through export_job and run_one, which feed pieces to ffmpeg through pipes
 * and move each staged output into place. The shared `running_export` state carries the room, the
 * cancel flag and the current child process. Cancelling sets the flag and ends the child under the
 * same lock that run_one uses to attach a new child, and clearing the state is what
 * cancel_export_and_wait waits for.
 */
#include "media/export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "app/app.hpp"
#include "base/files.hpp"
#include "base/line_reader.hpp"
#include "base/text.hpp"
#include "diag/log.hpp"
#include "media/debrief.hpp"
#include "net/party_log.hpp"
#include "notes/room_events.hpp"
#include "platform/fs.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "record/encoders.hpp"
#include "record/ffmpeg.hpp"
#include "rooms/room.hpp"
#include "rooms/times.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

// Bytes read from the pieces and written to a pipe per step in feed_pipe: 1 MiB.
constexpr uint64_t feed_chunk = 1 << 20;
// Number of ffmpeg stderr lines kept; the last of them becomes the error text when ffmpeg fails.
constexpr size_t stderr_tail_lines = 12;

// The player's end on this PC's clock, or nothing while the player has no end.
std::optional<int64_t> player_end(const RecordingPlayer& p) {
    if (!p.end_us) return std::nullopt;
    return on_this_clock(*p.end_us, p.offset_us);
}

// True for anything the export must not write into: a non-folder (with `is_file` set), a folder
// that cannot be listed, or a folder with any entry. A missing path or a failed status gives
// false. Because symlink_status is used, a link to a folder counts as a file.
bool folder_has_entries_or_unreadable(const fs::path& folder, bool& is_file) {
    std::error_code ec;
    is_file = false;
    auto status = fs::symlink_status(folder, ec);
    if (ec || !fs::exists(status)) return false;
    if (!fs::is_directory(status)) {
        is_file = true;
        return true;
    }
    // A folder we cannot list may hold files of the names we would write.
    fs::directory_iterator it(folder, ec);
    if (ec) return true;
    return it != fs::directory_iterator();
}

}  // namespace

// --- the export state

bool recording_in_progress(const RoomRecording& r) {
    // A recording with no players counts as in progress; `stopped` ends it even if some players
    // lack an end; otherwise any player without an end keeps it in progress.
    if (r.players.empty()) return true;
    if (r.stopped) return false;
    return std::any_of(r.players.begin(), r.players.end(), [](const RecordingPlayer& p) { return !p.end_us; });
}

// Returns a copy of the first recording whose id matches, or nothing.
std::optional<RoomRecording> find_recording(const std::vector<RoomRecording>& list, const std::string& set) {
    for (const auto& r : list)
        if (r.id == set) return r;
    return std::nullopt;
}

// Takes the first digest whose `of` map has an entry for `set` that differs from `set` itself, and
// returns that mapped value; entries mapping the set to itself are skipped.
std::optional<std::string> debrief_subject(const std::vector<MemberDigest>& digests, const std::string& set) {
    for (const MemberDigest& md : digests) {
        auto found = md.digest->of.find(set);
        if (found != md.digest->of.end() && found->second != set) return found->second;
    }
    return std::nullopt;
}


// Checks run in this order and the first failing one's message is returned.
Status ensure_export_can_start(App& app) {
    if (in_recording_session(app)) return error("Stop recording before exporting.");
    if (app.running_export.with([](const auto& r) { return r.has_value(); })) return error("An export is already running.");
    return require_ffmpeg();
}

// The flag and the termination happen under the lock, so run_one, which checks the flag under the
// same lock before attaching a child, cannot attach one after this.
void cancel_export(App& app) {
    app.running_export.with([](std::optional<RunningExport>& r) {
        if (!r) return;
        r->cancel = true;
        if (r->child) terminate_job(*r->child);
    });
}

// True only while a state exists and its cancel flag is set.
bool export_cancelled(App& app) {
    return app.running_export.with([](const std::optional<RunningExport>& r) { return r && r->cancel; });
}

// `old` holds the state until the function returns, so the child is destroyed after the lock is
// released.
void clear_export_state(App& app) {
    std::optional<RunningExport> old;
    app.running_export.with([&](std::optional<RunningExport>& r) { old = std::exchange(r, std::nullopt); });
    // The child (if any) is released outside the lock: releasing reaps it.
}

// Polls every 20 ms until the state is cleared, which run_folder_export does after its body
// returns. Returns false if the limit passes first.
bool cancel_export_and_wait(App& app, std::chrono::milliseconds limit) {
    cancel_export(app);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (app.running_export.with([](const auto& r) { return r.has_value(); })) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The room of the running export, or nothing when none runs.
std::optional<std::string> running_export_room(App& app) {
    return app.running_export.with([](const std::optional<RunningExport>& r) -> std::optional<std::string> {
        if (!r) return std::nullopt;
        return r->room;
    });
}

// --- plan

std::pair<int64_t, int64_t> recording_span_us(const RoomRecording& recording) {
    // Start is the earliest player start; end is the latest player end, with a player lacking an
    // end counting its start instead.
    int64_t start = std::numeric_limits<int64_t>::max(), end = std::numeric_limits<int64_t>::min();
    for (const auto& p : recording.players) {
        start = std::min(start, on_this_clock(p.start_us, p.offset_us));
        end = std::max(end, player_end(p).value_or(on_this_clock(p.start_us, p.offset_us)));
    }
    // Checked after the loop so an empty list returns {0, 0} and not the sentinel extremes.
    if (recording.players.empty()) return {0, 0};
    return {start, end};
}

// For each capture in the player's tally, reads size, codec and kbps from `caps`. It then turns
// the capture's "v" and "m" segments and track files into ExportCaptures with per-file times.
// Returns nothing when no capture yields usable files.
std::optional<ExportMember> export_media_info(App& app, const std::string& room, const RoomRecording& recording,
                                              const RecordingPlayer& player) {
    const int64_t span_start = recording_span_us(recording).first;
    // Segment times are on the writer's clock, so subtracting this origin gives seconds from the
    // recording's start; earlier times clamp to 0.
    const int64_t origin = add_saturating(span_start, player.offset_us);  // S + O on the writer's clock
    const auto seconds = [&](int64_t t) { return double(std::max<int64_t>(sub_saturating(t, origin), 0)) / 1e6; };
    ExportMember member;
    std::vector<ExportCapture> captures;
    uint32_t max_w = 0, max_h = 0;
    double kbps = 0;
    const auto& table = encoder_table();
    const std::vector<Seg>& segs = *player.segs;
    for (const std::string& capture : player.tally.captures) {
        uint32_t w = 0, h = 0;
        std::string codec;
        if (auto it = player.caps.find(capture); it != player.caps.end() && it->second.is_object()) {
            const Json& cap = it->second;
            // A missing, non-integer or negative value gives 0; larger values are capped at the
            // uint32 maximum.
            const auto dim = [&](const char* key) -> uint32_t {
                auto v = cap.find(key);
                if (v == cap.end() || !v->is_number_integer() || v->get<int64_t>() < 0) return 0;
                return uint32_t(std::min<uint64_t>(v->get<uint64_t>(), 0xffffffffu));
            };
            w = dim("width");
            h = dim("height");
            if (auto c = cap.find("codec"); c != cap.end() && c->is_string()) codec = c->get<std::string>();
            max_w = std::max(max_w, w);
            max_h = std::max(max_h, h);
            double recorded = 0;
            if (auto k = cap.find("kbps"); k != cap.end() && k->is_number()) {
                recorded = k->get<double>();
            } else {
                // Without a recorded rate, one is estimated from the width (1280 if unknown) as
                // x·x·9/16·30·0.2/1000. For 1280: 1280·1280·0.5625 = 921600, ×30×0.2 = 5529600,
                // /1000 rounds to 5530.
                double x = w ? double(w) : 1280.0;
                recorded = std::clamp(std::round(x * x * 9 * 0.0625 * 30 * 0.2 / 1000), 0.0, 4294967295.0);
            }
            // The recorded rate is divided by the codec's factor from the encoder table, or by 1
            // for an unlisted codec. The member keeps the largest result over its captures, and
            // NaN results are skipped.
            double factor = 1.0;
            for (const auto& row : table)
                if (row.codec == codec) {
                    factor = row.factor;
                    break;
                }
            double value = recorded / factor;
            if (!std::isnan(value)) kbps = std::max(kbps, value);
        }
        // Each track with segments and at least two files becomes its own ExportCapture, so one
        // capture can yield a picture entry and a voice entry.
        for (const char* track : {"v", "m"}) {
            std::vector<const Seg*> own;
            for (const Seg& s : segs)
                if (s.capture == capture && s.series == track) own.push_back(&s);
            if (own.empty()) continue;
            // `first` is the first listed segment's start; `last` is the latest segment end.
            int64_t first = own.front()->t_us, last = std::numeric_limits<int64_t>::min();
            for (const Seg* s : own) last = std::max(last, add_saturating(s->t_us, s->d_us));
            std::vector<TrackFile> files = track_files(app, room, player, capture, track);
            // The first file is read as the track's init data and only later files become times
            // and pieces, so fewer than two files means nothing to export.
            if (files.size() < 2) continue;
            ExportCapture c;
            if (std::string(track) == "v") {
                c.has_picture = true;
                // Any "soun" bytes in the video init file mark the picture track as also carrying
                // sound.
                std::ifstream init(files[0].path, std::ios::binary);
                std::string bytes((std::istreambuf_iterator<char>(init)), std::istreambuf_iterator<char>());
                c.has_sound = bytes.find("soun") != std::string::npos;
                c.codec = codec;
                c.width = w;
                c.height = h;
            } else {
                c.has_sound = true;
            }
            c.start_s = seconds(first);
            c.end_s = seconds(last);
            // Segment number to its start and end in seconds, used to time each media file by its
            // name.
            std::map<uint32_t, std::pair<double, double>> by_number;
            for (const Seg* s : own) by_number[s->n] = {seconds(s->t_us), seconds(add_saturating(s->t_us, s->d_us))};
            double prev_end = c.start_s;
            // Each file's name before its first '.' is looked up as a segment number; a non-digit
            // or unknown stem gets a zero-length time at the previous end. Example: files init,
            // "3.m4s", "x.m4s" with segment 3 at 4.0–6.0 give (4.0, 6.0), then (6.0, 6.0).
            for (size_t i = 1; i < files.size(); ++i) {
                std::string stem = files[i].path.filename().string();
                stem = stem.substr(0, stem.find('.'));
                std::pair<double, double> times{prev_end, prev_end};
                if (is_digits(stem)) {
                    if (auto it = by_number.find(uint32_t(std::stoull(stem))); it != by_number.end()) times = it->second;
                }
                c.times.push_back(times);
                prev_end = times.second;
            }
            c.pieces = std::move(files);
            captures.push_back(std::move(c));
        }
    }
    if (captures.empty()) return std::nullopt;
    // Captures with a picture go to the picture list and the rest to the voice list.
    for (auto& c : captures) (c.has_picture ? member.picture_captures : member.voice_captures).push_back(std::move(c));
    member.name = member_display_name(app, player.owner);
    member.id = player.owner;
    // Size is at least 1280×720, rounded down to even: a 1921-wide capture gives 1920.
    member.width = (max_w > 1280 ? max_w : 1280) & ~1u;
    member.height = (max_h > 720 ? max_h : 720) & ~1u;
    member.kbps = kbps;
    return member;
}

// The base comes from the argument, else the saved setting, else the default. The name comes from
// the argument or from "title room-name". A " (n)" suffix is added until no entry of that name
// exists.
Result<fs::path> export_target_folder(App& app, const std::string& room, const std::string& set,
                                      const std::optional<std::string>& base_arg,
                                      const std::optional<std::string>& name_arg) {
    std::optional<fs::path> base;
    if (base_arg) base = fs::path(*base_arg);
    if (!base) {
        if (auto setting = app.export_base.get()) base = fs::path(*setting);
    }
    if (!base) base = default_export_base();
    // A relative base would follow the working folder.
    if (!base || !base->is_absolute() || base->string().find('\0') != std::string::npos) return error("Choose a folder.");

    std::string safe;
    if (name_arg) {
        safe = windows_safe_name(*name_arg, 80, "Recording");
    } else {
        auto digests = member_log_digests(app, room);
        auto recording = find_recording(recordings_of_room(digests), set);
        if (!recording) return error("Unknown recording.");
        std::string short_id = set;
        // The id is cut to 16 bytes only when byte 16 is not a UTF-8 continuation byte, so the cut
        // never splits a character; otherwise the full id is used.
        if (set.size() > 16 && (static_cast<unsigned char>(set[16]) & 0xC0) != 0x80) short_id = set.substr(0, 16);
        std::string room_name = app.rooms.with([&](const RoomList& rooms) {
            for (const Room& r : rooms.list)
                if (r.id == room) return r.name;
            return std::string();
        });
        std::string title;
        // Only the first player with a view is consulted; if it has no title, the short id is
        // used.
        for (const auto& p : recording->players) {
            if (!p.view) continue;
            if (p.view->title) title = std::string(trim_white_space(*p.view->title));
            break;
        }
        std::string name = fmt::format("{} {}", title.empty() ? short_id : title, room_name);
        safe = windows_safe_name(trim_white_space(name), 80, "Recording");
    }
    fs::path candidate = *base / safe;
    std::error_code ec;
    // From n = 2 the stem is cut to 80 minus the suffix length in code points (76 for " (2)"), and
    // trailing dots and spaces are stripped before the suffix is added. A status error counts as
    // not existing and ends the loop.
    for (uint64_t n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
        std::string suffix = fmt::format(" ({})", n);
        std::u32string chars;
        size_t pos = 0;
        while (pos < safe.size()) chars.push_back(next_char(safe, pos));
        size_t keep = suffix.size() < 80 ? 80 - suffix.size() : 0;
        if (chars.size() > keep) chars.resize(keep);
        while (!chars.empty() && (chars.back() == U'.' || chars.back() == U' ')) chars.pop_back();
        std::string stem;
        for (char32_t c : chars) append_utf8(stem, c);
        candidate = *base / (stem + suffix);
    }
    return candidate;
}

// --- running the jobs

double export_percent(double out_time_us, double duration_s, uint64_t done, uint64_t total) {
    // The current job's fraction is its output time over its duration (at least 1 s), clamped to
    // 0..1, then spread over all jobs. Example: done 1 of 4, 30 s of 60 gives (1 + 0.5) / 4 × 100
    // = 37.5.
    double fraction = std::clamp(out_time_us / 1e6 / std::max(duration_s, 1.0), 0.0, 1.0);
    return (double(done) + fraction) / double(std::max<uint64_t>(total, 1)) * 100.0;
}

void export_progress(App& app, double percent, bool done, const std::optional<std::string>& err) {
    // Percent is rounded to one decimal.
    Json event{{"percent", std::round(percent * 10) / 10}, {"done", done}, {"error", err ? Json(*err) : Json(nullptr)}};
    emit_event(app, "export", event);
}

// Writes the pieces as one byte stream in chunks of up to 1 MiB. The fd is owned by value, so it
// closes on return and ffmpeg sees the end of input. A failed read is an error; a failed write is
// not.
Status feed_pipe(UniqueFd fd, const std::vector<TrackFile>& pieces) {
    uint64_t total = 0;
    for (const auto& p : pieces) total += p.size;
    for (uint64_t offset = 0; offset < total;) {
        auto bytes = read_pieces_range(pieces, offset, std::min(total - offset, feed_chunk));
        if (!bytes) return error("a recorded file could not be read: " + bytes.error());
        if (bytes->empty()) break;
        if (write_fully(fd.get(), bytes->data(), bytes->size()) != 0) return {};  // EPIPE: ffmpeg is done
        offset += bytes->size();
    }
    return {};
}

namespace {

// Makes one pipe per input, writes the concat list if the job has one, and starts ffmpeg. It then
// attaches ffmpeg as the running child, feeds the inputs on threads, reads stderr and progress,
// waits, and moves the staged output to its final path.
Status run_one(App& app, const ExportJob& job, const fs::path& staging, uint64_t done, uint64_t total) {
    const size_t n = job.inputs.size();
    std::vector<UniqueFd> read_ends, write_ends;
    std::vector<std::string> urls;
    for (size_t i = 0; i < n; ++i) {
        int p[2];
        // An early return here closes the pipes already made, since their ends are UniqueFds.
        if (::pipe2(p, O_CLOEXEC) != 0) return error(os_error_text(errno));
        read_ends.emplace_back(p[0]);
        write_ends.emplace_back(p[1]);
        // Input i is named to ffmpeg as pipe:{3+i}.
        urls.push_back(fmt::format("pipe:{}", 3 + i));
    }
    fs::path list_file = job.staging_path;
    // The list file sits beside the staging output with an .ffconcat extension and is removed by
    // drop_list on every path after it is made.
    list_file.replace_extension("ffconcat");
    if (job.concat_starts) {
        if (int err = create_new_file(list_file, concat_list_text(urls, *job.concat_starts)); err)
            return error(os_error_text(err));
    }
    std::error_code ec;
    const auto drop_list = [&] {
        if (job.concat_starts) fs::remove(list_file, ec);
    };
    Command command(ffmpeg_exe_path(), export_command_args(job, urls, list_file));
    command.cwd = staging.string();  // list files are named bare
    command.in = Stdio::null;
    command.out = Stdio::piped;
    command.err = Stdio::piped;
    for (const auto& fd : read_ends) command.pass_fds.push_back(fd.get());
    auto started = spawn_in_job(std::move(command), below_normal_priority);
    read_ends.clear();  // the child holds them now
    if (!started) {
        drop_list();
        return error(started.error());
    }
    UniqueFd out = started->take_stdout();
    UniqueFd err_fd = started->take_stderr();
    // Attaching happens under the lock. If the state is gone or cancel was set meanwhile, the
    // child is ended here, because cancel_export only ends a child that is already attached.
    bool attached = app.running_export.with([&](std::optional<RunningExport>& r) {
        if (!r || r->cancel) {
            terminate_job(*started);
            return false;
        }
        r->child = std::move(*started);
        return true;
    });
    if (!attached) {
        drop_list();
        return error("Export cancelled");
    }

    std::vector<std::thread> feeds;
    std::vector<Status> feed_results(n);
    // With a concat list, one thread feeds the inputs in list order and stops at the first
    // failure; the fds it never used close when the thread's lambda ends. Without a list, every
    // input gets its own thread so all are fed at once.
    if (job.concat_starts) {
        feeds.emplace_back([&, fds = std::move(write_ends)]() mutable {
            for (size_t i = 0; i < n; ++i) {
                feed_results[i] = feed_pipe(std::move(fds[i]), job.inputs[i]);
                if (!feed_results[i]) break;
            }
        });
    } else {
        for (size_t i = 0; i < n; ++i)
            feeds.emplace_back([&, i, fd = std::move(write_ends[i])]() mutable {
                feed_results[i] = feed_pipe(std::move(fd), job.inputs[i]);
            });
    }
    std::string tail;
    // Keeps only the last 12 stderr lines, joined by newlines into `tail`.
    std::thread errors([&] {
        LineReader reader(err_fd.get());
        std::deque<std::string> lines;
        std::string line;
        while (true) {
            LineRead got = reader.read_trimmed_line(line, 64 * 1024);
            if (got == LineRead::end || got == LineRead::error) break;
            if (got != LineRead::line) continue;
            lines.push_back(line);
            if (lines.size() > stderr_tail_lines) lines.pop_front();
        }
        for (size_t i = 0; i < lines.size(); ++i) tail += (i ? "\n" : "") + lines[i];
    });

    // Progress lines on stdout look like "out_time_us=<number>" (12 characters of prefix). Only a
    // fully parsed finite number produces an event.
    LineReader progress(out.get());
    std::string line;
    while (true) {
        LineRead got = progress.read_trimmed_line(line, 8 * 1024);
        if (got == LineRead::end || got == LineRead::error) break;
        if (got != LineRead::line || line.rfind("out_time_us=", 0) != 0) continue;
        const char* text = line.c_str() + 12;
        char* end = nullptr;
        double v = std::strtod(text, &end);
        if (end == text || *end != '\0' || !std::isfinite(v)) continue;
        export_progress(app, export_percent(v, job.duration_s, done, total), false, std::nullopt);
    }

    bool ok = false;
    // Each round, the child is checked under the lock: an exit gives its success, and a missing
    // state or child counts as failure.
    while (true) {
        int end_fd = -1;
        std::optional<bool> finished = app.running_export.with([&](std::optional<RunningExport>& r) -> std::optional<bool> {
            if (!r || !r->child) return false;
            auto status = r->child->try_wait();
            if (!status) {
                end_fd = r->child->end_fd();
                return std::nullopt;
            }
            return status->success();
        });
        if (finished) {
            ok = *finished;
            break;
        }
        // Asked again within 50 ms, at once when the child's end descriptor says it has ended. Only
        // this thread releases the child, so the descriptor stays open while it is polled.
        if (end_fd >= 0) {
            pollfd ended{end_fd, POLLIN, 0};
            (void)::poll(&ended, 1, 50);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The stderr thread ends once ffmpeg has exited and its stderr closes.
    errors.join();
    for (auto& t : feeds) t.join();  // every feed ends: a pipe whose reader is gone fails its write
    std::optional<std::string> feed_error;
    for (const auto& r : feed_results)
        if (!r) {
            feed_error = r.error();
            break;
        }

    // Results in priority order: cancellation, then a feed error, then ffmpeg failure with its
    // last stderr line, then moving the file into place.
    Status result;
    if (export_cancelled(app)) {
        result = error("Export cancelled");
    } else if (feed_error) {
        log_warn("export", "export: {}", *feed_error);
        result = error("Export failed: " + *feed_error);
    } else if (!ok) {
        log_warn("export", "export: ffmpeg stopped with: {}", trim_white_space(tail));
        // The last line of the tail, or "ffmpeg stopped" when stderr said nothing.
        std::string last = tail.empty() ? "ffmpeg stopped" : tail.substr(tail.rfind('\n') == std::string::npos ? 0 : tail.rfind('\n') + 1);
        result = error("Export failed: " + last);
    } else if (int e = rename_no_replace(job.staging_path, job.final_path); e != 0) {
        if (e != EXDEV) {
            result = error("Export failed: " + os_error_text(e));
        } else {
            fs::path part = part_path(job.final_path);
            int c = copy_to_new_file(job.staging_path, part);
            if (c == 0 && export_cancelled(app)) {
                fs::remove(part, ec);
                result = error("Export cancelled");
            } else if (c != 0 || (c = rename_no_replace(part, job.final_path)) != 0) {
                fs::remove(part, ec);
                result = error(export_cancelled(app) ? std::string("Export cancelled") : "Export failed: " + os_error_text(c));
            }
        }
    }
    // The staged output and list file are removed whatever the result.
    fs::remove(job.staging_path, ec);
    drop_list();
    return result;
}

}  // namespace

// Runs the jobs in order, passing the job's index as the done count for progress. On failure it
// removes the final files already made, removes the folder if this export created it and it is now
// empty, and emits a done event carrying the error.
Status export_job(App& app, const std::string& label, const std::vector<ExportJob>& jobs, const fs::path& staging,
                  const ExportCleanup& cleanup) {
    const auto start = std::chrono::steady_clock::now();
    const auto seconds = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<fs::path> made;
    Status ran;
    for (size_t i = 0; i < jobs.size(); ++i) {
        ran = run_one(app, jobs[i], staging, i, jobs.size());
        if (!ran) break;
        made.push_back(jobs[i].final_path);
    }
    if (ran) {
        log_info("export", "export of {} done: {} files in {} s", label, jobs.size(), seconds());
        return {};
    }
    const std::string& e = ran.error();
    // Errors whose text contains "cancelled" are logged as info rather than error.
    if (e.find("cancelled") != std::string::npos) {
        log_info("export", "export of {} not done after {} s: {}", label, seconds(), e);
    } else {
        log_error("export", "export of {} failed after {} s: {}", label, seconds(), e);
    }
    // Only what this export put in place goes: the folder may have held nothing else, but a name
    // that was not ours is never touched.
    std::error_code ec;
    for (const auto& p : made) fs::remove(p, ec);
    if (cleanup.created && fs::is_empty(cleanup.folder, ec)) fs::remove(cleanup.folder, ec);
    export_progress(app, 0, true, e);
    return ran;
}

// --- the folder export

Result<std::pair<fs::path, bool>> export_staging_folder(App& app, const fs::path& folder) {
    std::error_code ec;
    bool existed = fs::exists(fs::symlink_status(folder, ec));
    fs::create_directories(folder, ec);
    if (ec) return error("The folder cannot be made: " + ec.message());
    fs::path staging = app.data_dir / "export";
    fs::create_directories(staging, ec);
    if (ec) return error(ec.message());
    return std::pair{staging, !existed};
}

// The file is made at folder/name; an error code becomes an "Export failed" message.
Status write_export_file(const fs::path& folder, const std::string& name, const std::string& content) {
    if (int e = create_new_file(folder / name, content); e != 0) return error("Export failed: " + os_error_text(e));
    return {};
}

// Emits the final 100% event with the folder and returns the reply listing folder, file count and
// skipped members.
Json finish_export(App& app, const fs::path& folder, uint64_t files, const std::vector<std::string>& skipped) {
    emit_event(app, "export", Json{{"percent", 100.0}, {"done", true}, {"error", nullptr}, {"folder", folder.string()}});
    return Json{{"folder", folder.string()}, {"files", files}, {"skipped", skipped}};
}

namespace {

// The emptiness check comes before the debrief branch, so both kinds need a new or empty folder.
Result<Json> folder_export_body(App& app, const std::string& room, const std::string& set, const fs::path& folder,
                                const ExportOptions& options) {
    auto digests = member_log_digests(app, room);
    auto recording = find_recording(room_recordings(app, digests), set);
    if (!recording) return error("Unknown recording.");
    if (recording_in_progress(*recording)) return error("This recording is still in progress.");
    auto [span_start, span_end] = recording_span_us(*recording);
    // Length of the whole recording in seconds, passed to every job as its duration.
    const double duration_s = double(span_end - span_start) / 1e6;
    bool is_file = false;
    if (folder_has_entries_or_unreadable(folder, is_file)) return error("Choose a new or empty folder.");
    if (options.kind == Kind::debrief_video) {
        auto subject = debrief_subject(digests, set);
        if (!subject) return error("This recording is not a debrief.");
        return build_debrief_video(app, room, digests, *recording, *subject, duration_s, folder, options);
    }

    // Every player, or only those of the requested member.
    std::vector<const RecordingPlayer*> chosen;
    for (const auto& p : recording->players)
        if (!options.member || p.owner == *options.member) chosen.push_back(&p);
    if (chosen.empty()) return error("That member is not in this recording.");
    std::vector<ExportMember> members;
    for (const RecordingPlayer* p : chosen)
        if (auto m = export_media_info(app, room, *recording, *p)) members.push_back(std::move(*m));
    if (members.empty()) return error("None of this recording's files are on this PC yet.");
    // Chosen players for whom no media was found are reported by display name.
    std::vector<std::string> skipped;
    for (const RecordingPlayer* p : chosen)
        if (std::none_of(members.begin(), members.end(), [&](const ExportMember& m) { return m.id == p->owner; }))
            skipped.push_back(member_display_name(app, p->owner));

    // The end bound is passed only when every player has ended.
    std::optional<int64_t> end_us;
    if (std::all_of(recording->players.begin(), recording->players.end(), [](const auto& p) { return p.end_us.has_value(); }))
        end_us = span_end;
    NotesAndChapters side = export_notes_and_chapters(room_events(digests), set, span_start, end_us);
    auto names = export_file_names(members);

    auto staged = export_staging_folder(app, folder);
    if (!staged) return error(staged.error());
    const auto& [staging, created] = *staged;

    std::vector<ExportJob> jobs;
    const EncoderPicker pick = [](const std::vector<std::string>& codecs) { return pick_encoder(codecs); };
    // Each member gets one main job (mp4 with a picture, m4a without) and possibly a voice-only
    // m4a. Staging names use the job count so far, so each is unique.
    for (size_t i = 0; i < members.size(); ++i) {
        const ExportMember& m = members[i];
        bool picture = !m.picture_captures.empty();
        jobs.push_back(export_filter_graph(m, picture, folder / names[i].main,
                                           staging / fmt::format("part-{}.{}", jobs.size(), picture ? "mp4" : "m4a"),
                                           duration_s, options.quality, pick));
        if (names[i].voice)
            jobs.push_back(export_filter_graph(m, false, folder / *names[i].voice,
                                               staging / fmt::format("part-{}.m4a", jobs.size()), duration_s,
                                               options.quality, pick));
    }
    log_info("export", "folder export of {} started: {} files", set, jobs.size());
    // The side files are written only after all media jobs succeed.
    if (Status ran = export_job(app, set, jobs, staging, {folder, created}); !ran) return error(ran.error());

    if (!side.notes.empty()) {
        if (Status s = write_export_file(folder, "notes.csv", notes_csv(side.notes)); !s) return error(s.error());
    }
    if (!side.chapters.empty()) {
        if (Status s = write_export_file(folder, "chapters.vtt", chapters_vtt(side.chapters)); !s) return error(s.error());
    }
    // watch.json is written only when the party log has entries for this set.
    auto party = net::party_log_entries(digests);
    if (auto it = party.find(set); it != party.end() && !it->second.empty()) {
        if (Status s = write_export_file(folder, "watch.json", net::watch_list_json(it->second).dump()); !s)
            return error(s.error());
    }
    return finish_export(app, folder, members.size(), skipped);
}

}  // namespace

// The state is claimed under the lock and checked again, since another call may claim it between
// the first check and here. It is cleared after the body whatever the result.
Result<Json> run_folder_export(App& app, const std::string& room, const std::string& set, const fs::path& folder,
                               const ExportOptions& options) {
    if (Status can = ensure_export_can_start(app); !can) return error(can.error());
    bool admitted = app.running_export.with([&](std::optional<RunningExport>& r) {
        if (r) return false;
        r = RunningExport{std::nullopt, room, set, false};
        return true;
    });
    if (!admitted) return error("An export is already running.");
    auto answer = folder_export_body(app, room, set, folder, options);
    clear_export_state(app);
    return answer;
}

// --- the operations

namespace {

// Reads the optional "base" and "name" texts and builds the target folder from them.
Result<fs::path> export_name_args(App& app, const Json& args, const std::string& room, const std::string& set) {
    auto base = arg_opt_text(args, "base");
    if (!base) return error(base.error());
    auto name = arg_opt_text(args, "name");
    if (!name) return error(name.error());
    return export_target_folder(app, room, set, *base, *name);
}

}  // namespace

// Succeeds with null when an export could start now.
OpResult export_check_handler(App& app, Json) {
    if (Status can = ensure_export_can_start(app); !can) return refuse(can.error());
    return op_null();
}

// Answers with the folder that an export of this room and set would create, as lossy UTF-8.
OpResult export_target_handler(App& app, Json args) {
    auto rs = arg_room_set(app, args);
    if (!rs) return refuse(rs.error());
    auto folder = export_name_args(app, args, rs->first, rs->second);
    if (!folder) return refuse(folder.error());
    return Json(lossy_utf8(folder->string()));
}

// notes, marks and matches default to true, quality is read only when given, and kind defaults to
// the folder export. A given folder must be absolute and free of NUL; otherwise the target folder
// is computed from base and name.
OpResult export_folder_handler(App& app, Json args) {
    auto rs = arg_room_set(app, args);
    if (!rs) return refuse(rs.error());
    ExportOptions options;
    using Flag = std::pair<const char*, bool*>;
    for (auto [key, slot] : {Flag{"notes", &options.notes}, Flag{"marks", &options.marks}, Flag{"matches", &options.matches}}) {
        auto v = arg_opt_bool(args, key);
        if (!v) return refuse(v.error());
        *slot = v->value_or(true);
    }
    if (const Json& q = field(args, "quality"); !q.is_null()) {
        auto quality = read_export_quality(q);
        if (!quality) return refuse(missing_or_invalid("quality"));
        options.quality = *quality;
    }
    auto member = arg_opt_text(args, "member");
    if (!member) return refuse(member.error());
    options.member = *member;
    auto kind = arg_export_kind(args);
    if (!kind) return refuse(kind.error());
    options.kind = kind->value_or(Kind::folder);
    auto folder_arg = arg_opt_text(args, "folder");
    if (!folder_arg) return refuse(folder_arg.error());
    fs::path folder;
    if (*folder_arg) {
        folder = fs::path(**folder_arg);
        if (!folder.is_absolute() || folder_arg->value().find('\0') != std::string::npos) return refuse("Choose a folder.");
    } else {
        auto target = export_name_args(app, args, rs->first, rs->second);
        if (!target) return refuse(target.error());
        folder = *target;
    }
    auto answer = run_folder_export(app, rs->first, rs->second, folder, options);
    if (!answer) return refuse(answer.error());
    return *answer;
}

}  // namespace qvn
