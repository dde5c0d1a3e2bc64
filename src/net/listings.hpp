#pragma once
// What a track folder holds, read once and then answered from memory: init.mp4 and the numbered
// pieces with their sizes. Every writer of a track folder (the recorder, the transfer, deletions,
// the watcher after the data folder was made anew) calls forget_listing afterwards; nothing else
// refreshes a cached listing.
//
// The cache is process-wide and keyed by folder path, compared component by component; two Apps
// of one process (tests) have different data folders and so never share an entry.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qvn::net {

// One folder as it was read. Never changed after it was built; holders may keep it after it was
// forgotten, and a forgotten folder gets a new object on its next listing.
struct Listing {
    std::vector<uint32_t> numbers;        // piece numbers present, ascending (init.mp4 not among them)
    std::map<uint32_t, uint64_t> sizes;   // number -> bytes, with 0 for init.mp4 when present
    uint64_t run = 0;                     // pieces from the smallest present that follow without a gap
    uint64_t run_bytes = 0;               // their bytes
};
using SharedListing = std::shared_ptr<const Listing>;

// The folder's listing; an unreadable or missing folder gives an empty one, cached like any other.
SharedListing folder_listing(const std::filesystem::path& folder);

// Drops every cached listing, and every track status, at or below `path`.
void forget_listing(const std::filesystem::path& path);

// Piece n (0: init.mp4) is listed, with `size` when one is given.
bool has_piece(const std::filesystem::path& folder, uint32_t n, std::optional<uint64_t> size = std::nullopt);

// Raised by every forget_listing: readers tell from it whether recording files changed.
uint64_t files_changed();

// The key a path is cached under: its components with "." and empty ones dropped.
std::filesystem::path listing_key(const std::filesystem::path& path);
// `path` lies at or below `top`, component by component.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& top);

}  // namespace qvn::net
