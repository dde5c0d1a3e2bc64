#pragma once
// Copying room logs from members: ask a member for the bytes behind this PC's copy of an author's
// log, verify them frame by frame against the author's key, and append only the verified prefix,
// and only while the copy still has the length that was asked from.
//
// Also the recovery of this PC's own log: when a member holds a longer copy of it (this PC removed
// the room and joined again), the bytes behind the local copy are taken from that member when the
// two copies agree and the new frames verify under this PC's key.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "base/result.hpp"
#include "net/peer_table.hpp"

namespace qvn::net {

inline constexpr std::chrono::seconds pull_timeout{10};

// The pool for blocking work of the peer code (verification); never destroyed.
asio::thread_pool& blocking_pool();

// verify_log_frames with the bytes split at frame ends and the parts verified on every core: the same
// prefix as one pass gives. Blocks the calling thread until all parts are done.
uint64_t verify_log_frames_on_all_cores(std::span<const uint8_t> bytes, uint64_t base, std::string_view room_id,
                                        const PublicKey& author);

// verify_log_frames_on_all_cores from the blocking pool; fails only when the job itself failed.
asio::awaitable<Result<uint64_t>> verify_on_pool(std::shared_ptr<const std::string> bytes, size_t skip,
                                                 uint64_t base, std::string room, PublicKey author);

struct PullOutcome {
    std::string of;
    Status status;
};

// Pulls the log of author `of` (node id text) in `room` from the member at the other end of `conn`,
// in parts, until a part adds nothing or the member has no more.
asio::awaitable<PullOutcome> pull_room_log(std::shared_ptr<PeerNet> net, std::string room, std::string of,
                                           std::shared_ptr<quic::PeerConn> conn);

enum class OwnLogCheck {
    same,      // nothing to take (the member's copy is no longer than ours, or the length changed meanwhile)
    extended,  // our copy grew by the member's verified frames
    diverged,  // the member's copy does not continue ours: this identity wrote elsewhere
};

// The offset of the last whole frame of a log (0 for an empty or missing one); the file's frames
// are walked by their length fields only.
uint64_t last_frame_offset(const std::filesystem::path& path);

// Extends this PC's own log of `room` from the member's longer copy.
asio::awaitable<Result<OwnLogCheck>> extend_own_log(std::shared_ptr<PeerNet> net, std::string room,
                                                    std::shared_ptr<quic::PeerConn> conn);

}  // namespace qvn::net
