#pragma once
// The members' recording notices: a "rec" start or stop message, and the running recording that a
// member's hello announces. A start makes this PC record its own part of that recording; a stop
// ends this PC's part of it. Only a current member of the open room is heard.

#include <memory>
#include <string_view>

#include "app/app.hpp"
#include "base/json.hpp"

namespace qvn::net {

// Starts this PC's part of the recording {"id","room","by","start_us","voice","of"} that `sender`
// (a node id text) announced, when `id` is a safe id, the room is the open room and `sender` one
// of its members, this PC may still take part in it, and no member stopped or deleted it. A part
// that cannot start (no video tools, a full disk, another session) is dropped, never retried.
void apply_recording_notice(App& app, std::string_view sender, const Json& notice);

// A "rec" message from `sender`: "start" tells the window and applies the notice; "stop" ends
// this PC's part of that recording on the blocking pool and then tells the window.
void handle_rec_message(const std::shared_ptr<App>& app, std::string_view sender, const Json& message);

}  // namespace qvn::net
