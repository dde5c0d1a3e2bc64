/*
 * Turns one debrief recording into debrief.mp4. It finds the watched recording, gathers the
 * members' picture captures and the debrief's voice captures found on this PC, and replays the
 * debrief's Party log into watch spans. Those spans drive the subtitle texts, the picture pieces
 * and the chapters, which are written into the staging folder before any encoding starts. The jobs
 * then run in order: one per picture piece, one voice mix, and a join that writes into the chosen
 * folder. Staged files are removed whether the run succeeds or fails.
 */
#include "media/debrief.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/app.hpp"
#include "diag/log.hpp"
#include "media/debrief_plan.hpp"
#include "net/party_log.hpp"
#include "notes/room_events.hpp"
#include "record/encoders.hpp"

namespace qvn {

namespace fs = std::filesystem;

Result<Json> build_debrief_video(App& app, const std::string& room, const std::vector<MemberDigest>& digests,
                                 const RoomRecording& debrief, const std::string& subject, double duration_s,
                                 const fs::path& folder, const ExportOptions& options) {
    std::optional<RoomRecording> watched;
    for (RoomRecording& r : room_recordings(app, digests))
        if (r.id == subject) watched = std::move(r);
    if (!watched) return error("Unknown recording.");
    if (recording_in_progress(*watched)) return error("This recording is still in progress.");
    // Playback positions are bounded by the watched recording's own length, while origin_us puts
    // Party log times on the debrief's clock, whose zero is the debrief's start.
    const auto [watched_start, watched_end] = recording_span_us(*watched);
    const double length_s = double(watched_end - watched_start) / 1e6;
    const int64_t origin_us = recording_span_us(debrief).first;
    // A member filter naming someone outside the watched recording is refused before any file is
    // touched.
    if (options.member && std::none_of(watched->players.begin(), watched->players.end(),
                                       [&](const RecordingPlayer& p) { return p.owner == *options.member; }))
        return error("That member is not in this recording.");

    std::vector<ExportMember> present;
    std::vector<std::string> skipped;
    for (const RecordingPlayer& p : watched->players) {
        if (auto m = export_media_info(app, room, *watched, p)) {
            present.push_back(std::move(*m));
        } else {
            // A member whose media is not found here does not stop the export; the name is passed
            // on to finish_export.
            skipped.push_back(member_display_name(app, p.owner));
        }
    }
    std::vector<ExportCapture> voices;
    for (const RecordingPlayer& p : debrief.players)
        if (auto m = export_media_info(app, room, debrief, p))
            for (ExportCapture& c : m->voice_captures) voices.push_back(std::move(c));
    // Both kinds are required because the join always maps one video stream and one audio stream.
    if (present.empty() || voices.empty()) return error("None of this recording's files are on this PC yet.");

    auto party = net::party_log_entries(digests);
    const auto own = party.find(debrief.id);
    // With no Party log for this debrief, the spans reduce to one blank span over the whole
    // duration.
    const std::vector<WatchSpan> spans =
        watch_spans(own == party.end() ? std::vector<net::PartyLogEntry>{} : own->second, subject, origin_us, length_s,
                    duration_s);

    uint32_t width = 0, height = 0;
    double member_kbps = 0;
    for (const ExportMember& m : present) {
        width = std::max(width, m.width);
        height = std::max(height, m.height);
        member_kbps = std::max(member_kbps, m.kbps);
    }
    const EncoderChoice encoder = pick_encoder(default_codecs());
    const ExportPicture canvas = export_picture(width, height, member_kbps, options.quality, encoder.factor);

    std::optional<int64_t> end_us;
    // The end is only set once every player's capture has ended; otherwise nullopt is passed.
    if (std::all_of(watched->players.begin(), watched->players.end(), [](const auto& p) { return p.end_us.has_value(); }))
        end_us = watched_end;
    const NotesAndChapters side = export_notes_and_chapters(room_events(digests), subject, watched_start, end_us);
    DebriefTexts texts = debrief_text_events(side, spans, options.notes, options.marks, options.matches,
                                             [&](const std::string& id) { return member_display_name(app, id); });
    const std::vector<DebriefPiece> pieces =
        debrief_pieces(spans, present, canvas.width, canvas.height, options.member, texts.events);
    // This is tested after debrief_pieces, which appends a Name label for every member given a
    // cell. Any span showing members therefore turns burning on, even with notes, marks and
    // matches all off.
    const bool burn = !texts.events.empty();

    auto staged = export_staging_folder(app, folder);
    if (!staged) return error(staged.error());
    const auto& [staging, created] = *staged;
    std::vector<std::string> lists;
    // Each list file is deleted first and then recorded, so that remove_staged can delete it again
    // after the run or after a failed write.
    const auto write_list = [&](const std::string& name, const std::string& content) {
        std::error_code ec;
        fs::remove(staging / name, ec);  // a leftover of an export that never cleaned up
        lists.push_back(name);
        return write_export_file(staging, name, content);
    };
    const auto remove_staged = [&] {
        std::error_code ec;
        for (const std::string& name : lists) fs::remove(staging / name, ec);
        fs::remove(staging / "voices.m4a", ec);
        for (size_t i = 0; i < pieces.size(); ++i) fs::remove(staging / fmt::format("piece-{}.mp4", i), ec);
    };
    Status written;
    // These files must exist before the jobs start, because piece filters read debrief.ass and the
    // join reads pieces.txt and chapters.txt.
    if (burn) written = write_list("debrief.ass", debrief_subtitles(texts.events, canvas.width, canvas.height));
    if (written && !texts.chapters.empty()) written = write_list("chapters.txt", ffmetadata_chapters(texts.chapters));
    if (written) written = write_list("pieces.txt", debrief_pieces_list(pieces.size()));
    if (!written) {
        remove_staged();
        std::error_code ec;
        // A folder created by this export is removed only while still empty, so nothing else
        // placed there is lost.
        if (created && fs::is_empty(folder, ec)) fs::remove(folder, ec);
        return error(written.error());
    }

    std::vector<ExportJob> jobs =
        debrief_piece_jobs(pieces, canvas.width, canvas.height, encoder.name, canvas.kbps, burn, staging);
    ExportJob mix;
    std::vector<double> starts;
    for (const ExportCapture& c : voices) {
        mix.inputs.push_back(c.pieces);
        starts.push_back(c.start_s);
    }
    // Every voice capture goes into one mix over the whole debrief, with each capture's start_s
    // passed to the mix graph.
    mix.output_args = export_output_args(voice_mix_graph(starts, duration_s), true, std::nullopt, duration_s);
    mix.staging_path = staging / "voices.part.m4a";
    mix.final_path = staging / "voices.m4a";
    mix.duration_s = duration_s;
    jobs.push_back(std::move(mix));
    ExportJob join;
    join.output_args = debrief_pieces_concat(!texts.chapters.empty(), duration_s);
    join.staging_path = staging / "debrief.part.mp4";
    // Only the join writes outside staging; the pieces and the voice mix are intermediates that
    // remove_staged deletes once export_job returns.
    join.final_path = folder / "debrief.mp4";
    join.duration_s = duration_s;
    jobs.push_back(std::move(join));

    log_info("export", "debrief video export of {} started: {} pieces", debrief.id, pieces.size());
    Status ran = export_job(app, debrief.id, jobs, staging, {folder, created});
    remove_staged();
    if (!ran) return error(ran.error());
    return finish_export(app, folder, 1, skipped);
}

}  // namespace qvn
