/*
 * Logs `text` with the seconds elapsed since `since`, to two decimals. It also appends that line,
 * stamped with the corrected time, to app.recent_notes, dropping the oldest notes beyond
 * recent_notes_kept.
 */
#include "app/debug_note.hpp"

#include <fmt/format.h>

#include "base/values.hpp"
#include "diag/log.hpp"

namespace qvn {

void debug_note(App& app, Instant since, std::string_view text) {
    const double seconds = std::chrono::duration<double>(MonoClock::now() - since).count();
    std::string line = fmt::format("{} (+{:.2f}s)", text, seconds);
    log_info("debug", "{}", line);
    const int64_t t_us = corrected_now_us();
    app.recent_notes.with([&](auto& notes) {
        notes.push_back(RecentNote{std::move(line), t_us});
        while (notes.size() > recent_notes_kept) notes.pop_front();
    });
}

}  // namespace qvn
