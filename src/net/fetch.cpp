/*
 * Receives a stream of piece frames over one bidirectional stream and turns them into files in a
 * track folder. fetch_pieces sends the request, then reads header and payload frames through
 * FrameReader, keeping at most one OpenPiece at a time. For each piece it claims the final path in
 * app.arriving, appends payloads to the ".part" file, and on the zero-length end frame hands the
 * piece to finish_received_piece on the blocking pool. The arriving table is the shared state that
 * keeps two fetches from writing the same piece, and ArrivingEntry drops the claim when its piece
 * is destroyed. Every exit goes through the finish lambda, which releases the open piece before
 * stopping the stream.
 */
#include "net/fetch.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "base/files.hpp"
#include "base/values.hpp"
#include "net/flow.hpp"
#include "net/listings.hpp"
#include "net/peer_requests.hpp"
#include "net/piece_stream.hpp"
#include "net/runtime.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "record/pieces.hpp"
#include "roomlog/records.hpp"
#include "rooms/paths.hpp"
#include "rooms/views.hpp"

namespace qvn::net {

namespace fs = std::filesystem;

// With an expectation, the whole ".part" is hashed; a size or SHA-256 mismatch reports the file's
// size on disk (0 if stat fails) and deletes it. With no expectation, or on a match, the file is
// renamed into place and placed stays true.
Result<ReceivedPiece> finish_received_piece(App& app, const std::string& sender, const fs::path& final_path,
                                            const std::optional<ExpectedFile>& expected, bool resumed) {
    const fs::path part = part_path(final_path);
    if (expected) {
        auto hash = hash_file(part);
        if (!hash) return error(hash.error());
        if (hash->size != expected->size || hash->sha256 != expected->sha256) {
            struct stat st {};
            ReceivedPiece bad{false, ::stat(part.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0};
            ::unlink(part.c_str());
            // A resumed piece holds bytes from an earlier fetch, so only a piece written wholly in
            // this fetch records the (sender, path) pair that fetch planning checks to skip this
            // sender.
            if (!resumed)
                app.bad_copies.with([&](std::set<std::pair<std::string, std::string>>& set) {
                    set.emplace(sender, final_path.string());
                });
            return bad;
        }
    }
    // rename replaces any file at the final path in one step, so the final name never shows a
    // partly written piece.
    if (::rename(part.c_str(), final_path.c_str()) != 0) return error(os_error_text(errno));
    return ReceivedPiece{};
}

namespace {

// Each read asks for at least this many bytes, so small frames are usually served from the buffer
// without a read per frame.
constexpr size_t read_block = 256 * 1024;

// Frames from the stream, read in blocks.
class FrameReader {
public:
    // ended is a clean end of stream; failed and timed_out are read errors before and after the
    // deadline; unwanted means still_wanted returned false.
    enum class Got { ok, ended, failed, timed_out, unwanted };
    explicit FrameReader(std::shared_ptr<quic::BiStream> stream) : stream_(std::move(stream)) {}

    // Until `n` bytes are buffered or the deadline passes.
    asio::awaitable<Got> need(size_t n, quic::Deadline deadline) {
        // The consumed prefix is erased only when more bytes must be read, so a pointer from take
        // stays valid only until the next need call.
        while (buf_.size() - pos_ < n) {
            if (pos_ > 0) {
                buf_.erase(0, pos_);
                pos_ = 0;
            }
            // pos_ is 0 here and the buffer holds fewer than n bytes, so n - buf_.size() is the
            // positive count still missing; the larger of it and a block is requested.
            auto got = co_await stream_->read_some(std::max(read_block, n - buf_.size()), deadline);
            if (!got) {
                error_ = got.error();
                // A failed read counts as a timeout only when the clock has passed the deadline;
                // the error text is kept for error_text.
                co_return quic::Clock::now() >= deadline ? Got::timed_out : Got::failed;
            }
            if (got->empty()) co_return Got::ended;
            buf_ += *got;
        }
        co_return Got::ok;
    }
    // The same, asking `options.still_wanted` every `wanted_check` meanwhile.
    asio::awaitable<Got> need(size_t n, quic::Deadline deadline, const FetchOptions& options, Instant& next_check) {
        // The wait is cut into slices that end at next_check, so still_wanted is asked even while
        // no bytes arrive; next_check is passed by reference and spans frames. With a 12 s
        // deadline and a 2 s check this is up to six slices.
        for (;;) {
            if (options.still_wanted && MonoClock::now() >= next_check) {
                if (!options.still_wanted()) co_return Got::unwanted;
                next_check = MonoClock::now() + options.wanted_check;
            }
            const quic::Deadline until = options.still_wanted ? std::min(deadline, next_check) : deadline;
            const Got got = co_await need(n, until);
            // Only a slice that timed out before the real deadline loops again; bytes already
            // buffered carry over because the inner need keeps buf_.
            if (got != Got::timed_out || quic::Clock::now() >= deadline) co_return got;
        }
    }
    // Consumes n buffered bytes and returns their start; the caller must first have had need(n)
    // return ok.
    const uint8_t* take(size_t n) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(buf_.data()) + pos_;
        pos_ += n;
        return p;
    }
    const std::string& error_text() const { return error_; }

private:
    std::shared_ptr<quic::BiStream> stream_;
    std::string buf_;
    size_t pos_ = 0;
    std::string error_;
};

// One entry of `arriving`, held while its piece is written.
class ArrivingEntry {
public:
    // Holds one path's claim in app.arriving: fetch_pieces inserts the key, this object updates
    // its byte count and erases it when destroyed, so every way out releases the claim.
    ArrivingEntry(App& app, std::string path) : app_(app), path_(std::move(path)) {}
    ArrivingEntry(const ArrivingEntry&) = delete;
    ArrivingEntry& operator=(const ArrivingEntry&) = delete;
    ~ArrivingEntry() {
        app_.arriving.with([&](std::map<std::string, uint64_t>& table) { table.erase(path_); });
    }
    void progress(uint64_t bytes) {
        app_.arriving.with([&](std::map<std::string, uint64_t>& table) { table[path_] = bytes; });
    }

private:
    App& app_;
    std::string path_;
};

struct OpenPiece {
    uint32_t n = 0;
    fs::path final_path;
    UniqueFd file;
    bool resumed = false;
    uint64_t bytes = 0;
    std::unique_ptr<FlowGuard> flow;      // ends before the arriving entry is released
    std::unique_ptr<ArrivingEntry> entry;
    // Declaration order would destroy the entry first; these resets close the file and end the
    // flow before the arriving claim goes, so no other fetch can claim the path while this one
    // still has it open.
    ~OpenPiece() {
        file.reset();
        flow.reset();
        entry.reset();
    }
};

// A fresh piece truncates any old ".part"; a resumed one is set to exactly `at` bytes and written
// after them. A 5000-byte ".part" resumed at 4096 is cut to 4096, and writing goes on from there.
Result<UniqueFd> open_part(const fs::path& part, bool resumed, uint64_t at) {
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (resumed ? 0 : O_TRUNC), 0644));
    if (!fd.valid()) return error(os_error_text(errno));
    if (resumed && (::ftruncate(fd.get(), off_t(at)) != 0 || ::lseek(fd.get(), 0, SEEK_END) < 0))
        return error(os_error_text(errno));
    return fd;
}

