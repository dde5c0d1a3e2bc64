#pragma once
// The receiving side of the piece stream: sends a "follow" request on a stream of its own, writes
// each arriving piece into its ".part" file in the track folder the request names, and puts it in
// place under its final name once its end frame came: checked against the expected size and
// SHA-256 when the map names it (a history fetch), unchecked in a live follow (empty map). A piece
// that fails its check is deleted, remembered as a bad copy of that member (unless it was resumed),
// reported to the room as "file_bad" (within a recording), and ends the fetch with an error.
//
// A fetch stops (successfully, with the bytes received) when the member ends the stream, sends
// something outside the request, the disk is almost full, the recording's download was declined,
// another fetch already writes the piece, or, in a history fetch, a numbered piece comes that the
// map does not name (its ".part" stays until its record arrives and a later fetch checks it).
// A member that brings no piece to its end within the progress limit of the last one makes it
// fail with "too slow: no segment in 12 s".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/app.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "net/holdings.hpp"
#include "quic/endpoint.hpp"

namespace qvn::net {

inline constexpr auto fetch_progress_limit = std::chrono::seconds(12);

struct FetchOptions {
    std::chrono::milliseconds progress_limit = fetch_progress_limit;
    // Asked every `wanted_check` while the fetch runs, also while it waits; once false the fetch
    // stops at once (successfully).
    std::function<bool()> still_wanted;
    std::chrono::milliseconds wanted_check{2000};
};

asio::awaitable<Result<uint64_t>> fetch_pieces(std::shared_ptr<App> app, std::shared_ptr<quic::PeerConn> conn,
                                               Json request, ExpectedFiles expected, FetchOptions options = {});

// What became of a received piece's ".part".
struct ReceivedPiece {
    bool placed = true;
    uint64_t bad_size = 0;  // the size the bad file had
};

// Checks the ".part" of `final_path` against `expected` when given and renames it into place;
// a file that differs is deleted and (unless `resumed`) its (sender, path) goes to bad_copies.
// Blocking: run it on the blocking pool. Errors: the file could not be read or renamed.
Result<ReceivedPiece> finish_received_piece(App& app, const std::string& sender, const std::filesystem::path& final_path,
                                            const std::optional<ExpectedFile>& expected, bool resumed);

}  // namespace qvn::net
