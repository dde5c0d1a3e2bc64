#pragma once
// Invites and joining, the room side: the text of invite codes, reading a code into a pending
// room, judging join requests on the inviter's PC, recording a member's decision, turning the
// pending room into the real one, adding members and remembering the names they announce. The
// network side (join request and answer, hello, the broadcast of waiting requests) belongs to the
// peer connections, which call these functions.
//
// An invite code: "qvn-", the inviter's node id, "-", a token of 16 lowercase hex digits and,
// when the inviter has a home relay, "-" and the relay URL without "https://", each byte as two
// lowercase hex digits. Codes and tokens are secrets of a kind: they are never logged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"  // Instant
#include "base/result.hpp"
#include "rooms/room.hpp"

namespace qvn {

inline constexpr std::string_view invite_not_valid = "That invite code is not valid. Ask for a new one.";
inline constexpr size_t invite_code_max_chars = 1024;
inline constexpr std::string_view joining_room_name = "Joining...";

// One open invite of this PC: the token it admits with and the room it admits to.
struct Invite {
    std::string token;
    std::string room;
};

inline constexpr uint8_t ask_declined = 0;
inline constexpr uint8_t ask_approved = 1;
inline constexpr uint8_t ask_waiting = 2;

// One join request on the inviter's PC.
struct JoinAsk {
    std::string token;
    std::string id;    // the requester's node id
    std::string name;  // as the peer connection cleaned it
    Instant time{};    // the requester's latest request
    uint8_t state = ask_waiting;
};

// What register_join_ask answers (5 is never produced).
namespace join_result {
inline constexpr uint8_t waiting = 0;        // asked again under the same name
inline constexpr uint8_t new_waiting = 1;    // new request, or its name changed: announce
inline constexpr uint8_t no_invite = 2;      // no open invite has the token
inline constexpr uint8_t elsewhere = 3;      // the token admits to another room than the open one
inline constexpr uint8_t removed = 4;        // the requester was removed from the open room
inline constexpr uint8_t declined = 6;       // decided: the request and the token's invites are gone
inline constexpr uint8_t approved = 7;
}  // namespace join_result

// The code for a node id, a token and the home relay (none: three parts).
std::string invite_code(std::string_view node_id, std::string_view token, const std::optional<std::string>& relay);

// A code as read: the inviter's id, the token and the relay URL when the relay part was usable.
struct InviteCode {
    std::string inviter;
    std::string token;
    std::optional<std::string> relay;  // standard text form of an https URL
};
// Reads a pasted code (white space, invisible characters, case and surrounding prose ignored);
// refuses with invite_not_valid, also for this PC's own code (`own_id`).
Result<InviteCode> read_invite_code(std::string_view code, std::string_view own_id);

// Reads the code and adds and enters the pending room "pending-<token>" (members: this PC and the
// inviter). The only refusal is invite_not_valid.
Status join_by_code(App& app, std::string_view code);

// The inviter's judgement of one join request. The caller holds the open-invites lock and then
// the join-requests lock for the whole call. `open_room` is the id of the real open room.
uint8_t register_join_ask(std::vector<Invite>& invites, std::vector<JoinAsk>& asks,
                          const std::optional<std::string>& open_room, std::string_view token,
                          std::string_view requester, std::string_view name, bool removed, Instant now);

// Records a decision on the first waiting request of that requester; false when there is none.
// A decided request never changes again. The caller holds the join-requests lock.
bool settle_ask(std::vector<JoinAsk>& asks, std::string_view requester, bool approve);

// Removes every open invite with the token, keeping the order of the rest.
void drop_invites(std::vector<Invite>& invites, std::string_view token);

// Whether a decision that `sender` sent about `requester`'s join may be recorded: only a current
// member of the real open room, not removed from it, and never the requester itself.
bool may_answer_ask(const std::optional<Room>& open_room, std::string_view sender, std::string_view requester);

// The joiner's side of an approval: the pending room becomes the room (id of 8 lowercase hex
// digits, the name cleaned to 40 characters), or is dropped for a room already listed with that
// id; then the members sent are added.
void take_invited_room(App& app, std::string_view pending_id, std::string_view room_id, std::string_view name,
                       const std::vector<std::string>& members);

// Appends a node id (not this PC's, not removed, not already there) to the room's members.
void add_room_member(App& app, std::string_view room_id, std::string_view member);

// Stores a member's announced name in every room that lists it (replacing a different stored
// name only with `overwrite`) and in its peer entry.
void remember_member_name(App& app, std::string_view member, std::string_view name, bool overwrite);

}  // namespace qvn
