/*
 * Holds a swappable provider of the live recording view. live_recording_info copies it under
 * source_lock, calls it unlocked, and uses the recorder's own view when it is empty.
 */
#include "net/live_source.hpp"

#include <mutex>

namespace qvn::net {

namespace {

std::mutex source_lock;
LiveRecordingSource& source() {
    static LiveRecordingSource s;
    return s;
}

}  // namespace

void set_live_recording_source(LiveRecordingSource s) {
    std::lock_guard lock(source_lock);
    source() = std::move(s);
}

std::optional<LiveRecordingInfo> live_recording_info(App& app) {
    LiveRecordingSource s;
    {
        std::lock_guard lock(source_lock);
        s = source();
    }
    return s ? s(app) : qvn::live_recording_info(app.recorder);
}

}  // namespace qvn::net
