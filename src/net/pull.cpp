/*
 * Pulls room logs from members and recovers this PC's own log, reporting through PullOutcome and
 * OwnLogCheck. Both loops read the local file length and send a "pull" request to the member for
 * the bytes from that offset. The answer is verified frame by frame on the blocking pool, and the
 * verified prefix is appended under app.log_lock only if the file still has the length that was
 * asked from. verify_log_frames_on_all_cores splits large answers at frame ends, hands the parts
 * to a second pool and waits on a latch. A further round runs only while pull_wants_more accepts
 * the answer's size and the file grew.
 */
#include "net/pull.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "base/values.hpp"
#include "net/flow.hpp"
#include "net/peer_requests.hpp"
#include "net/runtime.hpp"
#include "roomlog/log.hpp"

namespace qvn::net {

namespace {

// A view of the string's bytes after the first `skip`; skip must not exceed the size, which
// verify_on_pool checks before any use.
std::span<const uint8_t> bytes_of(const std::string& s, size_t skip = 0) {
    return {reinterpret_cast<const uint8_t*>(s.data()) + skip, s.size() - skip};
}

// The bytes arrive as a shared_ptr so the buffer lives through the hop to the blocking pool; the
// job holds that pool's thread for the whole verification.
asio::awaitable<uint64_t> verify_job(std::shared_ptr<const std::string> bytes, size_t skip, uint64_t base,
                                     std::string room, PublicKey author) {
    co_return verify_log_frames_on_all_cores(bytes_of(*bytes, skip), base, room, author);
}

// A part smaller than this is not worth a thread hop.
constexpr size_t min_frames_per_part = 64;

// hardware_concurrency may report 0; the clamp keeps the count between 1 and 64.
unsigned verify_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 64u); }

// Parts 1 and up are posted here rather than to blocking_pool, whose thread is the one waiting on
// the latch.
asio::thread_pool& verify_pool() {
    // Never destroyed, like the blocking pool: a pull may still be verifying while the process exits.
    static asio::thread_pool* pool = new asio::thread_pool(verify_threads());
    return *pool;
}

Json pull_request(const std::string& room, const std::string& of, uint64_t from) {
    return Json{{"t", "pull"}, {"room", room}, {"of", of}, {"from", from}};
}

// Under the room-log lock: the verified prefix lands only at the length it was signed for.
Result<bool> append_at_length(App& app, const std::filesystem::path& path, uint64_t from, std::span<const uint8_t> prefix) {
    std::lock_guard lock(app.log_lock);
    return append_verified_prefix(path, from, prefix);
}

}  // namespace

uint64_t verify_log_frames_on_all_cores(std::span<const uint8_t> bytes, uint64_t base, std::string_view room_id,
                                        const PublicKey& author) {
    // Byte offsets just past each whole frame; in the split path, trailing bytes of an unfinished
    // frame lie beyond the last end and are never counted valid.
    const std::vector<uint64_t> ends = log_frame_ends(bytes);
    // Each part gets at least 64 frames: with 8 threads and 300 frames, 300/64 gives 4 parts;
    // under 128 frames there is at most one part, verified in one pass on this thread.
    const size_t parts = std::min<size_t>(verify_threads(), ends.size() / min_frames_per_part);
    if (parts <= 1) return verify_log_frames(bytes, base, room_id, author);
    std::vector<uint64_t> start(parts), stop(parts), valid(parts);
    for (size_t i = 0; i < parts; ++i) {
        // Frame indexes are split evenly: with 300 frames and 4 parts, part 1 covers frames 75 to
        // 149, from the end of frame 74 to the end of frame 149.
        const size_t first = ends.size() * i / parts, last = ends.size() * (i + 1) / parts;
        start[i] = first == 0 ? 0 : ends[first - 1];
        stop[i] = ends[last - 1];
    }
    auto verify_part = [&](size_t i) {
        // Each part is verified at base + start, so every frame is checked at the offset it has in
        // the whole log.
        valid[i] = verify_log_frames(bytes.subspan(start[i], stop[i] - start[i]), base + start[i], room_id, author);
    };
    // Counts only the posted parts, since part 0 runs on this thread; the locals captured by
    // reference stay alive because wait() returns only after every posted task has counted down.
    std::latch done(std::ptrdiff_t(parts - 1));
    for (size_t i = 1; i < parts; ++i)
        asio::post(verify_pool(), [&, i] {
            verify_part(i);
            done.count_down();
        });
    verify_part(0);
    done.wait();
    // The first part that stops early ends the prefix there, as one pass would have stopped.
    for (size_t i = 0; i < parts; ++i)
        if (valid[i] < stop[i] - start[i]) return start[i] + valid[i];
    // Every part verified whole: the prefix ends at the last whole frame.
    return stop[parts - 1];
}

asio::awaitable<Result<uint64_t>> verify_on_pool(std::shared_ptr<const std::string> bytes, size_t skip,
                                                 uint64_t base, std::string room, PublicKey author) {
    // A skip past the end yields an empty valid prefix, not an error.
    if (skip > bytes->size()) co_return uint64_t(0);
    try {
        auto job = verify_job(std::move(bytes), skip, base, std::move(room), author);
        // use_awaitable rethrows an exception from the job here, where it becomes an error result.
        uint64_t valid = co_await asio::co_spawn(blocking_pool(), std::move(job), asio::use_awaitable);
        co_return valid;
    } catch (const std::exception& e) {
        co_return error(std::string("the verification failed: ") + e.what());
    }
}

