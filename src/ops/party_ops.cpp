// The Watch Party's operations: joining or leaving, sharing a new view, the typing flag and a
// drawing stroke. The party state and its sends are the party code's; these add the arguments,
// the refusals and the one-second follow-up of an act.

#include "net/party.hpp"
#include "ops/handlers.hpp"
#include "ops/window_commands.hpp"
#include "rooms/room.hpp"

namespace qvn {

OpResult op_party_on(App& app, Json args) {
    auto room = current_room(app);
    if (!room) return refuse(room.error());
    auto on = arg_bool(args, "on");
    if (!on) return refuse(on.error());
    net::party_join(app, *on, *room, field(args, "view"), corrected_now_us());
    net::party_send_now(app);  // sends only while on
    return op_null();
}

OpResult op_party_act(App& app, Json args) {
    const Instant act = mono_now();
    const int64_t stamp = corrected_now_us();
    if (net::party_act(app, field(args, "view"), act, stamp)) net::party_send_now(app);
    // Every act gets its follow-up; only the latest one's does anything.
    if (auto self = app.weak_from_this().lock()) party_follow_up(std::move(self), act, stamp);
    return op_null();
}

OpResult op_party_typing(App& app, Json args) {
    auto on = arg_bool(args, "on");
    if (!on) return refuse(on.error());
    app.party.with([&](PartyState& party) { party.typing = *on; });
    net::party_send_now(app);
    return op_null();
}

OpResult op_draw(App& app, Json args) {
    if (auto message = net::party_draw_message(app, field(args, "stroke")))
        if (auto& send = net::party_io().send) send(app, *message);
    return op_null();
}

}  // namespace qvn
