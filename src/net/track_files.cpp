/*
 * Turns a track folder into an ordered list of files by combining the cached folder listing with a
 * stat of the growing ".part" piece. The listing's size under number 0 stands for init.mp4. Its
 * sorted numbers, and its run and run_bytes, give the complete pieces and the leading gap-free
 * run. The streamable size is added up the same way. read_pieces_range then reads one byte range
 * across such a list with pread, opening one file at a time.
 */
#include "net/track_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/files.hpp"
#include "net/listings.hpp"
#include "rooms/paths.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

// A live list keeps at most this many pieces from the end.
constexpr size_t live_pieces = 7;

std::optional<uint64_t> current_size(const fs::path& path) {
    struct stat info {};
    // Directories and missing paths give nullopt, so a missing ".part" means there is no growing
    // piece.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return uint64_t(info.st_size);
}

// The number after the last listed piece (1 when none is listed); 0 when that would overflow.
uint32_t next_number(const net::Listing& listing) {
    // A last number of UINT32_MAX wraps to 0, which callers read as "no next piece".
    return listing.numbers.empty() ? 1 : listing.numbers.back() + 1;
}

fs::path growing_path(const fs::path& folder, uint32_t n) { return part_path(folder / piece_name(n)); }

// Sums clamp at UINT64_MAX instead of wrapping, so an oversized size cannot make a range look
// smaller.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Opens `path`, else the same path without its last extension (a ".part" completed meanwhile).
Result<int> open_listed(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    int err = errno;
    fs::path final_name = path;
    // replace_extension drops only the last extension; for a path with none it equals the original
    // and no second open is tried.
    final_name.replace_extension();
    if (final_name != path) {
        fd = ::open(final_name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return fd;
        err = errno;
    }
    // The error is the second open's when one was tried, otherwise the first's.
    return error(os_error_text(err));
}

}  // namespace

std::vector<TrackFile> track_piece_list(const fs::path& folder, bool live) {
    net::SharedListing listing = net::folder_listing(folder);
    auto init = listing->sizes.find(0);
    if (init == listing->sizes.end()) return {};

    std::vector<uint32_t> numbers = listing->numbers;
    const uint32_t next = next_number(*listing);
    // The growing number is added only while its ".part" exists now.
    if (next != 0 && current_size(growing_path(folder, next))) numbers.push_back(next);

    size_t first = 0, last = numbers.size();  // the chosen run is [first, last)
    if (!live) {
        // Not live means starting at the first number and extending while the numbers stay
        // consecutive: for 1,2,3,5 the run is [0,3), that is pieces 1, 2 and 3.
        last = numbers.empty() ? 0 : 1;
        while (last < numbers.size() && numbers[last] == numbers[last - 1] + 1) ++last;
    } else {
        // Live means walking back from the last number while the numbers stay consecutive and
        // fewer than 7 are taken: for 1..10 first ends at 3, giving pieces 4 to 10.
        first = numbers.empty() ? 0 : numbers.size() - 1;
        while (first > 0 && numbers.size() - first < live_pieces && numbers[first - 1] + 1 == numbers[first]) --first;
    }

    std::vector<TrackFile> out;
    out.push_back({folder / init_segment_name, init->second});
    for (size_t i = first; i < last; ++i) {
        const uint32_t n = numbers[i];
        auto listed = listing->sizes.find(n);
        // Listed pieces take the cached size. The one unlisted number is the growing piece, which
        // is stat'ed now and counts as 0 if it has vanished.
        if (listed != listing->sizes.end()) {
            out.push_back({folder / piece_name(n), listed->second});
        } else {
            fs::path part = growing_path(folder, n);
            uint64_t size = current_size(part).value_or(0);
            out.push_back({std::move(part), size});
        }
    }
    return out;
}

std::vector<TrackFile> track_files(const App& app, std::string_view room_id, const RecordingPlayer& player,
                                   std::string_view capture, std::string_view track) {
    auto folder = capture_dir(app, room_id, player.set, player.owner, capture, track);
    if (!folder) return {};
    return track_piece_list(*folder, false);
}

std::pair<uint64_t, bool> track_stream_size(const fs::path& folder) {
    net::SharedListing listing = net::folder_listing(folder);
    auto init = listing->sizes.find(0);
    if (init == listing->sizes.end()) return {0, false};
    // The streamable bytes are init.mp4 plus the leading run of complete pieces.
    const uint64_t base = add_sat(init->second, listing->run_bytes);
    const uint32_t next = next_number(*listing);
    // The growing piece continues the stream only when the run holds every listed piece, because
    // otherwise a gap lies before it; only then is the flag true.
    if (next != 0 && listing->run == listing->numbers.size()) {
        if (auto growing = current_size(growing_path(folder, next))) return {add_sat(base, *growing), true};
    }
    return {base, false};
}

std::pair<uint64_t, bool> track_stream_size(const App& app, std::string_view room_id, const RecordingPlayer& player,
                                            std::string_view capture, std::string_view track) {
    auto folder = capture_dir(app, room_id, player.set, player.owner, capture, track);
    if (!folder) return {0, false};
    return track_stream_size(*folder);
}

Result<std::string> read_pieces_range(const std::vector<TrackFile>& files, uint64_t start, uint64_t length) {
    const uint64_t end = add_sat(start, length);
    std::string out;
    uint64_t at = 0;  // stream offset of the current file's first byte
    for (const TrackFile& file : files) {
        const uint64_t file_end = add_sat(at, file.size);
        // This is the overlap of the requested [start, end) with this file's span [at, file_end)
        // in the stream; it is empty when from is not below to.
        const uint64_t from = std::max(start, at), to = std::min(end, file_end);
        if (from < to) {
            auto fd = open_listed(file.path);
            if (!fd) return error(fd.error());
            const size_t wanted = size_t(to - from);
            const size_t base = out.size();
            out.resize(base + wanted);
            size_t got = 0;
            int err = 0;
            while (got < wanted) {
                // The file offset is the stream offset minus the file's start, plus what has been
                // read so far.
                ssize_t n = ::pread(*fd, out.data() + base + got, wanted - got, off_t(from - at + got));
                if (n < 0 && errno == EINTR) continue;
                // A zero return means the file ended before its listed size; that case has err 0
                // and is reported as too short.
                if (n <= 0) {
                    err = n < 0 ? errno : 0;
                    break;
                }
                got += size_t(n);
            }
            ::close(*fd);
            if (got < wanted) {
                return error(err ? os_error_text(err)
                                 : file.path.filename().string() + " is shorter than its listed size");
            }
        }
        at = file_end;
        // The loop stops once a file reaches the end of the range. An empty list or a range past
        // every file gives an empty string.
        if (at >= end) break;
    }
    return out;
}

fs::path thumbnail_path(const fs::path& room_folder, std::string_view recording_id) {
    return room_folder / "thumbs" / (std::string(recording_id) + ".16x9.jpg");
}

}  // namespace qvn
