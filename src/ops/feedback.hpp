#pragma once
// Feedback reports: the preview of what goes along (this PC's diagnostics and the compressed
// recent log), and the post of the report to the maker's report endpoint.

#include <mutex>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/window_picture.hpp"

namespace qvn {

// What the feedback dialog showed, kept for the report that may follow.
struct FeedbackCache {
    std::string diagnostics;
    std::optional<std::string> app;     // PNG bytes of the window picture
    std::optional<std::string> screen;  // PNG bytes of the monitor picture
    std::string log;                    // gzip bytes
};
std::mutex& feedback_cache_mutex();
FeedbackCache& feedback_cache_unlocked();
// Runs `f` on the process-wide cache under its lock.
template <class F>
auto with_feedback_cache(F&& f) {
    std::lock_guard lock(feedback_cache_mutex());
    return f(feedback_cache_unlocked());
}

inline constexpr size_t feedback_text_max_chars = 400'000;
inline constexpr size_t feedback_picture_max_bytes = 500'000;

// The message for the user of a failed post.
std::string report_status_message(std::string_view error_text);
// The id in the report server's answer: {"id":"DDDDDDDD-DDDDDD[-D{1,3}]"}.
std::optional<std::string> parse_report_answer(std::string_view text);
// At most 400000 characters: the first 100000, a cut mark, the last ones.
std::string cut_diagnostics(std::string text);

// Standard Base64 with "=" padding.
std::string base64_text(std::string_view bytes);

// The picture as an RGB PNG of at most 500000 bytes: every step-th pixel of every step-th row,
// the step starting where the width comes to at most 1600 and going up to the one that brings it
// to 400; beyond that "The picture is too large.".
struct ShrunkPicture {
    std::string png;
    uint32_t step = 1;
};
Result<ShrunkPicture> shrink_to_png(const WindowPicture& picture);

// `feedback_snap`: {"app","screen"}, each a PNG data URL or null; the cache gets the two
// pictures and loses an earlier preview.
Json feedback_picture(App& app, Host* host);

// `feedback_preview`: {"diagnostics","log_bytes","to"}.
Json report_diagnostics(App& app);
// `send_feedback`: {"id"} or the user's error text.
Result<Json> send_report(App& app, const Json& args);

}  // namespace qvn
