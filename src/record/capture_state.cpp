/*
 * Implements the hashing helpers, the process-wide capture counters and the out-of-line parts of
 * CapturePart: its destructor and its two time anchors, which are both kept under anchor_lock_.
 */
#include "record/capture_state.hpp"

#include "base/text.hpp"

namespace qvn {

std::string hex_string(Bytes bytes) { return hex_encode(bytes); }

std::string Sha256::finish_hex() {
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state_, digest);
    return hex_string(Bytes(digest, sizeof digest));
}

std::string sha256_hex(Bytes bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish_hex();
}

CaptureCounters& capture_counters() {
    // This is a function-local static, built on the first call and then shared by every caller.
    static CaptureCounters counters;
    return counters;
}

CapturePart::~CapturePart() {
    std::lock_guard g(output_readers.lock);
    // The readers are detached instead of joined, so the destructor never waits on one. A
    // std::thread destroyed while still joinable would end the program.
    for (auto& t : output_readers.value)
        if (t.joinable()) t.detach();
}

bool CapturePart::set_time_anchor(TimeAnchor a) {
    std::lock_guard g(anchor_lock_);
    // The first setter wins. A later anchor is refused and the stored one is kept unchanged.
    if (time_anchor_) return false;
    time_anchor_ = a;
    return true;
}

bool CapturePart::set_voice_time_anchor(TimeAnchor a) {
    std::lock_guard g(anchor_lock_);
    if (voice_time_anchor_) return false;
    voice_time_anchor_ = a;
    return true;
}

std::optional<TimeAnchor> CapturePart::time_anchor() const {
    std::lock_guard g(anchor_lock_);
    return time_anchor_;
}

std::optional<TimeAnchor> CapturePart::voice_time_anchor() const {
    std::lock_guard g(anchor_lock_);
    return voice_time_anchor_;
}

std::optional<TimeAnchor> CapturePart::anchor_for_track(int track) const {
    std::lock_guard g(anchor_lock_);
    // Only track 1 can use the voice anchor. Any other track number, and track 1 before the voice
    // anchor is set, gets time_anchor_, which may itself be empty.
    if (track == 1 && voice_time_anchor_) return voice_time_anchor_;
    return time_anchor_;
}

}  // namespace qvn
