// The recording and capture operations that exist so far: the window's codec list.

#include "net/broadcast.hpp"
#include "ops/handlers.hpp"

namespace qvn {

OpResult op_set_codecs(App& app, Json args) {
    auto list = arg_text_list(args, "list");
    if (!list) return refuse(list.error());
    // Stored, and sent to the members only when it changed.
    (void)net::announce_codecs(app, std::move(*list));
    return op_null();
}

}  // namespace qvn
