#pragma once
// Seams to the diagnostics, which sit above the floors that need them: the local API's diagnostics
// route, the peer requests "check" and "report", the operation `check`. Plugged once at start; an
// unplugged hook is empty and callers treat that as not available.

#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace qvn {

struct App;

struct DiagHooks {
    // The diagnostics report, hidden; with `everyone` also the connected members' reports. Blocks.
    std::function<std::string(App&, bool everyone)> diagnostics_text;
    // This PC's report without waiting, with the given environment check text or none ("not run").
    std::function<std::string(App&, std::optional<std::string> check_text)> diagnostics_report;
    // The environment check of this PC as {"net":[...],"pc":[...]}. Does not wait.
    std::function<Json(App&)> check_this_pc;
    // The once-per-process settling wait before the first check (at most 12 s).
    std::function<void(App&)> settle_once;
};

DiagHooks& diag_hooks();

}  // namespace qvn
