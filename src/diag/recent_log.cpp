/*
 * Packs the recent, already hidden log into gzip for a feedback report and shrinks it until the
 * gzip fits recent_log_limit. recent_log_gzip first compresses the whole text; when that is too
 * large it asks cut_log for text within a smaller byte budget. cut_log splits the text into
 * entries by the level word near each line's start and keeps whole entries, severe and recent ones
 * first, within per-level shares of the budget.
 */
#include "diag/recent_log.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <zlib.h>

namespace qvn {

namespace {

constexpr std::array<std::string_view, 5> level_marks{" ERROR ", " WARN ", " INFO ", " DEBUG ", " TRACE "};
// Percent of the budget reserved for ERROR, WARN, INFO, DEBUG and TRACE, indexed like level_marks;
// TRACE entries get no share and can only be taken in the second pass.
constexpr std::array<size_t, 5> level_share{25, 25, 35, 15, 0};

// The first 48 characters (not bytes) of a part.
std::string_view head_chars(std::string_view part) {
    size_t chars = 0, at = 0;
    while (at < part.size() && chars < 48) {
        unsigned char c = static_cast<unsigned char>(part[at]);
        // The UTF-8 lead byte gives the character's length; a stray continuation or invalid byte
        // counts as one character, and a length running past the end is clipped.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        at = std::min(part.size(), at + len);
        ++chars;
    }
    return part.substr(0, at);
}

// The level index of the earliest mark, or none.
int level_of(std::string_view part) {
    // Only the first 48 characters are searched, so a level word deep inside a message does not
    // start a new entry.
    std::string_view head = head_chars(part);
    int level = -1;
    size_t first = std::string_view::npos;
    for (size_t i = 0; i < level_marks.size(); ++i) {
        size_t at = head.find(level_marks[i]);
        if (at < first) first = at, level = static_cast<int>(i);
    }
    return level;
}

struct Entry {
    size_t begin = 0, size = 0;
    int level = 2;
};

}  // namespace

std::string cut_log(std::string_view text, size_t budget) {
    std::vector<Entry> entries;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        end = end == std::string_view::npos ? text.size() : end + 1;
        int level = level_of(text.substr(from, end - from));
        // A line without a level mark continues the entry before it, e.g. a multi-line message;
        // text before the first mark forms an entry treated as INFO (index 2).
        if (level >= 0 || entries.empty())
            entries.push_back({from, end - from, level >= 0 ? level : 2});
        else
            entries.back().size += end - from;
        from = end;
    }
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // More severe levels come first and, within a level, later entries (newer lines) first.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (entries[a].level != entries[b].level) return entries[a].level < entries[b].level;
        return a > b;
    });
    std::array<size_t, 5> left{};
    // Example with a budget of 1000: the shares are 250, 250, 350, 150 and 0 bytes.
    for (size_t i = 0; i < left.size(); ++i) left[i] = budget * level_share[i] / 100;
    size_t remaining = budget;
    std::vector<bool> chosen(entries.size(), false);
    for (size_t i : order) {
        size_t& share = left[static_cast<size_t>(entries[i].level)];
        if (entries[i].size <= share && entries[i].size <= remaining) {
            share -= entries[i].size;
            remaining -= entries[i].size;
            chosen[i] = true;
        }
    }
    // The second pass spends what the shares left over, in the same order, on entries that did not
    // fit their own level's share.
    for (size_t i : order) {
        if (!chosen[i] && entries[i].size <= remaining) {
            remaining -= entries[i].size;
            chosen[i] = true;
        }
    }
    std::string out(recent_log_cut_note);
    // Chosen entries keep their order in the text and follow the note line, whose bytes are not
    // counted against the budget.
    for (size_t i = 0; i < entries.size(); ++i)
        if (chosen[i]) out.append(text.substr(entries[i].begin, entries[i].size));
    return out;
}

std::string gzip_text(std::string_view text) {
    z_stream z{};
    // 15 + 16: a gzip member rather than a zlib stream.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // deflateBound plus a margin lets one Z_FINISH call finish the stream; any result other than
    // Z_STREAM_END gives an empty string.
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    size_t written = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return {};
    out.resize(written);
    return out;
}

std::string recent_log_gzip(std::string_view hidden) {
    size_t budget = hidden.size();
    while (true) {
        std::string packed = budget >= hidden.size() ? gzip_text(hidden) : gzip_text(cut_log(hidden, budget));
        // A compression failure ends the loop with the empty result.
        if (packed.empty()) return packed;
        if (packed.size() <= recent_log_limit || budget < recent_log_min_budget) return packed;
        // The budget scales by how far the gzip overshot, then loses 10%: budget 10,000,000 with
        // 1,200,000 bytes of gzip gives 5,000,000, then 4,500,000. Once the budget is below
        // recent_log_min_budget, the last result is returned even when it is still too large.
        budget = budget * recent_log_limit / packed.size();
        budget = budget * 9 / 10;
    }
}

}  // namespace qvn
