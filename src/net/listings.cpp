#include "net/listings.hpp"

#include <mutex>
#include <system_error>

#include "net/holdings.hpp"
#include "rooms/paths.hpp"

namespace qvn::net {

namespace fs = std::filesystem;

namespace {

struct ListingCache {
    std::mutex mutex;
    std::map<fs::path, SharedListing> folders;
};

ListingCache& cache() {
    static ListingCache* c = new ListingCache;  // detached tasks may still list during exit
    return *c;
}

std::atomic<uint64_t> changed{0};

// The number a folder entry stands for, or none for anything that is not init.mp4 or a piece
// written exactly as its name is made.
std::optional<uint32_t> listed_number(const std::string& name) {
    if (name == init_segment_name) return 0u;
    auto n = piece_number(name);
    if (!n || *n == 0 || piece_name(*n) != name) return std::nullopt;
    return n;
}

Listing read_folder(const fs::path& folder) {
    Listing out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto n = listed_number(it->path().filename().string());
        if (!n) continue;
        std::error_code st;
        // The entry itself, not what a link points at: links and folders are not pieces.
        if (it->symlink_status(st).type() != fs::file_type::regular || st) continue;
        auto size = it->file_size(st);
        if (st) continue;
        out.sizes[*n] = size;
    }
    for (const auto& [n, size] : out.sizes)
        if (n != 0) out.numbers.push_back(n);
    for (size_t i = 0; i < out.numbers.size(); ++i) {
        if (i > 0 && out.numbers[i] != out.numbers[i - 1] + 1) break;
        ++out.run;
        out.run_bytes += out.sizes[out.numbers[i]];
    }
    return out;
}

}  // namespace

fs::path listing_key(const fs::path& path) {
    fs::path out;
    for (const auto& part : path) {
        const std::string s = part.string();
        if (s.empty() || s == ".") continue;
        out /= part;
    }
    return out;
}

bool path_within(const fs::path& path, const fs::path& top) {
    auto p = path.begin();
    for (auto t = top.begin(); t != top.end(); ++t, ++p)
        if (p == path.end() || *p != *t) return false;
    return true;
}

SharedListing folder_listing(const fs::path& folder) {
    const fs::path key = listing_key(folder);
    ListingCache& c = cache();
    // Held while a new folder is read, so one folder is never read twice at once.
    std::lock_guard lock(c.mutex);
    auto found = c.folders.find(key);
    if (found != c.folders.end()) return found->second;
    auto listing = std::make_shared<const Listing>(read_folder(folder));
    c.folders.emplace(key, listing);
    return listing;
}

void forget_listing(const fs::path& path) {
    changed.fetch_add(1);
    const fs::path key = listing_key(path);
    {
        ListingCache& c = cache();
        std::lock_guard lock(c.mutex);
        // Paths compare component by component, so the keys below `key` sort right after it.
        auto it = c.folders.lower_bound(key);
        while (it != c.folders.end() && path_within(it->first, key)) it = c.folders.erase(it);
    }
    forget_track_status(key);
}

bool has_piece(const fs::path& folder, uint32_t n, std::optional<uint64_t> size) {
    SharedListing listing = folder_listing(folder);
    auto found = listing->sizes.find(n);
    return found != listing->sizes.end() && (!size || found->second == *size);
}

uint64_t files_changed() { return changed.load(); }

}  // namespace qvn::net
