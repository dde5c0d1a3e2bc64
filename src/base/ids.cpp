/*
 * Checks the text shapes of ids with explicit ASCII ranges, so no result depends on locale or on
 * anything outside the text.
 */
#include "base/ids.hpp"

namespace qvn {

bool safe_id(std::string_view text) {
    // Both ends are tested apart from the loop, so a lone space is refused although space is an
    // allowed character inside.
    if (text.empty() || text.size() > 40) return false;
    if (text.front() == ' ' || text.back() == ' ') return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool is_node_id_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_capture_id(std::string_view text) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool is_track(std::string_view text) { return text == "v" || text == "m"; }

}  // namespace qvn