asio::awaitable<PullOutcome> pull_room_log(std::shared_ptr<PeerNet> net, std::string room, std::string of,
                                           std::shared_ptr<quic::PeerConn> conn) {
    App& app = *net->app;
    auto author = public_key_from_node_id(of);
    if (!author) co_return PullOutcome{of, error("not a node id: " + of.substr(0, 64))};
    const auto log = room_log_path(app, room, of);
    if (!log) co_return PullOutcome{of, error("not a room id: " + room.substr(0, 40))};
    const std::filesystem::path& path = *log;
    for (;;) {
        // Each round asks from the current length, so bytes appended by an earlier round are not
        // fetched again.
        const uint64_t from = log_file_length(path);
        Json request = pull_request(room, of, from);
        auto answer = co_await request_with_timeout(conn, std::move(request), pull_timeout);
        if (!answer) co_return PullOutcome{of, error(answer.error())};
        // Decided from the answer's size before the test damage and the move below.
        const bool more = pull_wants_more(answer->size());
        record_flow("in", conn->remote_node_id(), of, answer->size());
        // Test mode: bytes damaged in transit, to show that only the verified prefix lands.
        if (!answer->empty() && test_switch(app.data_dir, "damage_pulls")) (*answer)[answer->size() / 2] ^= 0x01;
        auto bytes = std::make_shared<const std::string>(std::move(*answer));
        // from is the base offset, so frames are verified at the position they will take in the
        // file.
        auto valid = co_await verify_on_pool(bytes, 0, from, room, *author);
        if (!valid) co_return PullOutcome{of, error(valid.error())};
        // A zero prefix appends nothing, and because the length then stays at from, the pull ends
        // with success.
        if (*valid > 0) {
            auto appended = append_at_length(app, path, from, bytes_of(*bytes).first(*valid));
            if (!appended) co_return PullOutcome{of, error(appended.error())};
            emit_event(app, "log", Json(room));
        }
        // Another part only when this one moved the copy on; otherwise the next round asks again.
        if (!more || log_file_length(path) == from) co_return PullOutcome{of, Status{}};
    }
}

// Walks frames by the first 4 header bytes, a little-endian length: with header size H and frames
// of 10 and 20 bytes, offsets 0 and H+10 are whole, so H+10 is returned. A frame reaching past the
// file end stops the walk, so a torn tail is ignored.
uint64_t last_frame_offset(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as an empty log.
    if (!in) return 0;
    const uint64_t size = log_file_length(path);
    uint64_t pos = 0, last = 0;
    while (pos + log_frame_header_size <= size) {
        uint8_t head[4];
        in.seekg(static_cast<std::streamoff>(pos));
        if (!in.read(reinterpret_cast<char*>(head), 4)) break;
        const uint64_t length = uint64_t(head[0]) | uint64_t(head[1]) << 8 | uint64_t(head[2]) << 16 | uint64_t(head[3]) << 24;
        const uint64_t next = pos + log_frame_header_size + length;
        if (next > size) break;
        last = pos;
        pos = next;
    }
    return last;
}

asio::awaitable<Result<OwnLogCheck>> extend_own_log(std::shared_ptr<PeerNet> net, std::string room,
                                                    std::shared_ptr<quic::PeerConn> conn) {
    App& app = *net->app;
    const std::string own = own_id_text(app);
    const auto log = room_log_path(app, room, own);
    if (!log) co_return error("not a room id: " + room.substr(0, 40));
    const std::filesystem::path& path = *log;
    OwnLogCheck outcome = OwnLogCheck::same;
    for (;;) {
        const uint64_t from = log_file_length(path);
        // Ask from our last frame: the member's copy continues ours only when it holds that very frame
        // at that very offset (signatures are deterministic, so the bytes must be equal).
        const uint64_t ask_from = from == 0 ? 0 : last_frame_offset(path);
        std::string ours;
        // ours holds the last whole frame plus any torn bytes after it; it is empty when the log
        // is empty.
        if (from > ask_from) {
            std::ifstream in(path, std::ios::binary);
            ours.resize(from - ask_from);
            in.seekg(static_cast<std::streamoff>(ask_from));
            if (!in.read(ours.data(), static_cast<std::streamsize>(ours.size())))
                co_return error("could not read this PC's log of room " + room);
        }
        Json request = pull_request(room, own, ask_from);
        auto answer = co_await request_with_timeout(conn, std::move(request), pull_timeout);
        if (!answer) co_return error(answer.error());
        const bool more = pull_wants_more(answer->size());
        // An answer no longer than ours brings nothing new: equal leading bytes keep the outcome
        // of earlier rounds.
        if (answer->size() <= ours.size()) {
            // No more than what we hold: a part of our own last frame, or a different one.
            if (ours.compare(0, answer->size(), *answer) != 0) co_return OwnLogCheck::diverged;
            co_return outcome;
        }
        // A longer answer must repeat ours byte for byte before its new frames count.
        if (std::memcmp(answer->data(), ours.data(), ours.size()) != 0) co_return OwnLogCheck::diverged;
        auto bytes = std::make_shared<const std::string>(std::move(*answer));
        // Only the bytes past ours are verified, placed at offset from and checked against this
        // PC's own key rather than an author named in the request.
        auto valid = co_await verify_on_pool(bytes, ours.size(), from, room, app.identity.public_key());
        if (!valid) co_return error(valid.error());
        if (*valid == 0) co_return OwnLogCheck::diverged;
        auto appended = append_at_length(app, path, from, bytes_of(*bytes, ours.size()).first(*valid));
        if (!appended) co_return error(appended.error());
        // A false result leaves the outcome as it was; the length check below then ends the loop.
        if (*appended) outcome = OwnLogCheck::extended;
        emit_event(app, "log", Json(room));
        if (!more || log_file_length(path) == from) co_return outcome;
    }
}

}  // namespace qvn::net
