// The recording and capture operations that exist so far: starting and stopping the room's
// recording, and the window's codec list.

#include "net/broadcast.hpp"
#include "ops/handlers.hpp"
#include "rooms/sessions.hpp"

namespace qvn {

OpResult op_start_recording(App& app, Json args) {
    // Only the exact text asks for a debrief; anything else records a game.
    const bool debrief = field(args, "kind") == Json("debrief");
    Status started = begin_recording(app, debrief);
    if (!started) return refuse(started.error());
    return op_null();
}

OpResult op_stop_recording(App& app, Json) {
    end_recording(app);
    return op_null();
}

OpResult op_set_codecs(App& app, Json args) {
    auto list = arg_text_list(args, "list");
    if (!list) return refuse(list.error());
    // Stored, and sent to the members only when it changed.
    (void)net::announce_codecs(app, std::move(*list));
    return op_null();
}

}  // namespace qvn
