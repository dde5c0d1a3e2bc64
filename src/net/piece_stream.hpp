#pragma once
// The piece stream: the answer to a "follow" request is not JSON but binary frames that carry the
// requested pieces one after another. A frame is the piece number n (0 = init.mp4) and a data
// length (0 to 65,536), both 32-bit little-endian, then that many bytes of piece n; a frame with no
// data ends piece n once all its bytes went out. Pieces follow in increasing number, init.mp4
// first when asked. No header, no end marker: the answer ends when the server finishes the stream.
//
// The serving side answers three kinds of request: the history of a capture this PC recorded, the
// history of another member's capture that this PC holds with the sizes its seg records give
// (only within a recording), and the live edge of the capture this PC records now, including
// pieces still being written. Anything else gets an empty answer.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/app.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "quic/endpoint.hpp"

namespace qvn::net {

inline constexpr uint32_t piece_chunk_max = 65536;
inline constexpr size_t piece_header_size = 8;
inline constexpr auto live_poll = std::chrono::milliseconds(250);
inline constexpr auto lane_yield_pause = std::chrono::milliseconds(50);

std::array<uint8_t, piece_header_size> piece_frame_header(uint32_t n, uint32_t length);
struct PieceFrameHeader {
    uint32_t n = 0;
    uint32_t length = 0;
};
PieceFrameHeader read_piece_frame_header(const uint8_t* bytes);

// One frame: the header and `data` (at most piece_chunk_max bytes), as one write.
asio::awaitable<Status> write_piece_frame(quic::BiStream& stream, uint32_t n, const uint8_t* data, size_t length);

// The fields of a request that name a track folder, read leniently: missing or mistyped texts
// are empty; "set" only when it is a valid recording id.
struct CaptureRef {
    std::string room, owner, capture, series;
    std::optional<std::string> set;
};
CaptureRef read_capture_ref(const Json& request);

// Send lanes: live pieces while this PC records in a session go first; history yields to them;
// live pieces outside a session yield to history.
enum class SendLane { live_session = 0, history = 1, live_other = 2 };
// The send priority of a lane's stream (higher goes first).
int lane_priority(SendLane lane, const std::string& series);

// Dependencies the tests replace.
struct ServeHooks {
    // The connection's path kind now ("relay", "direct", ...); the connection's own when empty.
    std::function<std::string()> path_kind;
};

// Serves one admitted "follow" request on `stream` (the answer half). Writes only frames; the
// caller finishes the stream. Errors: a file read or a stream write failed.
asio::awaitable<Status> serve_recording_pieces(App& app, std::shared_ptr<quic::PeerConn> conn,
                                               std::shared_ptr<quic::BiStream> stream, Json request,
                                               ServeHooks hooks = {});

}  // namespace qvn::net