// Low means free space under 1% of the total, e.g. under 10 GB of a 1 TB disk; a total of 0 never
// counts as low.
bool disk_low(App& app) {
    const uint64_t total = app.disk_total_bytes.load();
    return total != 0 && double(app.disk_free_bytes.load()) < double(total) * 0.01;
}

// Optional only because a spawned job's value must be default-constructible.
asio::awaitable<std::optional<Result<ReceivedPiece>>> finish_job(std::shared_ptr<App> app, std::string sender,
                                                                 std::shared_ptr<OpenPiece> piece,
                                                                 std::optional<ExpectedFile> want) {
    co_return finish_received_piece(*app, sender, piece->final_path, want, piece->resumed);
}

// The seconds are truncated: 12000 ms gives "12 s", and 1500 ms gives "1 s".
std::string too_slow(std::chrono::milliseconds limit) {
    return "too slow: no segment in " + std::to_string(limit.count() / 1000) + " s";
}

}  // namespace

asio::awaitable<Result<uint64_t>> fetch_pieces(std::shared_ptr<App> app_ptr, std::shared_ptr<quic::PeerConn> conn,
                                               Json request, ExpectedFiles expected, FetchOptions options) {
    App& app = *app_ptr;
    const CaptureRef ref = read_capture_ref(request);
    auto from_field = uint_field(request, "from");
    // A missing "from" means piece 1; the value is cut to 32 bits like piece numbers.
    const uint32_t from = from_field ? uint32_t(*from_field & 0xffffffffu) : 1;
    const uint64_t at = count_of(request, "at");
    const auto folder = capture_dir(app, ref.room, ref.set, ref.owner, ref.capture, ref.series);
    if (!folder) co_return error("the request names no track folder");
    const std::string sender = quic::node_id_hex(conn->remote_node_id());
    const PieceFlowBase base = piece_flow_base(conn->remote_node_id(), request);

    auto opened = co_await conn->open_bi(quic::no_deadline);
    if (!opened) co_return error(opened.error());
    std::shared_ptr<quic::BiStream> stream = *opened;
    stream->set_priority(urgency_for(request_priority));
    const std::string text = to_json_text(request);
    count_peer_message("out", request_kind(request), text.size());
    auto sent = co_await stream->write(text, true, quic::no_deadline);
    if (!sent) co_return error(sent.error());

    uint64_t received = 0;
    Instant last_progress = MonoClock::now();
    bool numbered_started = false;
    std::unique_ptr<OpenPiece> open;
    FrameReader reader(stream);
    // Every way out: the open piece is abandoned (its ".part" stays for a resume) and the member
    // is told to stop sending.
    bool ended = false;
    auto finish = [&](Result<uint64_t> result) {
        open.reset();
        if (!ended) stream->stop_sending(0);
        return result;
    };

    // next_check is shared by every wait of this fetch, so still_wanted is asked every
    // wanted_check across frames, not once per frame.
    Instant next_check = MonoClock::now() + options.wanted_check;
    for (;;) {
        // The deadline counts from the start or from the last placed piece, not from the last
        // frame, so a member trickling bytes of one piece still fails once progress_limit passes
        // without a piece being placed.
        const quic::Deadline deadline = last_progress + options.progress_limit;
        auto got = co_await reader.need(piece_header_size, deadline, options, next_check);
        if (got == FrameReader::Got::timed_out) co_return finish(error(too_slow(options.progress_limit)));
        // Only a clean end skips stop_sending; an unwanted or failed read also returns the bytes
        // received, but still tells the member to stop.
        ended = got == FrameReader::Got::ended;
        if (got != FrameReader::Got::ok) co_return finish(received);
        const PieceFrameHeader h = read_piece_frame_header(reader.take(piece_header_size));
        // An oversized length ends the fetch before any read is sized by it.
        if (h.length > piece_chunk_max) co_return finish(received);
        const uint32_t n = h.n;
        // Piece 0 is the init segment and is taken only when the request asked for it; numbered
        // pieces must lie within "from" and "to" where these are given.
        if (n == 0) {
            if (!flag_of(request, "init")) co_return finish(received);
        } else {
            auto from_now = uint_field(request, "from");
            auto to_now = uint_field(request, "to");
            if ((from_now && n < uint32_t(*from_now & 0xffffffffu)) || (to_now && n > uint32_t(*to_now & 0xffffffffu)))
                co_return finish(received);
        }
        // Checked on every frame, so a disk that fills or a download switched off during the fetch
        // stops it at the next frame.
        if (disk_low(app) || test_switch(app.data_dir, "full")) co_return finish(received);
        if (ref.set && download_choice(app, ref.room, *ref.set) == download_off) co_return finish(received);

        if (!open || open->n != n) {
            const fs::path final_path = *folder / (n == 0 ? std::string(init_segment_name) : piece_name(n));
            std::error_code ec;
            fs::create_directories(*folder, ec);
            if (ec) co_return finish(error(ec.message()));
            // emplace fails when the path is already present, so the test and the claim happen
            // under one hold of the lock.
            const bool taken = app.arriving.with([&](std::map<std::string, uint64_t>& table) {
                return !table.emplace(final_path.string(), 0).second;
            });
            if (taken) co_return finish(received);  // another fetch writes that piece
            auto piece = std::make_unique<OpenPiece>();
            piece->entry = std::make_unique<ArrivingEntry>(app, final_path.string());
            piece->n = n;
            piece->final_path = final_path;
            // Only the first numbered piece of this fetch resumes, and only when it is "from" and
            // "at" is positive: with from=7 and at=4096, piece 7 continues at byte 4096, while
            // piece 8 or a later reopening of piece 7 starts fresh.
            piece->resumed = n >= 1 && n == from && at > 0 && !numbered_started;
            if (n >= 1) numbered_started = true;
            auto fd = open_part(part_path(final_path), piece->resumed, at);
            if (!fd) co_return finish(error(fd.error()));
            piece->file = std::move(*fd);
            piece->flow = note_flow("in", n, base);
            open = std::move(piece);  // a piece open before it never got its end frame
        }

        // A frame with a payload appends to the open piece; a zero-length frame ends it.
        if (h.length > 0) {
            auto data = co_await reader.need(h.length, deadline, options, next_check);
            if (data == FrameReader::Got::unwanted) co_return finish(received);
            if (data == FrameReader::Got::timed_out) co_return finish(error(too_slow(options.progress_limit)));
            if (data != FrameReader::Got::ok)
                co_return finish(error(data == FrameReader::Got::ended ? std::string("the stream ended inside a frame")
                                                                       : reader.error_text()));
            const uint8_t* bytes = reader.take(h.length);
            auto written = write_all(open->file.get(), std::span<const uint8_t>(bytes, h.length));
            if (!written) co_return finish(error(written.error()));
            received += h.length;
            open->bytes += h.length;
            open->entry->progress(open->bytes);
            continue;
        }

        // End of piece n.
        open->file.reset();
        std::optional<ExpectedFile> want;
        if (auto found = expected.find(n); found != expected.end()) want = found->second;
        // A history fetch names every piece it asked for: one it does not name is kept as ".part"
        // until its record arrives.
        if (!want && n != 0 && !expected.empty()) co_return finish(received);
        // The piece moves into shared ownership because the blocking job uses it while this
        // coroutine waits.
        std::shared_ptr<OpenPiece> piece(std::move(open));
        Result<ReceivedPiece> outcome = error("background task failed");
        try {
            // Hashing and renaming block, so they run on the blocking pool; a job that yields no
            // value or throws leaves an error outcome.
            auto done = co_await asio::co_spawn(blocking_pool(), finish_job(app_ptr, sender, piece, want), asio::use_awaitable);
            if (done) outcome = std::move(*done);
        } catch (const std::exception& e) {
            outcome = error(std::string("background task failed: ") + e.what());
        }
        if (!outcome) co_return finish(error(outcome.error()));
        // A placed piece counts as progress and resets the deadline; its flow is marked complete
        // before it ends.
        if (outcome->placed) {
            last_progress = MonoClock::now();
            piece->flow->complete = true;
            piece->flow.reset();
            forget_listing(*folder);
            if (!ref.set && n >= 1) prune_standby_pieces(*folder, n);
            continue;
        }
        // On a mismatch the flow ends without being marked complete; within a recording, a
        // file_bad record with the bad file's size is appended to the room log, and a failed
        // append is ignored.
        piece->flow.reset();
        note_transfer(ref.owner, ref.capture, ref.series, n);
        const std::string name = n == 0 ? std::string(init_segment_name) : piece_name(n);
        if (ref.set) {
            Json bad = make_file_bad_record(ref.room, *ref.set, ref.owner + "/" + ref.capture + "/" + ref.series + "/" + name,
                                            outcome->bad_size, corrected_now_us());
            (void)append_room_record(app, ref.room, bad);
        }
        // The piece, and with it its arriving claim, is released before the error is returned.
        piece.reset();
        co_return finish(error(ref.series + "/" + name + " does not match its size and SHA-256"));
    }
}

}  // namespace qvn::net
