#include "net/member_checks.hpp"
#include "ops/handlers.hpp"
#include "ops/ops.hpp"

namespace qvn {

OpResult op_check(App& app, Json args) {
    // Another member's check when asked for one; this PC's own otherwise (also for its own id).
    if (auto id = arg_text(args, "id"); id && *id != own_id_text(app)) return net::check_member(app, *id);
    net::MemberCheckHooks& hooks = net::member_check_hooks();
    if (!hooks.check_this_pc) return refuse(std::string(not_built_text));
    if (hooks.settle_once) hooks.settle_once(app);
    return hooks.check_this_pc(app);
}

}  // namespace qvn
