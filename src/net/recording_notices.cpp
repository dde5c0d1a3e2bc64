/*
 * Turns members' recording notices into local recording parts. apply_recording_notice checks the
 * notice's ids, that the room is open and the sender a member, that the first member digest allows
 * joining, and that no member's digest stopped or dropped the set; only then does it call
 * start_part. handle_rec_message reads a "rec" message and tells the window through session_event.
 * It then either forwards a start as a notice or ends the part on the blocking pool.
 */
#include "net/recording_notices.hpp"

#include <asio/post.hpp>

#include "net/peer_requests.hpp"
#include "net/pull.hpp"
#include "rooms/members.hpp"
#include "rooms/paths.hpp"
#include "rooms/room.hpp"
#include "rooms/sessions.hpp"
#include "rooms/views.hpp"

namespace qvn::net {

namespace {

// A member of the room now: listed among its members, not being joined.
bool from_member(App& app, std::string_view room, std::string_view sender) {
    return is_room_member(app, room, sender, sender);
}

// True when any member's digest lists the set as stopped or dropped, so one member's stop is
// enough to refuse.
bool stopped_or_deleted(const std::vector<MemberDigest>& digests, const std::string& set) {
    for (const MemberDigest& md : digests)
        if (md.digest->stopped.contains(set) || md.digest->dropped.contains(set)) return true;
    return false;
}

}  // namespace

void apply_recording_notice(App& app, std::string_view sender, const Json& notice) {
    auto set = string_field(notice, "id");
    auto room = string_field(notice, "room");
    if (!set || !room || !safe_id(*set)) return;
    if (!is_open_room(app, *room) || !from_member(app, *room, sender)) return;
    const auto digests = member_log_digests(app, *room);
    if (!may_join_recording(*digests.front().digest, *set)) return;
    if (stopped_or_deleted(digests, *set)) return;
    // Optional fields default to empty, zero and false; an unsafe "of" is dropped rather than
    // refusing the notice.
    const std::string by = string_field(notice, "by").value_or("");
    const int64_t start_us = int_field(notice, "start_us").value_or(0);
    const bool voice = bool_field(notice, "voice").value_or(false);
    std::optional<std::string> of = string_field(notice, "of");
    if (of && !safe_id(*of)) of.reset();
    // A refusal here (no video tools, a full disk) only means this PC does not take part.
    (void)start_part(app, *room, *set, by, start_us, voice, std::move(of));
}

void handle_rec_message(const std::shared_ptr<App>& app, std::string_view sender, const Json& message) {
    const std::string action = text_of(message, "action");
    const std::string set = text_of(message, "set");
    const std::string room = text_of(message, "room");
    const std::string by = text_of(message, "by");
    const bool voice = flag_of(message, "voice");
    if (!is_open_room(*app, room) || !from_member(*app, room, sender)) return;
    if (action == "start") {
        // The window hears the start before apply_recording_notice checks the set id, so it is
        // told even when no part starts here.
        session_event(*app, "start", by, voice, set);
        // The raw fields are passed on unread, so apply_recording_notice applies its own type
        // checks to them.
        Json notice = {{"id", field(message, "set")},     {"room", field(message, "room")},
                       {"by", field(message, "by")},      {"start_us", field(message, "start_us")},
                       {"voice", field(message, "voice")}, {"of", field(message, "of")}};
        apply_recording_notice(*app, sender, notice);
    } else if (action == "stop" && safe_id(set)) {
        // Writing the end record syncs the log to the disk: not on the runtime's threads.
        asio::post(blocking_pool(), [app, set, by, voice] {
            if (end_part(*app, true, set)) session_event(*app, "end", by, voice, set);
        });
    }
}

}  // namespace qvn::net
